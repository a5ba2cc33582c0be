#include "front_end/audit_journal.h"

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
#include <cstdint>
#include <set>
#include <sstream>
#include <string_view>

#include <gnutls/crypto.h>
#include <vorn/webapi.h>

#include "front_end/route.h"
#include "front_end/serve_files.h"
#include "logs/host_log.h"

namespace vorn::serve {

namespace {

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

bool IsEnd(const Json::Value& entry) { return entry["phase"] != "started"; }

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

}  // namespace vorn::serve
