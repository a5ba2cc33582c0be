/*
 * Has GnuTLS parse a priority string only to learn whether it is accepted, keeping nothing.
 */
#include "tls.h"

#include <gnutls/gnutls.h>

namespace vornserve {

bool CheckTlsPriorities(const std::string& priorities, std::string* error) {
  gnutls_priority_t parsed = nullptr;
  const char* stop = nullptr;
  int rc = gnutls_priority_init(&parsed, priorities.c_str(), &stop);
  if (rc != GNUTLS_E_SUCCESS) {
    *error = "GnuTLS does not accept the priority string";
    // GnuTLS leaves stop where parsing failed, so the rest is quoted; otherwise its text for rc
    // serves.
    if (rc == GNUTLS_E_INVALID_REQUEST && stop != nullptr && *stop != '\0') {
      *error += " at \"" + std::string(stop) + "\"";
    } else {
      *error += std::string(": ") + gnutls_strerror(rc);
    }
    return false;
  }
  gnutls_priority_deinit(parsed);
  return true;
}

}  // namespace vornserve
