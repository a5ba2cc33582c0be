// The audit journal of vorn-webapi serve (--audit-log FILE): one JSON line
// per call that may change state (any method but the read methods), with
// who made it, what it named, what the module answered and, for "delete"
// of the pairing API, which of the named pairings are gone when read back
// after the call.
//
// Lines are written by a thread of their own from a bounded queue: a call
// never waits on the disk. A line that finds the queue full is dropped; a
// write that fails is logged; both are counted (Counts()). The last lines
// are kept in memory for GET /webapi/audit (audit_route.h).
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <vorn/unique_fd.h>

#include "http_message.h"
#include "serve_access.h"

namespace vorn::serve {

// Thread-safe.
class AuditJournal {
 public:
  static constexpr size_t kQueueLimit = 4096;
  static constexpr size_t kRecentLimit = 1000;

  AuditJournal() = default;
  ~AuditJournal();  // writes what is queued, then stops the writer
  AuditJournal(const AuditJournal&) = delete;
  AuditJournal& operator=(const AuditJournal&) = delete;

  // Starts the writer on `fd`, the journal file `path` opened for appending
  // (LoadServeFiles opens it with root's rights); the journal's last lines
  // are taken in as the recent ones.
  void Open(const std::string& path, vorn::UniqueFd fd);

  // Writes on to `fd`, the path opened again (after the file was rotated).
  void Reopen(vorn::UniqueFd fd);

  // Queues one line; does not block on the disk.
  void Record(const Json::Value& entry);

  // Up to `limit` recent entries, newest first.
  Json::Value Recent(size_t limit) const;

  struct Counts {
    uint64_t written = 0;
    uint64_t failed = 0;   // writes that failed
    uint64_t dropped = 0;  // lines that found the queue full
  };
  Counts counts() const;

 private:
  void Write();

  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;   // guarded by mu_
  std::deque<Json::Value> recent_;  // guarded by mu_
  Counts counts_;                   // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  std::mutex fd_mu_;                // held while the writer writes
  vorn::UniqueFd fd_;               // guarded by fd_mu_
  std::thread writer_;
};

// What the journal says of one call.
struct AuditFacts {
  std::string remote;  // the client's address
  Access access = Access::kNone;
  std::string label;   // CredentialLabel()
  std::string frame;   // the request frame (request_fields.h)
  int http = 0;        // the HTTP status answered
  int code = -1;       // the answer's code; -1 for none
};

// The journal line of a call: {"time", "remote", "credential", "label",
// "api", "version", "method", "ids", "id_type", "http", "code"}.
Json::Value AuditEntry(const AuditFacts& facts);

// For a successful "delete" of the pairing API: the frame of the read that
// tells which of its ids are still paired ("get" of the clients, or "list"
// of every client's shares for id_type "sync_share"). False for any other call.
bool ReadBackFrame(const Json::Value& entry, std::string* frame);

// Adds "gone" and "still_paired" (the named ids, split) to `entry` from the
// answer of ReadBackFrame()'s call; "read_back_failed": true when there is
// no usable answer.
void AddReadBack(const std::string& reply, Json::Value* entry);

// `value` as one line of JSON text, as the journal writes its lines.
std::string OneLine(const Json::Value& value);

// A label of the credential that is not its secret: its kind and, for the
// token or the read-only token (or a session made with one), 8 hex digits of
// a hash of that token, so that a changed token shows.
std::string CredentialLabel(Access access, const FrontendConfig& config);

}  // namespace vorn::serve
