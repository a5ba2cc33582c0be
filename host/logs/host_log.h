// The server's own log: its access lines, its notices, warnings and errors.
//
// By default they go to the system log like everything else the process
// writes there: once OpenHostLog() was called, each line is one send(2) on
// a socket kept connected to the system log (system_log.h) and, with the
// copy to stderr, one write(2) there; before, through syslog(3). With a log
// file (serve --log-file) they go to that file, one write per line, so that no limit of the system log on the volume of
// the modules' lines can cost one of them; the notices, warnings and errors
// go to the system log as well. A line goes into the file whole or not at
// all: one that the file cannot take (a full disk) goes to the system log
// instead and is counted. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vorn/unique_fd.h>

namespace vorn::serve {

// Opens the system log (openlog(3): `ident`, kept, the process id in every
// line, facility LOG_USER, with `copy_to_stderr` a copy of every line on
// stderr as "IDENT[PID]: TEXT") and sends the server's own lines to it
// directly from now on, to `system_log` (the system log's socket; the
// first call's path holds). The first call comes before the threads that
// log start. A child of fork logs through syslog(3) again.
void OpenHostLog(const char* ident, bool copy_to_stderr, const std::string& system_log = "/dev/log");

// From now on the server's lines go to `fd` (opened for appending). A later
// call replaces the file (after a rotation) without a moment in which a
// line has nowhere to go.
void UseLogFile(vorn::UniqueFd fd);

// Whether the lines go to a file.
bool LogsToFile();

// One access line (LOG_INFO): to the file when there is one, otherwise to
// the system log.
void LogAccess(const std::string& text);

// One notice, warning or error of the server (a syslog priority): to the
// file when there is one, and to the system log.
void LogEvent(int priority, const std::string& text);

// Text that a request sent, fit for one log line: printable ASCII (any
// other byte a "?"), at most 80 of them, "..." after a longer text.
std::string LogSafe(const std::string& text);

// The lines meant for the log file so far: written, and failed (the file
// could not take them; they went to the system log instead).
struct LogFileCounts {
  uint64_t written = 0;
  uint64_t failed = 0;
};
LogFileCounts CountLogFileLines();

// Appends `line` (ending in '\n') to `fd`, opened with O_APPEND, whole or
// not at all: should the file take only a part of it (a full disk, a
// quota), that part is cut off again. 0 when all of it went in; otherwise
// the errno of the failure, with the file as it was. When the part cannot
// be cut off (an append-only file), the file ends in it and *torn is set:
// the next call with the same *torn then begins a line of its own first.
// Blocks in write(2); appends to one file must not overlap (the caller
// serializes them), and no other process may append to it meanwhile.
[[nodiscard]] int AppendWholeLine(int fd, std::string_view line, bool* torn);

}  // namespace vorn::serve
