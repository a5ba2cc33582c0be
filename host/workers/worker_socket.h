// Frames on a worker socket of vorn-webapi serve: a 4-byte length (host
// order) and that many bytes.
//
// The front end sends a request as JSON text
//   {"api":A,"version":V,"method":M,"params":{NAME:VALUE,...}}
// and the worker answers with the answer's code in decimal (0 for success),
// a line end and the envelope text. A worker that ends after this answer
// puts kRetiringMark after the code, so that the pool replaces it instead of
// handing the next request to a worker that is going away. After start the worker sends one frame
// of its own: empty when it is ready, otherwise "!" and the reason it cannot
// serve (a module that does not load, a refused --user).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::serve {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// A reply may carry a long client list; anything beyond this is a broken peer.
constexpr uint32_t kMaxFrame = 64u << 20;

constexpr char kRetiringMark[] = " retiring";
// Put before kRetiringMark when the call could not open or take the registry
// lock (QUORSemFailures), so that the front end does not count it a release.
constexpr char kLockFailedMark[] = " lock_failed";

// Removes `mark` from the end of an answer frame's first line; whether it was there.
bool TakeMark(std::string* answer, std::string_view mark);
inline bool TakeRetiringMark(std::string* answer) { return TakeMark(answer, kRetiringMark); }

enum class Io {
  kOk,
  kClosed,   // the peer closed or reset the socket
  kTimeout,  // the deadline passed
  kError,    // any other failure, or a frame beyond kMaxFrame
};

// Each call blocks until it is done or the deadline passes; `fd` may be
// blocking or not. No state is kept between calls.
Io WaitFor(int fd, short events, Clock::time_point deadline);
Io WriteFrame(int fd, const std::string& text, Clock::time_point deadline);
Io ReadFrame(int fd, std::string* text, Clock::time_point deadline);

// Whether an idle peer has hung up or sent something it should not have:
// either way the socket can no longer carry a request. Does not block.
bool PeerGone(int fd);

}  // namespace vorn::serve
