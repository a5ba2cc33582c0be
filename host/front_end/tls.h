// The TLS of vorn-webapi serve (GnuTLS, the TLS library under
// libmicrohttpd): its profile, which protocol versions, key exchanges and
// ciphers the HTTPS front end offers, as a GnuTLS priority string; and the
// certificate its handshakes present, replaceable while the server runs
// (each new handshake takes the one set last, connections already made
// keep theirs).
#pragma once

#include <string>

namespace vorn::serve {

// TLS 1.2 and 1.3 only; TLS 1.2 suites with an ephemeral (EC)DHE key
// exchange, so that every suite is forward secret, and AEAD ciphers only
// (AES-GCM, ChaCha20-Poly1305): no CBC, RC4, 3DES, static RSA key exchange,
// no SSL 3.0, TLS 1.0 or 1.1. Groups, signatures and the rest keep GnuTLS's
// NORMAL choice.
inline constexpr char kDefaultTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:"
    "-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA";

// True when GnuTLS accepts `priorities` (a string that leaves no protocol
// or no cipher it refuses too); otherwise false with *error quoting the
// part GnuTLS stopped at, or its reason.
[[nodiscard]] bool CheckTlsPriorities(const std::string& priorities, std::string* error);

// Parses `cert` (a PEM chain, at most 16 certificates) and `key` (its
// unencrypted PEM key) and, when the key belongs to the first certificate,
// makes them the ones that new handshakes present. False with *error, and
// the certificate in use unchanged, otherwise.
[[nodiscard]] bool SetTlsCertificate(const std::string& cert, const std::string& key, std::string* error);

// The callback that libmicrohttpd's MHD_OPTION_HTTPS_CERT_CALLBACK takes
// (a gnutls_certificate_retrieve_function2), as an opaque pointer.
void* TlsCertificateCallback();

}  // namespace vorn::serve
