// The core library's C interface: each exported function over the buffers,
// the section-file code, the semaphore and the fault switch.
#include "quor/quor.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "c_result.h"
#include "crash_point.h"
#include "faults.h"
#include "hash_buffer.h"
#include "list_buffer.h"
#include "rewrite.h"
#include "section_file.h"
#include "semaphore.h"
#include "shared_parse.h"
#include "writer_lock.h"

using namespace vorn::quor;

namespace {

// Runs body with no exception out.
template <typename Body>
int Guarded(Body body) {
  // An exception must not unwind into a C caller, so each one becomes an errno failure here. The
  // body's own result, errors included, passes through unchanged.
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
  // The switch is asked before body checks its arguments, so an injected fault gives EIO even for
  // a call that would be refused with EINVAL, and nothing has been touched by then.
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
  // Zero passes: both buffers can start with no room and grow later.
  if (size < 0) {
    errno = EINVAL;
    return true;
  }
  return false;
}

// Caps what a caller's size can reserve up front: a size of 1000000 starts a list at 65536 items,
// and ListReserve grows it from there.
constexpr int kMaxStartCapacity = 1 << 16;

// The hash and list buffers that the process holds, and whether a reader's
// scan (an enumeration of a file's sections outside the registry lock) was
// made since the last time they all went. A reader holds its buffers from
// before its first read to after its last one, so when the last goes after
// such a scan, outside the lock, no reader is between its calls and a large
// shared parse is let go. The scans of a "delete", under the lock, keep it
// for the next identifier's scan and for the edits kept to the unlock; so
// does a read of one section alone (a "delete"'s test of the layout).
std::atomic<long> g_live_buffers{0};
std::atomic<bool> g_scanned{false};

void BufferMade() { g_live_buffers.fetch_add(1, std::memory_order_relaxed); }
void BufferGone() {
  if (g_live_buffers.fetch_sub(1, std::memory_order_acq_rel) == 1 && !HoldingWriterLocks() &&
      g_scanned.exchange(false))
    RestShared();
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
  BufferMade();
  return h;
}

// The text belongs to the buffer. It survives the adding of other keys, but not a new value for
// this key, an emptying or the free. A missing key and a null argument both give null, and errno
// is not set for either.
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

// A null buffer counts as an empty one.
int QUORSzHashCount(const QUOR_HASH* h) { return h == nullptr ? 0 : static_cast<int>(h->count); }

// Walks the pairs in the order their keys were first set. Either out pointer may be null if the
// caller does not want it; on a bad index those given are set to null, so no stale text is left in
// them.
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

void QUORSzHashFree(QUOR_HASH* h) {
  if (h == nullptr) return;
  delete h;
  BufferGone();
}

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
  BufferMade();
  return l;
}

int QUORSzListPush(QUOR_LIST** pl, const char* text) {
  if (pl == nullptr || *pl == nullptr || text == nullptr) return Fail(EINVAL);
  char* copy = strdup(text);
  if (copy == nullptr) return Fail(ENOMEM);
  // The cast comes before the addition, so a full nItem of INT32_MAX does not overflow but is
  // refused by ListReserve. On failure the copy has no owner yet and is freed here. On success the
  // list may have moved, so it is reached through *pl again below.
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
  BufferGone();
}

// --------------------------------------------------------- section files

int QUORFileEnumSection(const char* path, QUOR_LIST** pl) {
  return IntCall(kFileEnumSection, [&] {
    if (path == nullptr || pl == nullptr || *pl == nullptr) return Fail(EINVAL);
    HoldWriterLockOf(path);
    std::shared_ptr<const SectionFile> loaded;
    if (int e = LoadShared(path, &loaded, Freshness::kScanStart)) return Fail(e);
    // The thread's own edits kept under the registry lock are read too.
    const SectionFile* view = DeferredView(path, loaded);
    const SectionFile& file = view != nullptr ? *view : *loaded;
    if (!ListReplaceByNames(pl, file)) return Fail(ENOMEM);
    if (!HoldingWriterLocks()) g_scanned.store(true, std::memory_order_relaxed);
    return static_cast<int>(file.SectionCount());
  });
}

int QUORFileGetSection(const char* path, const char* section, QUOR_HASH** ph) {
  return IntCall(kFileGetSection, [&] {
    if (path == nullptr || section == nullptr || ph == nullptr || *ph == nullptr) return Fail(EINVAL);
    HoldWriterLockOf(path);
    std::shared_ptr<const SectionFile> loaded;
    // A scan's reads of one section each, after its enumeration read the
    // file as it is now: the watches' queue is read at most once per tick.
    if (int e = LoadShared(path, &loaded, Freshness::kInScan)) return Fail(e);
    const SectionFile* view = DeferredView(path, loaded);
    const SectionFile* file = view != nullptr ? view : loaded.get();
    // Where this thread found its last section: callers mostly read the
    // sections in file order. Only a hint; Find checks the name there.
    thread_local const SectionFile* last_file = nullptr;
    thread_local size_t last_index = 0;
    long i = last_file == file ? file->Find(section, last_index + 1) : file->Find(section);
    last_file = file;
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
    std::vector<std::pair<std::string, std::vector<Pair>>> adds;
    for (int n = 0; n < count; ++n) {
      if (sections[n] == nullptr || hashes[n] == nullptr) return Fail(EINVAL);
      adds.emplace_back(sections[n], HashPairs(hashes[n]));
    }
    int e = Rewrite(path, Missing::kCreate, [&](SectionFile* file, bool) {
      for (const auto& [section, pairs] : adds) {
        long i = file->Find(section);
        size_t at = i >= 0 ? static_cast<size_t>(i) : file->Append(section);
        for (const Pair& p : pairs) file->Set(at, p.key, p.value);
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
    std::vector<Pair> pairs = HashPairs(h);
    int e = Rewrite(path, Missing::kFail, [&](SectionFile* file, bool) {
      long i = file->Find(section);
      if (i < 0) return ENOENT;
      size_t at = static_cast<size_t>(i);
      for (const Pair& old : file->Pairs(at))
        if (HashFind(h, old.key) == kNoSlot) file->Remove(at, old.key);
      for (const Pair& p : pairs) file->Set(at, p.key, p.value);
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
    // Kept until the end of the registry lock's hold when the thread holds
    // it: the edit owns its texts.
    int e = DeferredRewrite(
        path, [section = std::string(section), key = std::string(key), value = std::string(value)](
                  SectionFile* file, bool) {
          long i = file->Find(section);
          if (i < 0) return ENOENT;
          file->Set(static_cast<size_t>(i), key, value);
          return 0;
        });
    return Result(e, 0);
  });
}

// ------------------------------------------------------------- semaphore

namespace {
std::atomic<unsigned> sem_failures{0};  // QUORSemFailures()

// `result` of a QUORSemOpen or QUORSemLock, counted when it failed.
int CountSemResult(int result) {
  if (result < 0) sem_failures.fetch_add(1, std::memory_order_relaxed);
  return result;
}
}  // namespace

unsigned QUORSemFailures(void) { return sem_failures.load(std::memory_order_relaxed); }

int QUORSemOpen(key_t key) {
  return CountSemResult(IntCall(kSemOpen, [&] {
    const int sem = SemOpen(key);
    if (sem >= 0) TheSems().Opened(sem, key);
    return sem;
  }));
}

int QUORSemLock(int sem) {
  if (TheFaults().Hit(kSemLock)) return CountSemResult(Fail(EIO));
  if (sem < 0) return CountSemResult(Fail(EINVAL));
  if (TheSems().Retired()) {
    syslog(LOG_ERR, "quor: registry lock refused: an unlock of this process failed, so it may hold the lock");
    return CountSemResult(Fail(EDEADLK));
  }
  // While the thread holds the lock, the files it reads and writes keep
  // their writers' lock too (HoldWriterLocks): were the set removed,
  // a writer that takes the new one still waits until this thread is done.
  const int result = Guarded([&] { return SemTake(sem); });
  if (result == 0) {
    HoldWriterLocks();
    ForgetQueueProof();
  }
  return CountSemResult(result);
}

int QUORSemUnlock(int sem) {
  if (sem < 0) return Fail(EINVAL);
  // The edits kept under the lock are written before it is let go.
  const int written = ReleaseWriterLocks();
  const int result = TheFaults().Hit(kSemUnlock) ? Fail(EIO) : Guarded([&] { return SemGive(sem); });
  if (result == 0) {
    CrashPoint(Step::kUnlock);
    return written == 0 ? 0 : Fail(written);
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

int QUORSemClose(int sem) {
  if (sem < 0) return Fail(EINVAL);
  // A holder that closes before it unlocks has its kept edits written now.
  const int written = FlushDeferred();
  return written == 0 ? 0 : Fail(written);
}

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
  // The text pointer is not to be relied on after a failure, so it is neither freed nor returned.
  if (n < 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return text;
}

// Takes back a text of QUORStrGet, which vasprintf allocated with malloc; null is allowed.
void QUORStrPut(char* text) { std::free(text); }

// ----------------------------------------------------------- test access

int QUORTEST_SetFail(const char* faults) { return TheFaults().Set(faults); }

long QUORTEST_CallCount(const char* operation) { return TheFaults().Count(operation); }
long QUORTEST_FileReads(void) { return TEST_FileReads(); }

}  // extern "C"
