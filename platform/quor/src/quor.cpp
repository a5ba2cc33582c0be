// The core library's C interface over the section-file code, plus the
// buffers, the semaphore, formatted strings and fault injection.
#include "quor/quor.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crash_point.h"
#include "section_file.h"

// The hash buffer. Filling it with the few pairs of one section and emptying
// it again is the module's inner loop, so both cost almost nothing once the
// buffer has been used: emptying keeps the slots and their strings'
// capacity for the next fill, and a small buffer finds keys by comparing
// them all, with no index to fill or clear.
struct QUOR_HASH {
  // Slots [0, count) hold the pairs in the order their keys were first set;
  // the slots after them are kept from earlier fills. A deque never moves its
  // elements, so a value handed out by QUORSzHashGetValue stays valid while
  // other keys are added.
  std::deque<quor::Pair> slots;
  size_t count = 0;
  // Once the buffer holds more than kLinearKeys keys: each key of
  // [0, count), as a view of its slot's key, to its slot. Empty otherwise.
  std::unordered_map<std::string_view, size_t> index;
  bool indexed = false;
  size_t hint = 0;  // the size given to QUORSzHashAlloc, for the index
};

namespace {

// ------------------------------------------------------- error results

// The one way a call reports failure: errno set, -1 answered.
int Fail(int err) {
  errno = err;
  return -1;
}

// --------------------------------------------------------- fault switch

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

constexpr const char* kOpNames[kOpCount] = {
    "SzHashAlloc",        "SzListAlloc",         "FileEnumSection", "FileGetSection", "FileAddSection",
    "IFileModifySection", "FileSetSectionValue", "SemOpen",         "SzHashSetValue",
    "SemLock",            "SemUnlock",           "FileAddSections"};

int OpByName(const std::string& name) {
  for (int i = 0; i < kOpCount; ++i)
    if (name == kOpNames[i]) return i;
  return -1;
}

struct Rule {
  int op;
  long n;     // 0: every call
  bool from;  // the n-th and every later call
};

// Parses "OP,OP@N,OP@N+"; false for anything else.
bool ParseRules(const char* faults, std::vector<Rule>* out) {
  std::vector<Rule> rules;
  std::string text = faults == nullptr ? "" : faults;
  size_t pos = 0;
  while (pos < text.size() || (pos == text.size() && pos > 0)) {  // "A," ends in an empty item
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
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

// The process's fault list and call counters. QUOR_FAIL is read on the
// first call; a value that does not parse is reported once on stderr and
// makes every call of every listed operation fail, so a mistyped list cannot
// let a test pass without its faults.
class Faults {
 public:
  // Counts a call of op; true when it is to fail. Never throws: when memory
  // runs out while QUOR_FAIL is read, the call fails and the next one reads
  // it again.
  bool Hit(Op op) {
    std::lock_guard<std::mutex> guard(mu_);
    if (!loaded_) {
      try {
        LoadEnvironment();
      } catch (...) {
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

  int Set(const char* faults) {
    std::vector<Rule> rules;
    try {
      if (!ParseRules(faults, &rules)) return Fail(EINVAL);
    } catch (...) {
      return Fail(ENOMEM);
    }
    std::lock_guard<std::mutex> guard(mu_);
    loaded_ = true;
    fail_all_ = false;
    rules_ = std::move(rules);
    for (long& c : counts_) c = 0;
    return 0;
  }

  long Count(const char* name) {
    int op = name == nullptr ? -1 : OpByName(name);
    if (op < 0) return Fail(EINVAL);
    std::lock_guard<std::mutex> guard(mu_);
    return counts_[op];
  }

 private:
  void LoadEnvironment() {
    const char* faults = std::getenv("QUOR_FAIL");
    if (!ParseRules(faults, &rules_)) {
      std::fprintf(stderr, "quor: QUOR_FAIL=\"%s\" does not parse; every faultable call fails\n", faults);
      fail_all_ = true;
    }
    loaded_ = true;
  }

  std::mutex mu_;
  bool loaded_ = false;    // guarded by mu_
  bool fail_all_ = false;  // guarded by mu_
  std::vector<Rule> rules_;
  long counts_[kOpCount] = {};
};

Faults& TheFaults() {
  // Never destroyed: the library does no work in static destructors. Made in
  // static storage, so that no call can fail for want of memory to make it.
  alignas(Faults) static unsigned char storage[sizeof(Faults)];
  static Faults* faults = new (storage) Faults;
  return *faults;
}

// Runs body with no exception out.
template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  } catch (...) {
    return Fail(EIO);
  }
}

// Runs body as operation op: the fault switch first, and no exception out.
template <typename Body>
int IntCall(Op op, Body body) {
  if (TheFaults().Hit(op)) return Fail(EIO);
  return Guarded(body);
}

// The shared start of the two buffer allocations: an injected fault (EIO)
// or a negative size (EINVAL) refuses the call.
bool AllocRefused(Op op, int size) {
  if (TheFaults().Hit(op)) {
    errno = EIO;
    return true;
  }
  if (size < 0) {
    errno = EINVAL;
    return true;
  }
  return false;
}

// An errno-style code of the section-file layer as a C result.
int Result(int err, int success) { return err == 0 ? success : Fail(err); }

// --------------------------------------------------------------- buffers

constexpr int kMaxStartCapacity = 1 << 16;

// Up to this many keys a lookup compares them all; past it the buffer
// keeps an index.
constexpr size_t kLinearKeys = 16;
// Emptying keeps at most this many slots for the next fill.
constexpr size_t kKeptSlots = 256;
constexpr size_t kNoSlot = static_cast<size_t>(-1);

size_t HashFind(const QUOR_HASH* h, std::string_view key) {
  if (h->indexed) {
    auto it = h->index.find(key);
    return it == h->index.end() ? kNoSlot : it->second;
  }
  for (size_t i = 0; i < h->count; ++i)
    if (h->slots[i].key == key) return i;
  return kNoSlot;
}

// Indexes slots [0, count) and the new key's slot. On failure (bad_alloc)
// the buffer is left without an index, as it was.
void HashBuildIndex(QUOR_HASH* h) {
  try {
    h->index.reserve(std::max(h->hint, 2 * kLinearKeys));
    for (size_t i = 0; i <= h->count; ++i) h->index.emplace(h->slots[i].key, i);
  } catch (...) {
    h->index.clear();
    throw;
  }
  h->indexed = true;
}

// Adds a key that the buffer does not hold. On failure (bad_alloc) the
// buffer is unchanged; only a slot past count may have changed.
void HashAppend(QUOR_HASH* h, std::string_view key, std::string_view value) {
  if (h->count == h->slots.size()) h->slots.emplace_back();
  quor::Pair& slot = h->slots[h->count];
  slot.key.assign(key);
  slot.value.assign(value);
  if (h->indexed)
    h->index.emplace(slot.key, h->count);
  else if (h->count + 1 > kLinearKeys)
    HashBuildIndex(h);
  ++h->count;
}

// Drops the pairs from slot `count` on; their slots are kept.
void HashTruncate(QUOR_HASH* h, size_t count) {
  if (h->indexed)
    for (size_t i = count; i < h->count; ++i) h->index.erase(h->slots[i].key);
  h->count = count;
}

// Sets key; on failure (bad_alloc) the buffer is unchanged.
void HashSet(QUOR_HASH* h, std::string_view key, std::string_view value) {
  size_t at = HashFind(h, key);
  if (at == kNoSlot)
    HashAppend(h, key, value);
  else
    h->slots[at].value.assign(value);
}

void HashClear(QUOR_HASH* h) {
  h->count = 0;
  if (h->indexed) {
    h->index.clear();
    h->indexed = false;
  }
  if (h->slots.size() > kKeptSlots) h->slots.erase(h->slots.begin() + kKeptSlots, h->slots.end());
}

// Sets all pairs of section i of the file, or none of them. Keys that the
// pairs do not name keep their storage, so texts handed out for them stay
// valid; on failure the new keys are dropped and the replaced values put
// back, each into the string it came from. The number of pairs set.
size_t HashSetSection(QUOR_HASH** ph, const quor::SectionFile& file, size_t i) {
  QUOR_HASH* h = *ph;
  const size_t old_count = h->count;
  std::vector<std::pair<size_t, std::string>> replaced;  // slot, old value
  size_t count = 0;
  try {
    file.ForEachPair(i, [&](std::string_view key, std::string_view value) {
      size_t at = HashFind(h, key);
      if (at == kNoSlot) {
        HashAppend(h, key, value);
      } else {
        if (at < old_count) {
          replaced.emplace_back(at, std::string());
          replaced.back().second.swap(h->slots[at].value);
        }
        h->slots[at].value.assign(value);
      }
      ++count;
    });
  } catch (...) {
    HashTruncate(h, old_count);
    for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) h->slots[r->first].value.swap(r->second);
    throw;
  }
  return count;
}

std::vector<quor::Pair> HashPairs(const QUOR_HASH* h) {
  auto begin = h->slots.begin();
  return {begin, begin + static_cast<std::ptrdiff_t>(h->count)};
}

size_t ListBytes(size_t capacity) { return offsetof(QUOR_LIST, szItem) + capacity * sizeof(char*); }

// Makes room for `need` items; *pl may move. False (list unchanged) when
// memory runs out.
bool ListReserve(QUOR_LIST** pl, size_t need) {
  QUOR_LIST* l = *pl;
  if (need <= static_cast<size_t>(l->nAlloc)) return true;
  if (need > INT32_MAX) return false;
  size_t capacity = static_cast<size_t>(l->nAlloc) * 2;
  if (capacity < need) capacity = need;
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  void* grown = std::realloc(l, ListBytes(capacity));
  if (grown == nullptr) return false;
  l = static_cast<QUOR_LIST*>(grown);
  l->nAlloc = static_cast<int32_t>(capacity);
  *pl = l;
  return true;
}

void ListClear(QUOR_LIST* l) {
  for (int32_t i = 0; i < l->nItem; ++i) std::free(l->szItem[i]);
  l->nItem = 0;
}

// Replaces the list's items by copies of the file's section names, or
// leaves it unchanged.
bool ListReplaceByNames(QUOR_LIST** pl, const quor::SectionFile& file) {
  const size_t count = file.SectionCount();
  std::vector<char*> copies;
  copies.reserve(count);
  bool ok = ListReserve(pl, count);
  for (size_t i = 0; ok && i < count; ++i) {
    std::string_view name = file.SectionName(i);
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (copy == nullptr) {
      ok = false;
    } else {
      std::memcpy(copy, name.data(), name.size());
      copy[name.size()] = '\0';
      copies.push_back(copy);
    }
  }
  if (!ok) {
    for (char* c : copies) std::free(c);
    return false;
  }
  ListClear(*pl);
  for (size_t i = 0; i < copies.size(); ++i) (*pl)->szItem[i] = copies[i];
  (*pl)->nItem = static_cast<int32_t>(copies.size());
  return true;
}

// ------------------------------------------------------------- semaphore

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

constexpr int kSemMode = 0666;           // see docs/platform.md
constexpr long kInitWaitMillis = 10000;  // for a creator to set the value

int SemOpen(key_t key) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int sem = semget(key, 1, IPC_CREAT | IPC_EXCL | kSemMode);
    if (sem >= 0) {
      // The creator frees the lock with a plain +1, which also sets
      // sem_otime: the sign for later openers that the value is valid.
      struct sembuf op = {0, 1, 0};
      if (semop(sem, &op, 1) != 0) {
        int err = errno;
        semctl(sem, 0, IPC_RMID);
        return Fail(err);
      }
      return sem;
    }
    if (errno != EEXIST) return Fail(errno);
    sem = semget(key, 1, 0);
    if (sem < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: try to create it
      return Fail(errno);
    }
    for (long waited = 0; waited < kInitWaitMillis; ++waited) {
      struct semid_ds ds;
      SemArg arg;
      arg.buf = &ds;
      if (semctl(sem, 0, IPC_STAT, arg) != 0) {
        if (errno == EIDRM || errno == EINVAL) break;  // removed: start over
        return Fail(errno);
      }
      if (ds.sem_otime != 0) return sem;
      struct timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
    }
  }
  return Fail(ETIMEDOUT);
}

// The handles this process was given, and whether it may still take the
// lock.
//
// A handle is the id of the set when it was opened. When the set is removed
// (ipcrm) and opened again, the new set gets another id: the table keeps,
// for each handle, its key and the id that now stands for it, so a caller's
// handle stays good. Entries are never dropped; a process opens few keys.
//
// An unlock that fails for any reason but "the lock is free" or "the set is
// gone" may leave the lock held by this process (its undo entry still counts
// it as a holder); the next lock would then wait on the process itself.
// Such a process is retired: it takes the lock no more. A forked child holds
// nothing of its parent's (undo entries are not inherited), so retirement
// belongs to the process id that failed.
class SemTable {
 public:
  void Opened(int handle, key_t key) {
    std::lock_guard<std::mutex> guard(mu_);
    handles_[handle] = {key, handle};
  }
  // The id that stands for `handle` now (the handle itself when unknown).
  int Current(int handle) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? handle : it->second.current;
  }
  // Opens the set of `handle` again after it was removed; the new id, or -1
  // with errno (EINVAL for a handle that this process was not given, or when
  // the key still names the set that was found removed).
  int Reopen(int handle, int removed) {
    key_t key;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = handles_.find(handle);
      if (it == handles_.end()) return Fail(EINVAL);
      key = it->second.key;
    }
    const int fresh = SemOpen(key);
    if (fresh < 0) return -1;
    if (fresh == removed) return Fail(EINVAL);
    std::lock_guard<std::mutex> guard(mu_);
    handles_[handle].current = fresh;
    handles_.insert({fresh, {key, fresh}});
    return fresh;
  }
  void Retire() { retired_pid_.store(getpid()); }
  bool Retired() const { return retired_pid_.load() == getpid(); }

 private:
  struct Entry {
    key_t key;
    int current;
  };
  std::mutex mu_;
  std::unordered_map<int, Entry> handles_;  // guarded by mu_
  std::atomic<pid_t> retired_pid_{0};
};

SemTable& TheSems() {
  static SemTable* table = new SemTable;  // never destroyed
  return *table;
}

// Takes the lock of `handle`: semop -1 with SEM_UNDO, retried on EINTR, and
// on the set's removal (EIDRM while waiting, EINVAL before) retried on the
// set that its key names now. Any other error fails.
int SemTake(int handle) {
  int sem = TheSems().Current(handle);
  for (;;) {
    struct sembuf op = {0, -1, SEM_UNDO};
    if (semop(sem, &op, 1) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EIDRM && errno != EINVAL) return Fail(errno);
    sem = TheSems().Reopen(handle, sem);
    if (sem < 0) return -1;
  }
}

// Releases the lock of `handle`. Wait-for-zero without waiting, then +1, as
// one atomic step: an unlock of a lock that nobody holds fails (EPERM)
// instead of letting two holders in.
int SemGive(int handle) {
  const int sem = TheSems().Current(handle);
  struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
  while (semop(sem, ops, 2) != 0) {
    if (errno == EAGAIN) return Fail(EPERM);
    if (errno != EINTR) return Fail(errno);
  }
  return 0;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- hashes

QUOR_HASH* QUORSzHashAlloc(int size) {
  if (AllocRefused(kSzHashAlloc, size)) return nullptr;
  // Not new (std::nothrow): the deque allocates in its constructor, and that
  // bad_alloc would leave the call.
  QUOR_HASH* h = nullptr;
  try {
    h = new QUOR_HASH;
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
  // Only a hint: the index is sized by it once the buffer needs one.
  h->hint = static_cast<size_t>(size < kMaxStartCapacity ? size : kMaxStartCapacity);
  return h;
}

const char* QUORSzHashGetValue(const QUOR_HASH* h, const char* key) {
  if (h == nullptr || key == nullptr) return nullptr;
  size_t at = HashFind(h, key);
  return at == kNoSlot ? nullptr : h->slots[at].value.c_str();
}

int QUORSzHashSetValue(QUOR_HASH** ph, const char* key, const char* value) {
  return IntCall(kSzHashSetValue, [&] {
    if (ph == nullptr || *ph == nullptr || key == nullptr || value == nullptr) return Fail(EINVAL);
    HashSet(*ph, key, value);
    return 0;
  });
}

int QUORSzHashCount(const QUOR_HASH* h) { return h == nullptr ? 0 : static_cast<int>(h->count); }

int QUORSzHashGetPair(const QUOR_HASH* h, int i, const char** key, const char** value) {
  const char* k = nullptr;
  const char* v = nullptr;
  bool found = h != nullptr && i >= 0 && static_cast<size_t>(i) < h->count;
  if (found) {
    k = h->slots[static_cast<size_t>(i)].key.c_str();
    v = h->slots[static_cast<size_t>(i)].value.c_str();
  }
  if (key != nullptr) *key = k;
  if (value != nullptr) *value = v;
  return found ? 0 : Fail(EINVAL);
}

void QUORHashRemoveAll(QUOR_HASH* h) {
  if (h != nullptr) HashClear(h);
}

void QUORSzHashFree(QUOR_HASH* h) { delete h; }

// ----------------------------------------------------------------- lists

QUOR_LIST* QUORSzListAlloc(int size) {
  if (AllocRefused(kSzListAlloc, size)) return nullptr;
  size_t capacity = static_cast<size_t>(size < kMaxStartCapacity ? size : kMaxStartCapacity);
  auto* l = static_cast<QUOR_LIST*>(std::calloc(1, ListBytes(capacity)));
  if (l == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  l->nAlloc = static_cast<int32_t>(capacity);
  return l;
}

int QUORSzListPush(QUOR_LIST** pl, const char* text) {
  if (pl == nullptr || *pl == nullptr || text == nullptr) return Fail(EINVAL);
  char* copy = strdup(text);
  if (copy == nullptr) return Fail(ENOMEM);
  if (!ListReserve(pl, static_cast<size_t>((*pl)->nItem) + 1)) {
    std::free(copy);
    return Fail(ENOMEM);
  }
  (*pl)->szItem[(*pl)->nItem++] = copy;
  return 0;
}

void QUORSzListRemoveAll(QUOR_LIST* l) {
  if (l != nullptr) ListClear(l);
}

void QUORSzListFree(QUOR_LIST* l) {
  if (l == nullptr) return;
  ListClear(l);
  std::free(l);
}

// --------------------------------------------------------- section files

int QUORFileEnumSection(const char* path, QUOR_LIST** pl) {
  return IntCall(kFileEnumSection, [&] {
    if (path == nullptr || pl == nullptr || *pl == nullptr) return Fail(EINVAL);
    quor::HoldWriterLockOf(path);
    std::shared_ptr<const quor::SectionFile> file;
    if (int e = quor::LoadShared(path, &file)) return Fail(e);
    if (!ListReplaceByNames(pl, *file)) return Fail(ENOMEM);
    return static_cast<int>(file->SectionCount());
  });
}

int QUORFileGetSection(const char* path, const char* section, QUOR_HASH** ph) {
  return IntCall(kFileGetSection, [&] {
    if (path == nullptr || section == nullptr || ph == nullptr || *ph == nullptr) return Fail(EINVAL);
    quor::HoldWriterLockOf(path);
    std::shared_ptr<const quor::SectionFile> file;
    if (int e = quor::LoadShared(path, &file)) return Fail(e);
    // Where this thread found its last section: callers mostly read the
    // sections in file order. Only a hint; Find checks the name there.
    thread_local const quor::SectionFile* last_file = nullptr;
    thread_local size_t last_index = 0;
    long i = last_file == file.get() ? file->Find(section, last_index + 1) : file->Find(section);
    last_file = file.get();
    last_index = i < 0 ? 0 : static_cast<size_t>(i);
    if (i < 0) return 0;
    return static_cast<int>(HashSetSection(ph, *file, static_cast<size_t>(i)));
  });
}

int QUORFileAddSection(const char* path, const char* section, const QUOR_HASH* h, int flags) {
  return QUORFileAddSections(path, 1, &section, &h, flags);
}

int QUORFileAddSections(const char* path, int count, const char* const* sections, const QUOR_HASH* const* hashes,
                        int flags) {
  return IntCall(count == 1 ? kFileAddSection : kFileAddSections, [&] {
    if (path == nullptr || count < 1 || sections == nullptr || hashes == nullptr || flags != 0) return Fail(EINVAL);
    std::vector<std::pair<std::string, std::vector<quor::Pair>>> adds;
    for (int n = 0; n < count; ++n) {
      if (sections[n] == nullptr || hashes[n] == nullptr) return Fail(EINVAL);
      adds.emplace_back(sections[n], HashPairs(hashes[n]));
    }
    int e = quor::Rewrite(path, quor::Missing::kCreate, [&](quor::SectionFile* file, bool) {
      for (const auto& [section, pairs] : adds) {
        long i = file->Find(section);
        size_t at = i >= 0 ? static_cast<size_t>(i) : file->Append(section);
        for (const quor::Pair& p : pairs) file->Set(at, p.key, p.value);
      }
      return 0;
    });
    return Result(e, 1);
  });
}

int QUORIFileModifySection(const char* path, const char* section, const char* reserved, const QUOR_HASH* h,
                           int replace, int flags) {
  return IntCall(kIFileModifySection, [&] {
    if (path == nullptr || section == nullptr || reserved != nullptr || h == nullptr || replace != 1 ||
        flags != 0)
      return Fail(EINVAL);
    std::vector<quor::Pair> pairs = HashPairs(h);
    int e = quor::Rewrite(path, quor::Missing::kFail, [&](quor::SectionFile* file, bool) {
      long i = file->Find(section);
      if (i < 0) return ENOENT;
      size_t at = static_cast<size_t>(i);
      for (const quor::Pair& old : file->Pairs(at))
        if (HashFind(h, old.key) == kNoSlot) file->Remove(at, old.key);
      for (const quor::Pair& p : pairs) file->Set(at, p.key, p.value);
      return 0;
    });
    // A missing file has no such section either.
    if (e == ENOENT) return 0;
    return Result(e, 1);
  });
}

int QUORFileSetSectionValue(const char* path, const char* section, const char* key, const char* value) {
  return IntCall(kFileSetSectionValue, [&] {
    if (path == nullptr || section == nullptr || key == nullptr || value == nullptr) return Fail(EINVAL);
    int e = quor::Rewrite(path, quor::Missing::kFail, [&](quor::SectionFile* file, bool) {
      long i = file->Find(section);
      if (i < 0) return ENOENT;
      file->Set(static_cast<size_t>(i), key, value);
      return 0;
    });
    return Result(e, 0);
  });
}

// ------------------------------------------------------------- semaphore

int QUORSemOpen(key_t key) {
  return IntCall(kSemOpen, [&] {
    const int sem = SemOpen(key);
    if (sem >= 0) TheSems().Opened(sem, key);
    return sem;
  });
}

int QUORSemLock(int sem) {
  if (TheFaults().Hit(kSemLock)) return Fail(EIO);
  if (sem < 0) return Fail(EINVAL);
  if (TheSems().Retired()) {
    syslog(LOG_ERR, "quor: registry lock refused: an unlock of this process failed, so it may hold the lock");
    return Fail(EDEADLK);
  }
  // While the thread holds the lock, the files it reads and writes keep
  // their writers' lock too (quor::HoldWriterLocks): were the set removed,
  // a writer that takes the new one still waits until this thread is done.
  const int result = Guarded([&] { return SemTake(sem); });
  if (result == 0) quor::HoldWriterLocks();
  return result;
}

int QUORSemUnlock(int sem) {
  if (sem < 0) return Fail(EINVAL);
  quor::ReleaseWriterLocks();
  const int result = TheFaults().Hit(kSemUnlock) ? Fail(EIO) : Guarded([&] { return SemGive(sem); });
  if (result == 0) {
    quor::CrashPoint(quor::Step::kUnlock);
    return 0;
  }
  const int err = errno;
  // A free lock (EPERM) or a removed set (EIDRM, EINVAL) is not held.
  if (err != EPERM && err != EIDRM && err != EINVAL) {
    TheSems().Retire();
    syslog(LOG_ERR, "quor: registry lock not released (%s): this process takes it no more", std::strerror(err));
  }
  return Fail(err);
}

int QUORSemRetired(void) { return TheSems().Retired() ? 1 : 0; }

int QUORSemClose(int sem) { return sem < 0 ? Fail(EINVAL) : 0; }

// ----------------------------------------------------- formatted strings

char* QUORStrGet(const char* format, ...) {
  if (format == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  va_list ap;
  va_start(ap, format);
  char* text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return text;
}

void QUORStrPut(char* text) { std::free(text); }

// ----------------------------------------------------------- test access

int QUORTEST_SetFail(const char* faults) { return TheFaults().Set(faults); }

long QUORTEST_CallCount(const char* operation) { return TheFaults().Count(operation); }

}  // extern "C"
