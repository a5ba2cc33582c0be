// Owners of what the core system library (libquor) hands out, as the module
// uses them: its hash and list buffers, formatted texts and registry lock
// handles, each released on every path.
//
// Declare a HashBuffer before the ListBuffer of the same scope: owners are
// destroyed in reverse order, so the list buffer is released first.
#pragma once

#include <quor/quor.h>

namespace VORN_QEL {

// A buffer of the core library: made by Alloc, released with its own free
// on every path.
template <typename T, T* (*kAlloc)(int), void (*kFree)(T*)>
class QuorBuffer {
 public:
  QuorBuffer() = default;
  ~QuorBuffer() { Reset(); }
  QuorBuffer(const QuorBuffer&) = delete;
  QuorBuffer& operator=(const QuorBuffer&) = delete;

  // The library's alloc of `size`; false when it answered null.
  bool Alloc(int size) {
    Reset();
    p_ = kAlloc(size);
    return p_ != nullptr;
  }
  void Reset() {
    if (p_ != nullptr) kFree(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T** address() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using HashBuffer = QuorBuffer<QUOR_HASH, QUORSzHashAlloc, QUORSzHashFree>;

class ListBuffer : public QuorBuffer<QUOR_LIST, QUORSzListAlloc, QUORSzListFree> {
 public:
  // Read through the list's documented layout.
  int Count() const { return get() == nullptr ? 0 : get()->nItem; }
  const char* Item(int i) const { return get()->szItem[i]; }
};

// A text from QUORStrGet, released with QUORStrPut (also when null).
class FormattedText {
 public:
  explicit FormattedText(char* text = nullptr) : text_(text) {}
  ~FormattedText() { QUORStrPut(text_); }
  FormattedText(const FormattedText&) = delete;
  FormattedText& operator=(const FormattedText&) = delete;
  void Set(char* text) {
    QUORStrPut(text_);
    text_ = text;
  }
  const char* get() const { return text_; }

 private:
  char* text_;
};

// A handle of the registry lock (the core library's semaphore). Open() may
// fail and leave the handle negative; the destructor always calls
// QUORSemClose, with the negative handle too (a no-op there). Lock() blocks
// until held and says whether it is: false when the semaphore operation
// failed (errno from the core library), and the caller must then not touch
// what the lock guards. Unlock() releases a lock that Lock() took and is
// otherwise a no-op, so a lock never taken is never given back. The
// destructor unlocks a held lock before it closes. One owner per scope;
// never lock twice.
class RegistryLock {
 public:
  RegistryLock() = default;
  ~RegistryLock() {
    Unlock();
    QUORSemClose(sem_);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  // QUORSemOpen(key); false when it answered a negative handle.
  [[nodiscard]] bool Open(key_t key) {
    sem_ = QUORSemOpen(key);
    return sem_ >= 0;
  }
  // QUORSemLock; true when the lock is held.
  [[nodiscard]] bool Lock() {
    held_ = QUORSemLock(sem_) >= 0;
    return held_;
  }
  void Unlock() {
    if (held_) QUORSemUnlock(sem_);
    held_ = false;
  }

 private:
  int sem_ = -1;
  bool held_ = false;
};

}  // namespace VORN_QEL
