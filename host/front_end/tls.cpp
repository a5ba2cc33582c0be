/*
 * Supplies the certificate and key that TLS handshakes present, and checks priority strings.
 * SetTlsCertificate tests and parses a pair, stores it in `kept` and then points `current` at it.
 * Retrieve, which GnuTLS calls through TlsCertificateCallback, reads that pointer without a lock;
 * this works because a stored pair is neither changed nor removed before the process ends.
 */
#include "front_end/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace vorn::serve {
namespace {

constexpr unsigned kMaxChain = 16;

// There is no destructor, so a move copies the key handle and leaves both objects holding it. Free
// must be called on just one of them.
struct Certificate {
  std::vector<gnutls_pcert_st> chain;
  gnutls_privkey_t key = nullptr;
};

void Free(Certificate* parsed);

// Every certificate ever set stays until the process ends: a handshake that
// took one may still be using it when the next is set. A reload adds a few
// KiB.
struct Kept {
  ~Kept() {
    for (Certificate& c : all) Free(&c);
  }
  // A list, because push_back leaves existing elements in place and `current` points at one.
  std::list<Certificate> all;
};
std::mutex set_mu;
Kept kept;  // guarded by set_mu
std::atomic<const Certificate*> current{nullptr};

// Borrows the text without copying it, so the string must outlive the datum. The cast is for
// GnuTLS's non-const field; the data is only read.
gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

std::string TlsError(const std::string& what, int rc) { return what + ": " + gnutls_strerror(rc); }

// Whether the key belongs to the chain's first certificate, as GnuTLS
// judges when it takes them as credentials.
bool KeyMatches(const std::string& cert_text, const std::string& key_text, std::string* error) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
    *error = "out of memory";
    return false;
  }
  gnutls_datum_t cert = Datum(cert_text), key = Datum(key_text);
  int rc = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // The credentials serve only as a test, so they are freed whatever the verdict.
  gnutls_certificate_free_credentials(credentials);
  if (rc < 0) *error = TlsError("the TLS certificate and key cannot be used", rc);
  return rc >= 0;
}

bool Parse(const std::string& cert_text, const std::string& key_text, Certificate* parsed, std::string* error) {
  parsed->chain.resize(kMaxChain);
  // Goes in as the room in `chain` and comes back as the number imported. The resize after the
  // call cuts the chain to that, so that Free touches only filled entries.
  unsigned count = kMaxChain;
  gnutls_datum_t cert = Datum(cert_text), key = Datum(key_text);
  int rc = gnutls_pcert_list_import_x509_raw(parsed->chain.data(), &count, &cert, GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) {
    // Nothing was imported, so Free must find no entries to release.
    parsed->chain.clear();
    *error = TlsError("the TLS certificate cannot be read", rc);
    return false;
  }
  parsed->chain.resize(count);
  // If either step fails, the chain stays filled and the caller's Free releases it along with any
  // key handle.
  if ((rc = gnutls_privkey_init(&parsed->key)) < 0 ||
      (rc = gnutls_privkey_import_x509_raw(parsed->key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
    *error = TlsError("the TLS key cannot be read", rc);
    return false;
  }
  return true;
}

void Free(Certificate* parsed) {
  for (gnutls_pcert_st& c : parsed->chain) gnutls_pcert_deinit(&c);
  if (parsed->key != nullptr) gnutls_privkey_deinit(parsed->key);
}

int Retrieve(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
             gnutls_pcert_st** chain, unsigned int* length, gnutls_privkey_t* key) {
  const Certificate* in_use = current.load();
  // A negative result makes the handshake fail, as happens before the first certificate is set.
  if (in_use == nullptr) return -1;
  *chain = const_cast<gnutls_pcert_st*>(in_use->chain.data());
  *length = static_cast<unsigned>(in_use->chain.size());
  *key = in_use->key;
  return 0;
}

}  // namespace

bool SetTlsCertificate(const std::string& cert, const std::string& key, std::string* error) {
  Certificate parsed;
  if (!KeyMatches(cert, key, error) || !Parse(cert, key, &parsed, error)) {
    Free(&parsed);
    return false;
  }
  std::lock_guard<std::mutex> lock(set_mu);
  kept.all.push_back(std::move(parsed));
  // Published only once the pair is fully stored, so a handshake sees either the old pair or the
  // new one.
  current = &kept.all.back();
  return true;
}

void* TlsCertificateCallback() {
  // Going through the typed pointer lets the compiler check Retrieve's signature before the cast
  // hides it.
  gnutls_certificate_retrieve_function2* callback = &Retrieve;
  return reinterpret_cast<void*>(callback);
}


bool CheckTlsPriorities(const std::string& priorities, std::string* error) {
  gnutls_priority_t parsed = nullptr;
  const char* stop = nullptr;
  int rc = gnutls_priority_init(&parsed, priorities.c_str(), &stop);
  if (rc != GNUTLS_E_SUCCESS) {
    *error = "GnuTLS does not accept the priority string";
    // `stop` points into `priorities`; when it is null or at the end there is nothing to quote,
    // and GnuTLS's own text is used.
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

}  // namespace vorn::serve
