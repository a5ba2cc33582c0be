#include "api/audit.h"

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

#include "front_end/conditional.h"
#include "logs/host_log.h"
#include "api/read_back.h"
#include "front_end/request_fields.h"
#include "front_end/serve_files.h"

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
  if (!reader->parse(line.data(), line.data() + line.size(), value, &errors) || !value->isObject()) return false;
  VORN::RestoreStrayBytes(value);
  return true;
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

bool IsEnd(const Json::Value& entry) { return entry["phase"] != "started"; }

// `text` cut to at most `bytes`, not inside a UTF-8 sequence; *cut set when it was.
std::string Cut(const std::string& text, size_t bytes, bool* cut) {
  if (text.size() <= bytes) return text;
  *cut = true;
  size_t n = bytes;
  while (n > 0 && n > bytes - 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// `value` as a refused call's line holds it: a text cut to `bytes`, another
// value as its JSON text, cut the same.
Json::Value Bounded(const Json::Value& value, size_t bytes, bool* cut) {
  if (value.isNull() || value.isBool() || value.isNumeric()) return value;
  return Cut(value.isString() ? value.asString() : OneLine(value), bytes, cut);
}

// A refused call's entry made bounded (audit.h).
void BoundRefused(Json::Value* entry) {
  bool cut = false;
  for (const char* name : {"api", "method", "id_type"}) {
    if (entry->isMember(name)) (*entry)[name] = Bounded((*entry)[name], AuditJournal::kRefusedTextBytes, &cut);
  }
  if (entry->isMember("ids")) {
    const Json::Value& all = (*entry)["ids"];
    Json::Value ids(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < all.size(); ++i) {
      if (ids.size() == AuditJournal::kRefusedIds) {
        cut = true;
        break;
      }
      ids.append(Bounded(all[i], AuditJournal::kRefusedIdBytes, &cut));
    }
    (*entry)["ids_total"] = all.size();
    (*entry)["ids"] = std::move(ids);
  }
  (*entry)["refused"] = true;
  if (cut) (*entry)["cut"] = true;
}

}  // namespace

struct AuditJournal::Queue {
  std::string path;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;    // guarded by mu
  size_t bytes = 0;                 // of `lines`; guarded by mu
  Counts counts;                    // written, failed, dropped; guarded by mu
  bool stopping = false;            // guarded by mu
  bool done = false;                // the writer ended; guarded by mu
  uint64_t unreported_drops = 0;    // dropped lines not yet logged; guarded by mu
  vorn::UniqueFd next_fd;           // Reopen()'s file, taken before the next write; guarded by mu
  // The writer's own:
  vorn::UniqueFd fd;
  bool torn = false;  // a failed write may have left part of a line
};

AuditJournal::~AuditJournal() {
  if (!writer_.joinable()) return;
  std::shared_ptr<Queue> q = queue_;
  bool done;
  size_t lost;
  {
    std::unique_lock<std::mutex> lock(q->mu);
    q->stopping = true;
    q->cv.notify_all();
    done = q->cv.wait_for(lock, kStopGrace, [&] { return q->done; });
    lost = q->lines.size();
  }
  if (done) {
    writer_.join();
    return;
  }
  // The writer is held in a write (a file that takes nothing): the stop
  // does not wait for it. It keeps the queue alive until the process ends.
  LogEvent(LOG_ERR, "serve: the audit log " + path_ + " took no write for " + std::to_string(kStopGrace.count()) +
                        " s; " + std::to_string(lost) + " lines are lost with the server's stop");
  writer_.detach();
}

void AuditJournal::Open(const std::string& path, vorn::UniqueFd fd) {
  // The recent entries of earlier runs.
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t from = std::max<off_t>(0, st.st_size - kTailBytes);
    std::string tail(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t n = pread(fd.get(), tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream lines(tail);
    std::string line;
    bool first = from > 0;  // a line cut at the start of the tail
    std::lock_guard<std::mutex> lock(mu_);
    while (std::getline(lines, line)) {
      Json::Value entry;
      if (!std::exchange(first, false) && ParseLine(line, &entry)) Remember(entry);
    }
    // A call of an earlier run that shows as started only never ends now.
    for (auto& [order, entry] : recent_) {
      if (!IsEnd(entry)) entry["end_unknown"] = true;
    }
  }
  std::string run;
  if (!RandomText(6, &run)) run = std::to_string(getpid());
  run_ = run.substr(0, 8);
  path_ = path;
  queue_ = std::make_shared<Queue>();
  queue_->path = path;
  queue_->fd = std::move(fd);
  writer_ = std::thread(&AuditJournal::Write, queue_);
}

void AuditJournal::Reopen(vorn::UniqueFd fd) {
  if (!queue_) return;
  std::lock_guard<std::mutex> lock(queue_->mu);
  queue_->next_fd = std::move(fd);
}

std::string AuditJournal::NewCall() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_ + "-" + std::to_string(++calls_);
}

void AuditJournal::Remember(Json::Value entry) {
  const bool refused = entry.get("refused", false).asBool();
  auto& recent = refused ? refused_ : recent_;
  if (!refused && IsEnd(entry) && entry.isMember("call")) {
    // The call's started entry gives way to its end.
    auto it = std::find_if(recent.begin(), recent.end(), [&](const std::pair<uint64_t, Json::Value>& e) {
      return !IsEnd(e.second) && e.second["call"] == entry["call"];
    });
    if (it != recent.end()) recent.erase(it);
  }
  recent.emplace_front(++order_, std::move(entry));
  if (recent.size() > kRecentLimit) recent.pop_back();
}

bool AuditJournal::WithinRate(Json::Value* entry, bool* first_suppressed) {
  const auto now = std::chrono::steady_clock::now();
  constexpr auto kMinute = std::chrono::minutes(1);
  if (rates_.size() > 64) {  // credentials change seldom; forget the quiet ones
    for (auto it = rates_.begin(); it != rates_.end();) {
      it = now - it->second.since >= kMinute && it->second.suppressed == 0 ? rates_.erase(it) : std::next(it);
    }
  }
  Rate& rate = rates_[(*entry)["credential"].asString() + " " + (*entry)["label"].asString()];
  if (rate.written == 0 || now - rate.since >= kMinute) {
    rate.since = now;
    rate.written = 0;
  }
  if (rate.written >= kRefusalsPerMinute) {
    *first_suppressed = rate.suppressed++ == 0;
    ++suppressed_;
    return false;
  }
  ++rate.written;
  if (rate.suppressed > 0) (*entry)["suppressed"] = Json::UInt64(std::exchange(rate.suppressed, 0));
  return true;
}

void AuditJournal::Record(Json::Value entry) {
  const std::string credential = entry["label"].asString();
  bool first_suppressed = false;
  bool within;
  {
    std::lock_guard<std::mutex> lock(mu_);
    within = !entry.get("refused", false).asBool() || WithinRate(&entry, &first_suppressed);
    if (within) Remember(entry);
  }
  if (!within) {
    if (first_suppressed) {
      LogEvent(LOG_WARNING, "serve: audit log " + path_ + ": more than " + std::to_string(kRefusalsPerMinute) +
                                " refused calls of " + credential +
                                " within a minute; the others are counted, not written");
    }
    return;
  }
  if (!queue_) return;
  std::string line = OneLine(entry) + "\n";
  bool first_drop = false;
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    if (queue_->bytes + line.size() > kQueueBytes) {
      ++queue_->counts.dropped;
      first_drop = queue_->unreported_drops++ == 0;
    } else {
      queue_->bytes += line.size();
      queue_->lines.push_back(std::move(line));
    }
  }
  if (first_drop) {
    LogEvent(LOG_ERR, "serve: audit log " + path_ + ": " + std::to_string(kQueueBytes / 1024) +
                          " KiB of lines wait to be written; further lines are dropped (their count follows)");
  } else {
    queue_->cv.notify_one();
  }
}

Json::Value AuditJournal::Recent(size_t limit, Kind kind) const {
  Json::Value entries(Json::arrayValue);
  std::lock_guard<std::mutex> lock(mu_);
  // Both lists are newest first: merged by their order.
  auto ran = recent_.begin();
  auto refused = refused_.begin();
  const auto ran_end = kind == Kind::kRefused ? ran : recent_.end();
  const auto refused_end = kind == Kind::kRan ? refused : refused_.end();
  while (entries.size() < limit && (ran != ran_end || refused != refused_end)) {
    if (refused == refused_end || (ran != ran_end && ran->first > refused->first)) {
      entries.append((ran++)->second);
    } else {
      entries.append((refused++)->second);
    }
  }
  return entries;
}

AuditJournal::Counts AuditJournal::counts() const {
  Counts counts;
  if (queue_) {
    std::lock_guard<std::mutex> lock(queue_->mu);
    counts = queue_->counts;
    counts.waiting = queue_->lines.size();
    counts.waiting_bytes = queue_->bytes;
  }
  std::lock_guard<std::mutex> lock(mu_);
  counts.suppressed = suppressed_;
  return counts;
}

void AuditJournal::Write(std::shared_ptr<Queue> queue) {
  Queue& q = *queue;
  std::unique_lock<std::mutex> lock(q.mu);
  uint64_t late = 0;  // lines written since the writes began to fail, or 0
  bool failing = false;
  const auto report = [&](const std::string& what) {
    const uint64_t drops = std::exchange(q.unreported_drops, 0);
    lock.unlock();
    LogEvent(drops > 0 ? LOG_ERR : LOG_NOTICE, "serve: audit log " + q.path + what + ", " + std::to_string(drops) +
                                                   " lines dropped meanwhile");
    lock.lock();
  };
  const auto end = [&] {
    q.done = true;
    q.cv.notify_all();
  };
  for (;;) {
    q.cv.wait(lock, [&] { return q.stopping || !q.lines.empty(); });
    if (q.lines.empty()) return end();
    if (q.next_fd) {
      q.fd = std::move(q.next_fd);
      q.torn = false;
    }
    const std::string line = q.lines.front();  // stays queued until it is written
    lock.unlock();
    const int err = AppendWholeLine(q.fd.get(), line, &q.torn);
    lock.lock();
    if (err == 0) {
      q.lines.pop_front();
      q.bytes -= line.size();
      ++q.counts.written;
      if (failing) ++late;
      if (q.lines.empty() && (failing || q.unreported_drops > 0)) {
        report(failing ? " can be written again: " + std::to_string(late) + " lines written late"
                       : ": the queue is empty again");
        failing = false;
        late = 0;
      }
      continue;
    }
    ++q.counts.failed;
    if (!failing || q.stopping) {
      const std::string why = std::strerror(err);
      const std::string waiting = std::to_string(q.lines.size());
      const bool stopping = q.stopping;
      lock.unlock();
      LogEvent(LOG_ERR, "serve: cannot write to the audit log " + q.path + ": " + why + "; " + waiting +
                            (stopping ? " lines are lost with the server's stop"
                                      : " lines wait in memory (up to " + std::to_string(kQueueBytes / 1024) +
                                            " KiB) and are written when it can be written again"));
      lock.lock();
      failing = true;
    }
    if (q.stopping) {
      report(": stopped");
      return end();
    }
    q.cv.wait_for(lock, kRetryPause, [&] { return q.stopping; });
  }
}

Json::Value AuditEntry(const AuditFacts& facts) {
  Json::Value entry(Json::objectValue);
  entry["time"] = TimeText(std::chrono::system_clock::now());
  if (!facts.call.empty()) entry["call"] = facts.call;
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
  if (facts.refused) BoundRefused(&entry);
  return entry;
}

bool ReadsBack(const Json::Value& entry) { return entry["api"] == kPairApi && entry["method"] == "delete"; }

namespace {
bool ReleasesShares(const Json::Value& entry) { return ReadsBack(entry) && entry["id_type"] == "sync_share"; }
}  // namespace

Json::Value OwnersBefore(const std::string& registry_path, const Json::Value& entry) {
  if (!ReleasesShares(entry)) return Json::Value();
  Json::Value owners(Json::objectValue);
  for (const auto& [share, owner] : ShareOwners(registry_path, NamedIds(entry))) owners[share] = owner;
  return owners;
}

void AddReadBack(const std::string& registry_path, Json::Value* entry, const Json::Value& owners) {
  const bool shares = ReleasesShares(*entry);
  std::vector<std::string> named_clients;
  if (!shares) named_clients = NamedIds(*entry);
  if (shares && owners.isObject()) {
    for (const std::string& share : owners.getMemberNames()) named_clients.push_back(owners[share].asString());
  }
  if (owners.isObject() && !owners.empty()) (*entry)["owners"] = owners;
  const ReadBack back = ReadRegistryBack(registry_path, NamedIds(*entry), shares, named_clients);
  if (back.failed) {
    (*entry)["read_back_failed"] = true;
    return;
  }
  (*entry)["gone"] = Strings(back.gone);
  (*entry)["still_paired"] = Strings(back.still_paired);
  (*entry)["never_paired"] = Strings(back.never_paired);
  if (!back.names.empty()) {
    Json::Value& names = (*entry)["names"] = Json::Value(Json::objectValue);
    for (const auto& [id, name] : back.names) names[id] = name;
  }
}

std::string CredentialLabel(Access access, const FrontendConfig& config, const std::string& session_label) {
  if (IsCookie(access)) return session_label;
  const bool read_only = IsReadOnly(access);
  const std::string& secret = read_only ? config.read_only_token : config.token;
  unsigned char digest[32];
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, config.label_key.data(), config.label_key.size(), secret.data(),
                       secret.size(), digest) != 0) {
    return read_only ? "read-only:?" : "token:?";
  }
  char hex[2 * kLabelBytes + 1];
  for (size_t i = 0; i < kLabelBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(read_only ? "read-only:" : "token:") + hex;
}

}  // namespace vorn::serve
