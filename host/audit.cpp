/*
 * Keeps a journal of calls as JSON lines, in memory for quick reading and in a file written by one
 * background thread. Record() puts an entry into recent_ and its text into queue_ under mu_;
 * Write() takes lines out and writes them under fd_mu_, which Reopen() also takes to swap the
 * file. Open() must run once, before other threads use the journal, since it fills the members
 * without locking. The free functions build an entry from a request frame and, for a successful
 * pairing delete, make a follow-up read and sort the named ids by its answer.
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

#include <vorn/webapi.h>

#include "conditional.h"
#include "request_fields.h"

namespace vorn::serve {
namespace {

constexpr char kPairApi[] = "VORN.QEL.Server.Pair";
// How much of the journal's end is read at start for the recent entries.
constexpr off_t kTailBytes = 256 * 1024;

// Callers look members up by key, which jsoncpp refuses on an array or a number, so valid JSON
// that is not an object counts as a failure too.
bool ParseLine(const std::string& line, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), value, &errors) || !value->isObject()) return false;
  VORN::RestoreStrayBytes(value);
  return true;
}

// Seconds and milliseconds come from one clock reading, so they cannot disagree: 1500 ms after the
// epoch gives "1970-01-01T00:00:01.500Z".
std::string TimeText() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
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

// The ids an entry names: "id" as a string or the strings of its array,
// empty texts skipped (the method skips them too).
std::vector<std::string> NamedIds(const Json::Value& entry) {
  // AuditEntry() stores the request's "id" parameter under "ids" in whatever shape it came: "c1"
  // gives one id, ["c1", "", 5] gives just c1, and null gives none.
  std::vector<std::string> ids;
  const Json::Value& id = entry["ids"];
  if (id.isString() && !id.asString().empty()) ids.push_back(id.asString());
  if (id.isArray()) {
    for (const Json::Value& v : id) {
      if (v.isString() && !v.asString().empty()) ids.push_back(v.asString());
    }
  }
  return ids;
}

std::string FrameText(const Json::Value& message) { return OneLine(message); }

}  // namespace

std::string OneLine(const Json::Value& value) {
  return VORN::JsonText(value, false);
}

AuditJournal::~AuditJournal() {
  {
    // Set under mu_, so the writer cannot test its wait condition, miss the change and then sleep
    // through the notify.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // joinable() is false when Open() was not called and there is no writer to wait for.
  if (writer_.joinable()) writer_.join();
}

void AuditJournal::Open(const std::string& path, vorn::UniqueFd fd) {
  // The recent entries of earlier runs.
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    // A file of 300000 bytes is read from offset 37856, most likely inside a line; one of 262144
    // bytes or less is read whole.
    const off_t from = std::max<off_t>(0, st.st_size - kTailBytes);
    std::string tail(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t n = pread(fd.get(), tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream lines(tail);
    std::string line;
    bool first = from > 0;  // a line cut at the start of the tail
    while (std::getline(lines, line)) {
      Json::Value entry;
      // When the tail starts past offset 0 its first piece is dropped unparsed. The file runs from
      // oldest to newest, so push_front leaves the newest entry in front, and lines that do not
      // parse are skipped.
      if (!std::exchange(first, false) && ParseLine(line, &entry)) recent_.push_front(entry);
      if (recent_.size() > kRecentLimit) recent_.pop_back();
    }
  }
  path_ = path;
  fd_ = std::move(fd);
  // Started last, because the writer uses path_ and fd_. It reads path_ without a lock, so path_
  // must not change after this.
  writer_ = std::thread(&AuditJournal::Write, this);
}

void AuditJournal::Reopen(vorn::UniqueFd fd) {
  // Waits for a line being written, so no line is split between the old file and the new one.
  std::lock_guard<std::mutex> lock(fd_mu_);
  fd_ = std::move(fd);
}

void AuditJournal::Record(const Json::Value& entry) {
  std::string line = OneLine(entry) + "\n";
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Done even when the line is dropped below, so Recent() can show a call that the file lacks.
    recent_.push_front(entry);
    if (recent_.size() > kRecentLimit) recent_.pop_back();
    if (queue_.size() >= kQueueLimit) {
      ++counts_.dropped;
      dropped = true;
    } else {
      queue_.push_back(std::move(line));
    }
  }
  if (dropped) {
    syslog(LOG_ERR, "serve: audit log %s: a line was dropped, the writer is behind by %zu lines", path_.c_str(),
           kQueueLimit);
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
  return counts_;
}

void AuditJournal::Write() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only once stopping_ is set, so lines still queued at
    // shutdown are written first.
    if (queue_.empty()) return;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    // mu_ is free during the disk write; holding it would make Record() wait for the disk.
    lock.unlock();
    int err = 0;
    {
      std::lock_guard<std::mutex> fd_lock(fd_mu_);
      size_t done = 0;
      while (done < line.size()) {
        // write() may take part of a line, so the loop goes on from `done`. A return of 0 sets no
        // errno and becomes EIO, since retrying it could loop forever.
        ssize_t n = write(fd_.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : EIO;
          break;
        }
        done += static_cast<size_t>(n);
      }
    }
    if (err != 0) syslog(LOG_ERR, "serve: cannot write to the audit log %s: %s", path_.c_str(), std::strerror(err));
    lock.lock();
    ++(err != 0 ? counts_.failed : counts_.written);
  }
}

Json::Value AuditEntry(const AuditFacts& facts) {
  Json::Value entry(Json::objectValue);
  entry["time"] = TimeText();
  entry["remote"] = facts.remote;
  entry["credential"] = AccessName(facts.access);
  entry["label"] = facts.label;
  Json::Value message;
  // A frame that does not parse leaves the request's members out; the entry still says who called
  // and what was answered.
  if (ParseRequestFrame(facts.frame, &message)) {
    entry["api"] = message["api"];
    entry["version"] = message["version"];
    entry["method"] = message["method"];
    entry["ids"] = message["params"].get("id", Json::Value());
    entry["id_type"] = message["params"].get("id_type", Json::Value());
  }
  entry["http"] = facts.http;
  entry["code"] = facts.code >= 0 ? Json::Value(facts.code) : Json::Value();
  return entry;
}

bool ReadBackFrame(const Json::Value& entry, std::string* frame) {
  // Members the entry lacks read as null and compare unequal, so an entry made from an unparsable
  // frame ends here.
  if (entry["api"] != kPairApi || entry["method"] != "delete" || entry["code"] != 0) return false;
  const std::vector<std::string> ids = NamedIds(entry);
  if (ids.empty()) return false;
  Json::Value message(Json::objectValue);
  message["api"] = kPairApi;
  message["version"] = entry["version"];
  Json::Value& params = message["params"] = Json::Value(Json::objectValue);
  // These ids name shares, not clients, so a "get" by client id would not find them; the clients
  // are listed with their shares instead.
  if (entry["id_type"] == "sync_share") {
    message["method"] = "list";
    params["additional"].append("sync_shares");
    params["limit"] = -1;
  } else {
    message["method"] = "get";
    for (const std::string& id : ids) params["id"].append(id);
  }
  *frame = FrameText(message);
  return true;
}

void AddReadBack(const std::string& reply, Json::Value* entry) {
  Json::Value envelope;
  const size_t eol = reply.find('\n');
  // Without a usable answer nothing is known about the ids, so the entry is marked and none of
  // them is reported gone.
  if (eol == std::string::npos || !ParseLine(reply.substr(eol + 1), &envelope) || !envelope["success"].asBool() ||
      !envelope["data"]["clients"].isArray()) {
    (*entry)["read_back_failed"] = true;
    return;
  }
  const bool shares = (*entry)["id_type"] == "sync_share";
  std::set<std::string> present;
  for (const Json::Value& client : envelope["data"]["clients"]) {
    if (!shares) present.insert(client["id"].asString());
    if (shares) {
      for (const Json::Value& share : client["additional"]["sync_shares"]) present.insert(share.asString());
    }
  }
  // jsoncpp keeps members in a map, so `gone` stays valid while "still_paired" is added.
  Json::Value& gone = (*entry)["gone"] = Json::Value(Json::arrayValue);
  Json::Value& still = (*entry)["still_paired"] = Json::Value(Json::arrayValue);
  // With ids ["c1", "c2"] and an answer that lists only c2, c1 goes to "gone" and c2 to
  // "still_paired".
  for (const std::string& id : NamedIds(*entry)) (present.count(id) != 0 ? still : gone).append(id);
}

std::string CredentialLabel(Access access, const FrontendConfig& config) {
  const bool read_only = IsReadOnly(access);
  // A session has no secret of its own here: it gets the label of the token whose rights it
  // carries.
  const std::string& secret = read_only ? config.read_only_token : config.token;
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08llx",
                static_cast<unsigned long long>(TextHash(secret) >> 32));
  return std::string(read_only ? "read-only:" : "token:") + hash;
}

}  // namespace vorn::serve
