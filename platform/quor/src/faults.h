// The fault switch of the core library's tests (QUOR_FAIL,
// QUORTEST_SetFail): which calls of which operations fail, and how many
// calls each operation has had.
#pragma once

#include <mutex>
#include <vector>

namespace vorn::quor {

// The operations that the switch can fail; kOpNames holds their names in
// QUOR_FAIL (the exported function's name without QUOR).
enum Op {
  kSzHashAlloc,
  kSzListAlloc,
  kFileEnumSection,
  kFileGetSection,
  kFileAddSection,
  kIFileModifySection,
  kFileSetSectionValue,
  kSemOpen,
  kSzHashSetValue,
  kSemLock,
  kSemUnlock,
  kFileAddSections,
  kOpCount
};

extern const char* const kOpNames[kOpCount];

struct Rule {
  int op;
  long n;     // 0: every call
  bool from;  // the n-th and every later call
};

// Parses "OP,OP@N,OP@N+"; false for anything else.
bool ParseRules(const char* faults, std::vector<Rule>* out);

// The process's fault list and call counters. QUOR_FAIL is read on the
// first call; a value that does not parse is reported once on stderr and
// makes every call of every listed operation fail, so a mistyped list cannot
// let a test pass without its faults.
class Faults {
 public:
  // Counts a call of op; true when it is to fail. Never throws: when memory
  // runs out while QUOR_FAIL is read, the call fails and the next one reads
  // it again.
  bool Hit(Op op);
  // QUORTEST_SetFail: 0, or -1 with errno (EINVAL: the list does not parse).
  int Set(const char* faults);
  // QUORTEST_CallCount: the count, or -1 with errno EINVAL for an unknown name.
  long Count(const char* name);

 private:
  void LoadEnvironment();

  std::mutex mu_;
  bool loaded_ = false;    // guarded by mu_
  bool fail_all_ = false;  // guarded by mu_
  std::vector<Rule> rules_;
  long counts_[kOpCount] = {};
};

// The process's one switch; never destroyed.
Faults& TheFaults();

}  // namespace vorn::quor
