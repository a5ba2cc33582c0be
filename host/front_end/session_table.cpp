/*
 * Stores sessions in a map keyed by the digest of their cookie, so Create, Use and EndCookie hash
 * first and take the mutex after. Nothing runs on a timer: expired entries go when Use meets one,
 * when List runs, or when Create finds the table full. EndKind and Create share epochs_ under the
 * mutex, which settles a login racing a token change.
 */
#include "front_end/session_table.h"

#include <gnutls/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>

#include "front_end/serve_files.h"

namespace vorn::serve {
namespace {

std::string Digest(const std::string& cookie) {
  unsigned char digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, cookie.data(), cookie.size(), digest) != 0) return "";
  // The digest is raw bytes and may hold a zero, so the length is given. "" stands for a failed
  // hash; Create refuses it, so no session has that key.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

const char* SessionKindName(SessionTable::Kind kind) {
  return kind == SessionTable::Kind::kFull ? "full" : "read-only";
}

bool SessionTable::Expired(const Session& session, Clock::time_point now) const {
  // Both ages use the steady clock, so setting the system time ends no session. With the defaults,
  // a session used an hour ago still ends once it is 7 days old.
  return now - session.last_used >= options_.idle || now - session.created >= options_.max_age;
}

void SessionTable::DropExpired(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = Expired(it->second, now) ? sessions_.erase(it) : std::next(it);
  }
}

bool SessionTable::LabelInUse(const std::string& label) const {
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const Map::value_type& entry) { return entry.second.info.label == label; });
}

bool SessionTable::Create(Kind kind, uint64_t epoch, const std::string& remote, std::string* cookie,
                          std::string* label) {
  std::string secret;
  if (!RandomText(32, &secret)) return false;
  const std::string digest = Digest(secret);
  if (digest.empty()) return false;
  const Clock::time_point now = Clock::now();
  const auto wall = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the same lock as the insertion: otherwise EndKind could run in between and miss
  // a session of the old token.
  if (epoch < epochs_[static_cast<int>(kind)]) return false;
  // Expired sessions go first, so that an open one is evicted only if the table is still full.
  // With 10000 open and a limit of 10000, the lowest `order` goes and the new one makes 10000
  // again. The empty() test ends the loop for a limit of 0.
  if (sessions_.size() >= options_.limit) DropExpired(now);
  while (!sessions_.empty() && sessions_.size() >= options_.limit) {
    auto first = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    });
    sessions_.erase(first);
  }
  std::string name;
  do {
    unsigned char bytes[4];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    // Eight hex digits and the terminating zero.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    name = std::string("session:") + hex;
  } while (LabelInUse(name));
  Session& session = sessions_[digest];
  // The wall-clock times here are for display; expiry uses the steady ones below.
  session.info = Info{name, kind, wall, wall, remote};
  session.order = next_order_++;
  session.epoch = epoch;
  session.created = session.last_used = now;
  *cookie = secret;
  *label = name;
  return true;
}

bool SessionTable::Use(const std::string& cookie, const std::string& remote, Kind* kind, std::string* label) {
  const std::string digest = Digest(cookie);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(digest);
  if (digest.empty() || it == sessions_.end()) return false;
  // Tested before last_used is refreshed, or a late request would revive an expired session.
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return false;
  }
  it->second.last_used = now;
  it->second.info.last_used = std::chrono::system_clock::now();
  it->second.info.remote = remote;
  *kind = it->second.info.kind;
  *label = it->second.info.label;
  return true;
}

bool SessionTable::EndCookie(const std::string& cookie) {
  const std::string digest = Digest(cookie);
  std::lock_guard<std::mutex> lock(mu_);
  return !digest.empty() && sessions_.erase(digest) != 0;
}

bool SessionTable::EndLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  // The map is keyed by digest, so a label needs a scan. Create keeps labels distinct, so the
  // first match is the only one.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.info.label == label) {
      sessions_.erase(it);
      return true;
    }
  }
  return false;
}

size_t SessionTable::EndOthers(const std::string& keep) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t before = sessions_.size();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.info.label != keep ? sessions_.erase(it) : std::next(it);
  }
  return before - sessions_.size();
}

void SessionTable::EndKind(Kind kind, uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t& oldest = epochs_[static_cast<int>(kind)];
  // The maximum keeps a late call with a lower epoch from readmitting an older token: after 5, a
  // call with 3 leaves 5.
  oldest = std::max(oldest, epoch);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.info.kind == kind && it->second.epoch < oldest ? sessions_.erase(it) : std::next(it);
  }
}

std::vector<SessionTable::Info> SessionTable::List() {
  std::lock_guard<std::mutex> lock(mu_);
  DropExpired(Clock::now());
  // Pointers into the map stay valid because the lock is held until the copies are made. Sorting
  // by `order` is needed since the map has no useful order.
  std::vector<const Session*> open;
  for (const auto& entry : sessions_) open.push_back(&entry.second);
  std::sort(open.begin(), open.end(), [](const Session* a, const Session* b) { return a->order < b->order; });
  std::vector<Info> infos;
  for (const Session* session : open) infos.push_back(session->info);
  return infos;
}

}  // namespace vorn::serve
