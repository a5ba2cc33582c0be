/*
 * Keeps a journal of calls as JSON lines. Record() puts an entry into the recent list and its text
 * into a bounded queue; a writer thread, started by Open(), appends the queue to the file. mu_
 * guards the queue, the recent entries and the counters, fd_mu_ the descriptor, and the writer
 * lets go of mu_ before it touches the disk, so Record() does not wait for a write. A line leaves
 * the queue only once written, which keeps the file in queue order. AuditEntry() builds the
 * entries, and AddReadBack() adds what the registry shows after a delete.
 */
#include "audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <set>
#include <sstream>

#include <gnutls/crypto.h>
#include <vorn/webapi.h>

#include "conditional.h"
#include "host_log.h"
#include "read_back.h"
#include "request_fields.h"
#include "serve_files.h"

namespace vorn::serve {
namespace {

// Of the label's keyed hash: 16 hex digits, so that the labels of different
// tokens do not meet by chance.
constexpr size_t kLabelBytes = 8;

constexpr char kPairApi[] = "VORN.QEL.Server.Pair";
// How much of the journal's end is read at start for the recent entries.
constexpr off_t kTailBytes = 256 * 1024;
// How long the writer waits before it tries a line again that it could not write.
constexpr std::chrono::seconds kRetryPause{1};

bool ParseLine(const std::string& line, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A line that is valid JSON but no object, such as a bare number, is refused too: Remember()
  // looks up members by name, which jsoncpp allows only on an object or null.
  if (!reader->parse(line.data(), line.data() + line.size(), value, &errors) || !value->isObject()) return false;
  VORN::RestoreStrayBytes(value);
  return true;
}

std::string TimeText() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts belong together: 1234 ms
  // after the epoch gives 00:00:01 and .234.
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char seconds_text[32];
  std::strftime(seconds_text, sizeof seconds_text, "%Y-%m-%dT%H:%M:%S", &utc);
  char ms_text[8];
  std::snprintf(ms_text, sizeof ms_text, ".%03ldZ", ms);
  return std::string(seconds_text) + ms_text;
}

// The ids of a request's "id": the text, or the elements of the array;
// none for a missing one. Always an array.
Json::Value IdArray(const Json::Value& id) {
  if (id.isArray()) return id;
  Json::Value ids(Json::arrayValue);
  if (!id.isNull()) ids.append(id);
  return ids;
}

// The texts among an entry's "ids".
std::vector<std::string> NamedIds(const Json::Value& entry) {
  std::vector<std::string> ids;
  for (const Json::Value& v : entry["ids"]) {
    if (v.isString()) ids.push_back(v.asString());
  }
  return ids;
}

Json::Value Strings(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& t : texts) array.append(t);
  return array;
}

// An entry without a "phase" counts as an end.
bool IsEnd(const Json::Value& entry) { return entry["phase"] != "started"; }

}  // namespace

std::string OneLine(const Json::Value& value) {
  return VORN::JsonText(value, false);
}

AuditJournal::~AuditJournal() {
  {
    // Set under mu_, so that the writer cannot miss the wake-up between testing stopping_ and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The writer is not joinable when Open() was never called. The join also keeps the members alive
  // until the writer is done with them.
  if (writer_.joinable()) writer_.join();
}

// To be called once, before other threads use the journal: it fills recent_, run_ and path_
// without a lock, and a second call would assign over a running std::thread, which ends the
// process. The descriptor must be readable as well as appendable, or no earlier entries are found.
void AuditJournal::Open(const std::string& path, vorn::UniqueFd fd) {
  // The recent entries of earlier runs.
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    // A file of 300 KiB is read from 44 KiB on, and the first, probably cut, line is skipped; a
    // file of up to 256 KiB is read from 0 and keeps its first line.
    const off_t from = std::max<off_t>(0, st.st_size - kTailBytes);
    std::string tail(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t n = pread(fd.get(), tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream lines(tail);
    std::string line;
    bool first = from > 0;  // a line cut at the start of the tail
    while (std::getline(lines, line)) {
      Json::Value entry;
      if (!std::exchange(first, false) && ParseLine(line, &entry)) Remember(entry);
    }
    // A call of an earlier run that shows as started only never ends now.
    for (Json::Value& entry : recent_) {
      // Marks the copy in memory only; the line in the file stays as it was.
      if (!IsEnd(entry)) entry["end_unknown"] = true;
    }
  }
  std::string run;
  // The prefix tells the calls of this run from those of earlier runs in the same file, as
  // NewCall() counts from 1 in every run.
  if (!RandomText(6, &run)) run = std::to_string(getpid());
  run_ = run.substr(0, 8);
  path_ = path;
  fd_ = std::move(fd);
  // Started last, because the writer uses path_ and fd_ at once.
  writer_ = std::thread(&AuditJournal::Write, this);
}

void AuditJournal::Reopen(vorn::UniqueFd fd) {
  // Waits for a write under way, so the old descriptor is not closed in the middle of a line. A
  // line still queued after a failure goes to the new descriptor.
  std::lock_guard<std::mutex> lock(fd_mu_);
  fd_ = std::move(fd);
  torn_ = false;
}

std::string AuditJournal::NewCall() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_ + "-" + std::to_string(++calls_);
}

// The caller holds mu_, except in Open(), where no other thread runs yet. An end whose started
// entry is no longer in the list is simply added.
void AuditJournal::Remember(Json::Value entry) {
  if (IsEnd(entry) && entry.isMember("call")) {
    // The call's started entry gives way to its end.
    auto it = std::find_if(recent_.begin(), recent_.end(),
                           [&](const Json::Value& e) { return !IsEnd(e) && e["call"] == entry["call"]; });
    if (it != recent_.end()) recent_.erase(it);
  }
  recent_.push_front(std::move(entry));
  if (recent_.size() > kRecentLimit) recent_.pop_back();
}

void AuditJournal::Record(const Json::Value& entry) {
  std::string line = OneLine(entry) + "\n";
  bool first_drop = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Done before the queue is checked, so Recent() shows an entry even when its line is dropped.
    Remember(entry);
    if (queue_.size() >= kQueueLimit) {
      ++counts_.dropped;
      // Only the first drop since the last report is logged; the writer logs the number of the
      // others and sets the count back to 0.
      first_drop = unreported_drops_++ == 0;
    } else {
      queue_.push_back(std::move(line));
    }
  }
  if (first_drop) {
    LogEvent(LOG_ERR, "serve: audit log " + path_ + ": " + std::to_string(kQueueLimit) +
                          " lines wait to be written; further lines are dropped (their count follows)");
  } else {
    cv_.notify_one();
  }
}

Json::Value AuditJournal::Recent(size_t limit) const {
  Json::Value entries(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < recent_.size() && i < limit; ++i) entries.append(recent_[i]);
  return entries;
}

AuditJournal::Counts AuditJournal::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  Counts counts = counts_;
  // Includes the line being written, which stays at the front until it is done.
  counts.waiting = queue_.size();
  return counts;
}

int AuditJournal::WriteWhole(const std::string& line) {
  std::lock_guard<std::mutex> fd_lock(fd_mu_);
  return AppendWholeLine(fd_.get(), line, &torn_);
}

// Holds mu_ except while it writes or logs. It is the only one to take lines out, so the front is
// still the line just written when it is popped. On a stop it goes on until the queue is empty or
// a write fails.
void AuditJournal::Write() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t late = 0;  // lines written since the writes began to fail, or 0
  bool failing = false;
  // Called with mu_ held and returns with it held. The drops are taken before the unlock, so one
  // that happens during the logging starts a new count.
  const auto report = [&](const std::string& what) {
    const uint64_t drops = std::exchange(unreported_drops_, 0);
    lock.unlock();
    LogEvent(drops > 0 ? LOG_ERR : LOG_NOTICE, "serve: audit log " + path_ + what + ", " + std::to_string(drops) +
                                                   " lines dropped meanwhile");
    lock.lock();
  };
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const std::string line = queue_.front();  // stays queued until it is written
    lock.unlock();
    const int err = WriteWhole(line);
    lock.lock();
    if (err == 0) {
      queue_.pop_front();
      ++counts_.written;
      if (failing) ++late;
      // Reported only once the backlog is gone: if three lines waited during a failure, the
      // message says 3 lines written late. Drops without a failure, from a slow disk, are reported
      // here too.
      if (queue_.empty() && (failing || unreported_drops_ > 0)) {
        report(failing ? " can be written again: " + std::to_string(late) + " lines written late"
                       : ": the queue is empty again");
        failing = false;
        late = 0;
      }
      continue;
    }
    ++counts_.failed;
    // Logged once per failure period, not with each retry a second apart.
    if (!failing || stopping_) {
      const std::string why = std::strerror(err);
      const std::string waiting = std::to_string(queue_.size());
      lock.unlock();
      LogEvent(LOG_ERR, "serve: cannot write to the audit log " + path_ + ": " + why + "; " + waiting +
                            (stopping_ ? " lines are lost with the server's stop"
                                       : " lines wait in memory (up to " + std::to_string(kQueueLimit) +
                                             ") and are written when it can be written again"));
      lock.lock();
      failing = true;
    }
    // Gives up after a failed write, as the destructor waits for this thread and the file may
    // never be writable again.
    if (stopping_) {
      report(": stopped");
      return;
    }
    // New lines do not cut the pause short; only a stop does. The same line is then tried again.
    cv_.wait_for(lock, kRetryPause, [this] { return stopping_; });
  }
}

Json::Value AuditEntry(const AuditFacts& facts) {
  Json::Value entry(Json::objectValue);
  entry["time"] = TimeText();
  if (!facts.call.empty()) entry["call"] = facts.call;
  // An HTTP status of 0 stands for a call that has no answer yet; such an entry has no "http" and
  // no "code".
  entry["phase"] = facts.http != 0 ? "ended" : "started";
  entry["remote"] = facts.remote;
  entry["credential"] = AccessName(facts.access);
  entry["label"] = facts.label;
  Json::Value message;
  if (ParseRequestFrame(facts.frame, &message)) {
    entry["api"] = message["api"];
    entry["version"] = message["version"];
    entry["method"] = message["method"];
    entry["ids"] = IdArray(message["params"].get("id", Json::Value()));
    entry["id_type"] = message["params"].get("id_type", Json::Value());
  }
  if (facts.http != 0) {
    entry["http"] = facts.http;
    entry["code"] = facts.code >= 0 ? Json::Value(facts.code) : Json::Value();
  }
  return entry;
}

// Looks at the API and method only, not at how the call ended. An entry whose frame did not parse
// has neither and gives false.
bool ReadsBack(const Json::Value& entry) { return entry["api"] == kPairApi && entry["method"] == "delete"; }

void AddReadBack(const std::string& registry_path, Json::Value* entry) {
  const ReadBack back = ReadRegistryBack(registry_path, NamedIds(*entry), (*entry)["id_type"] == "sync_share");
  // A failed read adds no lists, so it cannot be taken for a delete that left nothing to report.
  if (back.failed) {
    (*entry)["read_back_failed"] = true;
    return;
  }
  (*entry)["gone"] = Strings(back.gone);
  (*entry)["still_paired"] = Strings(back.still_paired);
  (*entry)["never_paired"] = Strings(back.never_paired);
}

std::string CredentialLabel(Access access, const FrontendConfig& config) {
  const bool read_only = IsReadOnly(access);
  const std::string& secret = read_only ? config.read_only_token : config.token;
  unsigned char digest[32];
  // The hash is keyed, so a guessed token cannot be tested against a logged label without
  // label_key. A new key changes the labels of unchanged tokens.
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, config.label_key.data(), config.label_key.size(), secret.data(),
                       secret.size(), digest) != 0) {
    return read_only ? "read-only:?" : "token:?";
  }
  char hex[2 * kLabelBytes + 1];
  // Each step writes two digits and a NUL that the next step overwrites; the last NUL ends the
  // text, hence the 17 bytes.
  for (size_t i = 0; i < kLabelBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(read_only ? "read-only:" : "token:") + hex;
}

}  // namespace vorn::serve
