// The fault switch (faults.h).
#include "faults.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "c_result.h"

namespace vorn::quor {

// Same order as enum Op: OpByName returns a position in this table, which then serves as the
// operation's number and as the index into counts_.
const char* const kOpNames[kOpCount] = {
    "SzHashAlloc",        "SzListAlloc",         "FileEnumSection", "FileGetSection", "FileAddSection",
    "IFileModifySection", "FileSetSectionValue", "SemOpen",         "SzHashSetValue",
    "SemLock",            "SemUnlock",           "FileAddSections"};


namespace {

int OpByName(const std::string& name) {
  for (int i = 0; i < kOpCount; ++i)
    if (name == kOpNames[i]) return i;
  return -1;
}

}  // namespace

// Rules gather in a local list, so *out stays as it was on failure. Null and "" both give an empty
// list and succeed.
bool ParseRules(const char* faults, std::vector<Rule>* out) {
  std::vector<Rule> rules;
  std::string text = faults == nullptr ? "" : faults;
  size_t pos = 0;
  while (pos < text.size() || (pos == text.size() && pos > 0)) {  // "A," ends in an empty item
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    // Without an '@' n stays 0, which Hit takes as every call; that is why an explicit "@0" is
    // refused below.
    Rule rule{-1, 0, false};
    size_t at = item.find('@');
    rule.op = OpByName(item.substr(0, at));
    if (rule.op < 0) return false;
    if (at != std::string::npos) {
      std::string count = item.substr(at + 1);
      if (!count.empty() && count.back() == '+') {
        rule.from = true;
        count.pop_back();
      }
      if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) return false;
      rule.n = std::strtol(count.c_str(), nullptr, 10);
      if (rule.n < 1) return false;
    }
    rules.push_back(rule);
  }
  *out = std::move(rules);
  return true;
}


// The call is counted before the rules are looked at, so failed calls count too. With "SemLock@2+"
// the first call passes, and the second and all later ones fail.
bool Faults::Hit(Op op) {
  std::lock_guard<std::mutex> guard(mu_);
  if (!loaded_) {
    try {
      LoadEnvironment();
    } catch (...) {
      // loaded_ is still false here and the call has not been counted.
      return true;
    }
  }
  long n = ++counts_[op];
  if (fail_all_) return true;
  for (const Rule& r : rules_) {
    if (r.op != op) continue;
    if (r.n == 0 || n == r.n || (r.from && n > r.n)) return true;
  }
  return false;
}

int Faults::Set(const char* faults) {
  std::vector<Rule> rules;
  try {
    // Parsed before the lock is taken and before any member changes, so a bad list leaves the old
    // rules and counters in force.
    if (!ParseRules(faults, &rules)) return Fail(EINVAL);
  } catch (...) {
    return Fail(ENOMEM);
  }
  std::lock_guard<std::mutex> guard(mu_);
  // Keeps a later Hit from reading QUOR_FAIL over this list, and clearing fail_all_ lifts the
  // effect of an earlier malformed value.
  loaded_ = true;
  fail_all_ = false;
  rules_ = std::move(rules);
  for (long& c : counts_) c = 0;
  return 0;
}

// Does not read QUOR_FAIL; only Hit does.
long Faults::Count(const char* name) {
  int op = name == nullptr ? -1 : OpByName(name);
  if (op < 0) return Fail(EINVAL);
  std::lock_guard<std::mutex> guard(mu_);
  return counts_[op];
}

// Runs with mu_ already held by Hit, so it must not lock it again. An unset variable parses as an
// empty list, so faults is not null when the message is printed.
void Faults::LoadEnvironment() {
  const char* faults = std::getenv("QUOR_FAIL");
  if (!ParseRules(faults, &rules_)) {
    std::fprintf(stderr, "quor: QUOR_FAIL=\"%s\" does not parse; every faultable call fails\n", faults);
    fail_all_ = true;
  }
  loaded_ = true;
}

Faults& TheFaults() {
  // Never destroyed: the library does no work in static destructors. Made in
  // static storage, so that no call can fail for want of memory to make it.
  alignas(Faults) static unsigned char storage[sizeof(Faults)];
  static Faults* faults = new (storage) Faults;
  return *faults;
}

}  // namespace vorn::quor
