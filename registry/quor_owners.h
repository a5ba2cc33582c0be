// Owners of what the core system library (libquor) hands out, as the module
// uses them: its hash and list buffers, formatted texts and registry lock
// handles, each released on every path.
//
// Declare a HashBuffer before the ListBuffer of the same scope: owners are
// destroyed in reverse order, so the list buffer is released first.
#pragma once

#include <quor/quor.h>

namespace VORN_QEL {

class HashBuffer {
 public:
  HashBuffer() = default;
  ~HashBuffer() { Reset(); }
  HashBuffer(const HashBuffer&) = delete;
  HashBuffer& operator=(const HashBuffer&) = delete;

  // QUORSzHashAlloc(size); false when it answered null.
  bool Alloc(int size) {
    Reset();
    h_ = QUORSzHashAlloc(size);
    return h_ != nullptr;
  }
  void Reset() {
    if (h_ != nullptr) QUORSzHashFree(h_);
    h_ = nullptr;
  }
  QUOR_HASH* get() const { return h_; }
  QUOR_HASH** address() { return &h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  QUOR_HASH* h_ = nullptr;
};

class ListBuffer {
 public:
  ListBuffer() = default;
  ~ListBuffer() { Reset(); }
  ListBuffer(const ListBuffer&) = delete;
  ListBuffer& operator=(const ListBuffer&) = delete;

  bool Alloc(int size) {
    Reset();
    l_ = QUORSzListAlloc(size);
    return l_ != nullptr;
  }
  void Reset() {
    if (l_ != nullptr) QUORSzListFree(l_);
    l_ = nullptr;
  }
  QUOR_LIST* get() const { return l_; }
  QUOR_LIST** address() { return &l_; }
  explicit operator bool() const { return l_ != nullptr; }

  // Read through the list's documented layout.
  int Count() const { return l_ == nullptr ? 0 : l_->nItem; }
  const char* Item(int i) const { return l_->szItem[i]; }

 private:
  QUOR_LIST* l_ = nullptr;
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
