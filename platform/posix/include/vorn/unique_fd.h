// vorn::UniqueFd: the one owner of a POSIX file descriptor.
//
// Move-only: exactly one UniqueFd closes a descriptor, on destruction or
// reset(). Not thread-safe by itself; a descriptor shared between threads
// needs the sharer's own lock. Header-only, for every part of the project
// that holds descriptors.
#pragma once

#include <unistd.h>

#include <utility>

namespace vorn {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (-1: owns nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; returns the descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and owns `fd` instead. A close that
  // fails still gives up the descriptor (Linux frees it either way).
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace vorn
