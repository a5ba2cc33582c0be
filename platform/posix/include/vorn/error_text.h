// A failed system call as a text for a message.
#pragma once

#include <cstring>
#include <string>

namespace vorn {

// "WHAT: " and the text of errno value `err`.
inline std::string ErrorText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace vorn
