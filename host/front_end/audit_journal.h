// The audit journal (--audit-log FILE): JSON lines of the calls that may
// change state, each with who made it, what it named, what it answered and
// what was found of its effect afterwards. The routes that make such calls
// write their entries (the API route's: api/audit.h).
//
// A call that is handed to a worker gets two lines with the same "call":
// one with "phase":"started" before the worker runs it, and one with
// "phase":"ended" when it ended (its answer, its read-back); a call refused
// before it reached a worker has the ended line alone. So a call whose end
// was never written (the server died while it ran) still shows.
//
// Lines are written by a thread of their own from a queue bounded in bytes
// (kQueueBytes): a call never waits on the disk. A line is written whole or
// not at all: a write that fails (a full disk) leaves the file as it was,
// and the line waits in the queue, with those after it, to be written again
// once a second until it can be. A line that finds the queue full is
// dropped. Both are logged, with their counts, and counted (Counts()).
// Neither a reload (Reopen) nor a stop waits on the file: a stop gives the
// writer kStopGrace to write what is queued, then ends without it, and the
// lines it still held are logged as lost.
//
// A call refused before it reached a worker (a read-only token asking for a
// change) gets a bounded line: "refused": true, at most kRefusedIds ids of
// at most kRefusedIdBytes bytes each and texts of at most kRefusedTextBytes,
// with "ids_total" (how many ids it named) and "cut": true when something was
// cut. Of one credential at most kRefusalsPerMinute such lines are written a
// minute; the others are counted (Counts().suppressed), and the credential's
// next line written says how many were not ("suppressed": N).
//
// The last calls are kept in memory for GET /webapi/audit (audit_route.h),
// one entry each; the refused ones apart, so that refusals never push the
// calls that ran out of view.
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <vorn/unique_fd.h>

namespace vorn::serve {

// Thread-safe.
class AuditJournal {
 public:
  static constexpr size_t kQueueBytes = 4 * 1024 * 1024;
  static constexpr size_t kRecentLimit = 1000;  // of the calls that ran, and of the refused ones
  static constexpr std::chrono::seconds kStopGrace{2};
  static constexpr size_t kRefusedIds = 8;
  static constexpr size_t kRefusedIdBytes = 128;
  static constexpr size_t kRefusedTextBytes = 64;
  static constexpr int kRefusalsPerMinute = 20;

  AuditJournal() = default;
  ~AuditJournal();  // writes what is queued within kStopGrace, then stops the writer
  AuditJournal(const AuditJournal&) = delete;
  AuditJournal& operator=(const AuditJournal&) = delete;

  // Starts the writer on `fd`, the journal file `path` opened for appending
  // (LoadServeFiles opens it with root's rights); the journal's last lines
  // are taken in as the recent ones.
  void Open(const std::string& path, vorn::UniqueFd fd);

  // Writes on to `fd`, the path opened again (after the file was rotated),
  // from the next line on. Does not wait for a write in progress.
  void Reopen(vorn::UniqueFd fd);

  // A "call" that no other call of this journal has: 8 hex digits of this
  // run and a count.
  std::string NewCall();

  // Queues one line (a refused call's within its credential's rate, see
  // above); does not block on the disk.
  void Record(Json::Value entry);

  // Which recent calls Recent() gives.
  enum class Kind { kAll, kRan, kRefused };

  // Up to `limit` recent calls of `kind`, newest first: of each, its ended
  // entry, or its started one while there is none ("end_unknown": true when
  // it is from the journal of an earlier run, whose end was not written).
  Json::Value Recent(size_t limit, Kind kind = Kind::kAll) const;

  struct Counts {
    uint64_t written = 0;
    uint64_t failed = 0;      // writes that failed (each retry counts)
    uint64_t dropped = 0;     // lines that found the queue full
    uint64_t suppressed = 0;  // refused calls' lines beyond their credential's rate
    uint64_t waiting = 0;     // lines queued now, not yet written
    uint64_t waiting_bytes = 0;
  };
  Counts counts() const;

 private:
  struct Queue;  // what the writer uses: shared, as the writer may outlive a stop
  struct Rate {  // a credential's refused lines in the current minute
    std::chrono::steady_clock::time_point since;
    int written = 0;
    uint64_t suppressed = 0;  // since its last line written
  };

  static void Write(std::shared_ptr<Queue> queue);
  // mu_ held: takes `entry` into the recent calls.
  void Remember(Json::Value entry);
  // mu_ held: whether the refused `entry` is written, within its credential's rate.
  bool WithinRate(Json::Value* entry, bool* first_suppressed);

  std::shared_ptr<Queue> queue_;
  std::string path_;
  mutable std::mutex mu_;
  std::deque<std::pair<uint64_t, Json::Value>> recent_;   // calls that ran, by order; guarded by mu_
  std::deque<std::pair<uint64_t, Json::Value>> refused_;  // refused calls; guarded by mu_
  uint64_t order_ = 0;                                     // guarded by mu_
  std::map<std::string, Rate> rates_;                      // by credential; guarded by mu_
  uint64_t suppressed_ = 0;                                // guarded by mu_
  std::string run_;                                        // NewCall()'s prefix
  uint64_t calls_ = 0;                                     // guarded by mu_
  std::thread writer_;
};

}  // namespace vorn::serve
