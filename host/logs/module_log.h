// The modules' own lines (what they write with syslog()), kept in a file of
// the server instead of the system log (serve --module-log).
//
// A module's privileged sections log three lines each, tens of thousands
// for one read of a large registry: more than a system log takes in the
// time a request may run. With a module log, each worker puts its lines as
// records in a ring of shared memory of its own (kRingBytes), which it hands
// to the front end's sink (ModuleLogSink) over the sink's socket when it
// starts; the sink's thread drains every worker's ring, appends the lines,
// buffered and in whole lines, to the module log at the speed of memory,
// and passes the notices, warnings and errors on to the system log as well.
// A line costs the worker no system call: it wakes the sink (one byte on a
// pipe of its ring) only when the sink said it sleeps. When the ring stays
// full for kRoomWait, the worker sends its lines on the socket instead until
// the sink has taken them (each worker's lines stay in their order). A ring
// outlives its worker: the sink drains it after the worker ended, however it
// ended (a crash, SIGKILL), then unmaps it. A worker whose ring cannot be
// made sends every line on the socket. A line of the file:
//
//   2026-12-24T14:57:00.123+0000 vorn-webapi[WORKER PID] auth.info: TEXT
//
// with the time the module logged it, the worker's pid, the facility and
// the level, and the text as the module wrote it.
//
// A full disk never stops a worker: the lines that cannot be written are
// held in memory up to a bound and written when space comes back; beyond
// the bound they are counted and dropped, and the file and the system log
// say how many and when. Lines at LOG_NOTICE and worse reach the system log
// whatever happens to the file.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vorn/unique_fd.h>

#include "logs/system_log.h"

namespace vorn::serve {

// ------------------------------------------------------------ the worker
// The ring of each worker: its records' bytes (a power of two; besides one
// page of counters), in the worker and mapped by the front end.
constexpr size_t kRingBytes = 1024 * 1024;
// How long a worker waits for room in a full ring before its lines take the
// socket.
constexpr auto kRoomWait = std::chrono::milliseconds(20);

// From now on syslog() of this process sends its lines to `fd`, the
// workers' end of a ModuleLogSink (not owned), through a ring of
// `ring_bytes` (a power of two, at least 4 KiB; 0: none, every line on the
// socket) that it makes and hands over now. Call in the worker, single-
// threaded, before the modules run; its children (fork) send on the socket.
void SendModuleLinesTo(int fd, size_t ring_bytes = kRingBytes);

// What syslog() of the host program does (syslog_hook.cpp): when the lines
// go to a sink, puts this one in the worker's ring (or sends it on the
// socket) and returns true; false when they go to the system log instead
// (no sink, or the front end is gone: the line and every later one then
// take the system log's way). Safe from a module's threads at once.
bool SendModuleLine(int priority, const char* format, va_list args);

// ------------------------------------------------------------ the front end
struct LineHeader;  // what precedes each line's text on the socket and in a ring
struct SinkRing;    // a worker's ring as the sink holds it

class ModuleLogSink {
 public:
  // Bounds of what is held in memory: the buffer is written out at
  // kFlushBytes, or as soon as no line is waiting; while the file cannot be
  // written, up to kHeldBytes are kept.
  static constexpr size_t kFlushBytes = 256 * 1024;
  static constexpr size_t kHeldBytes = 16 * 1024 * 1024;

  // `path` names the file in the server's own messages; `system_log` is the
  // datagram socket that notices and worse go to ("/dev/log").
  explicit ModuleLogSink(std::string path, std::string system_log = "/dev/log");
  ~ModuleLogSink();  // Stop()
  ModuleLogSink(const ModuleLogSink&) = delete;
  ModuleLogSink& operator=(const ModuleLogSink&) = delete;

  // Makes the socket pair. False with *error.
  [[nodiscard]] bool Open(std::string* error);
  // The workers' end (SendModuleLinesTo) and the front end's; -1 before Open.
  int worker_end() const { return worker_.get(); }
  int reader_end() const { return reader_.get(); }
  // Once the processes that send have it (the zygote was forked): the
  // front end keeps no sending end, so the workers' sends fail when the
  // front end is gone instead of filling a socket nobody reads.
  void CloseWorkerEnd() { worker_.reset(); }

  // Starts the thread that writes the lines to `file` (open for appending).
  void Start(vorn::UniqueFd file);
  // Puts `file` in the place of the current one (after a rotation); the
  // lines written after it returns go to the new file.
  void Reopen(vorn::UniqueFd file);
  // Writes what has arrived, then ends the thread. Idempotent.
  void Stop();

  // Lines written to the file, and lines dropped while it could not be.
  uint64_t written() const;
  uint64_t dropped() const;

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  // Reads what the socket holds; false at its end (every worker gone).
  // `*got`: the bytes that came.
  bool ReadSocket(size_t* got);
  // A worker's ring, with the memory file and the pipe that came with it.
  void AddRing(int32_t pid, vorn::UniqueFd memory, vorn::UniqueFd pipe);
  // Takes the records of `ring`; how many.
  size_t Drain(SinkRing* ring);
  // Drains and lets go the rings whose worker ended (`all`: every one).
  void DropEnded(bool all);
  // A line from the socket (after the lines of the sender's ring).
  void TakeFromSocket(const LineHeader& header, const char* text);
  // One line from a worker: into the buffer, a notice also to the system
  // log.
  void Take(const LineHeader& header, const char* text);
  // "2026-12-24T14:57:00.123+0000" into the buffer.
  void AppendStamp(time_t seconds, int millis);
  // Writes the buffer's whole lines; false when the file refused some.
  bool Flush();
  void Forward(int priority, long pid, const char* text, size_t size, time_t when);

  const std::string path_;
  vorn::UniqueFd worker_;
  vorn::UniqueFd reader_;
  vorn::UniqueFd wake_;     // an eventfd: Stop() is asked
  SystemLogSocket system_log_;  // connected on the first notice
  std::thread thread_;
  // The thread's: the records read from the socket, not yet whole, the
  // descriptors that came with them, the workers' rings.
  std::vector<char> space_;
  size_t have_ = 0;
  std::vector<vorn::UniqueFd> passed_;
  std::vector<std::unique_ptr<SinkRing>> rings_;

  mutable std::mutex mu_;  // the file, the counts; held by Flush and Reopen
  vorn::UniqueFd file_;
  std::string buffer_;     // whole lines not yet written; the thread's
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;          // in all
  uint64_t dropped_untold_ = 0;   // since the file last said so
  time_t failing_since_ = 0;      // 0: the last write went through
  int failure_errno_ = 0;
  Clock::time_point next_try_;    // while failing: the next write

  // The local time's text for one second, kept across lines.
  time_t stamp_second_ = -1;
  char stamp_[40] = {};
  char zone_[8] = {};
};

}  // namespace vorn::serve
