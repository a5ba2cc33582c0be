/*
 * Keeps the JSON outcomes of calls in a map by request id, beside a queue of serials and ids that
 * sets the order of eviction. Begin() enters a call as unfinished, Finish() replaces that entry
 * and starts its ten minutes, and Find() copies it out. Both writers evict under the lock they
 * already hold.
 */
#include "api/outcome.h"


namespace vorn::serve {

bool IsRequestId(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void OutcomeStore::Evict(Clock::time_point now) {
  // The oldest first, forgotten ones and expired ones as they come; a call
  // that still runs is kept (it goes to the back).
  for (size_t looked = 0; !order_.empty() && looked <= order_.size(); ++looked) {
    auto [serial, id] = order_.front();
    auto it = kept_.find(id);
    // An id used again leaves its earlier pair in the queue; the serial no longer matches, so that
    // pair is dropped and the newer entry stays.
    const bool stale = it == kept_.end() || it->second.serial != serial;
    const bool expired = !stale && it->second.until <= now;
    if (!stale && !expired && kept_.size() <= kLimit) return;
    order_.pop_front();
    if (stale) continue;
    // Over the limit, an ended call goes even before its ten minutes are up.
    if (expired || it->second.until != Clock::time_point::max()) {
      kept_.erase(it);
    } else {
      order_.emplace_back(serial, id);
    }
  }
}

void OutcomeStore::Begin(const std::string& id, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  Kept& k = kept_[id];
  k.outcome = Json::Value(Json::objectValue);
  k.outcome["request_id"] = id;
  k.outcome["finished"] = false;
  k.until = Clock::time_point::max();
  k.serial = ++serial_;
  order_.emplace_back(k.serial, id);
  Evict(now);
}

void OutcomeStore::Finish(const std::string& id, const Json::Value& entry, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return;
  Json::Value outcome = entry;
  outcome["request_id"] = id;
  outcome["finished"] = true;
  it->second.outcome = std::move(outcome);
  it->second.until = now + kKeep;
  Evict(now);
}

bool OutcomeStore::Find(const std::string& id, Json::Value* outcome, Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = kept_.find(id);
  // Checked here too, because an expired entry stays in the map until Evict() reaches it.
  if (it == kept_.end() || it->second.until <= now) return false;
  *outcome = it->second.outcome;
  return true;
}

}  // namespace vorn::serve
