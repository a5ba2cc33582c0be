// The certificate and key that the front end's TLS handshakes present,
// replaceable while the server runs: each new handshake takes the one set
// last, connections already made keep theirs.
#pragma once

#include <string>

#include "serve_files.h"

namespace vornserve {

// Parses `tls` (a PEM chain, at most 16 certificates, and its unencrypted
// PEM key) and, when the key belongs to the first certificate, makes it the
// one that new handshakes present. False with *error, and the certificate
// in use unchanged, otherwise.
[[nodiscard]] bool SetTlsCertificate(const TlsMaterial& tls, std::string* error);

// The callback that libmicrohttpd's MHD_OPTION_HTTPS_CERT_CALLBACK takes
// (a gnutls_certificate_retrieve_function2), as an opaque pointer.
void* TlsCertificateCallback();

}  // namespace vornserve
