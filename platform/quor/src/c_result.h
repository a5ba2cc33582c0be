// How the core library's C functions answer a failure.
#pragma once

#include <cerrno>

namespace vorn::quor {

// ------------------------------------------------------- error results

// The one way a call reports failure: errno set, -1 answered.
inline int Fail(int err) {
  errno = err;
  return -1;
}

// An errno-style code of the section-file layer as a C result.
inline int Result(int err, int success) { return err == 0 ? success : Fail(err); }

}  // namespace vorn::quor
