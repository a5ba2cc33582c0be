// One reading of the registry's sections: the scan of "get" and "list", and
// of each client that "delete" releases.
#pragma once

#include "frame/errors.h"
#include "registry/access.h"
#include "registry/quor_owners.h"
#include "registry/pairing.h"

namespace VORN_QEL {
namespace registry {

// Owns the reading's hash buffer and list buffer and releases them, the list
// buffer first, when Release() is called or when it goes out of scope, on
// every path. Takes no registry lock. Each step takes the Site of the
// method's line that calls it: its failures are logged there at LOG_ERR
// ("SRC:LINE ..."), and its privileged sections enter and leave there.
class SectionScan {
 public:
  // `registry` must outlive the scan.
  explicit SectionScan(const RegistryAccess& registry) : registry_(registry) {}
  ~SectionScan() { Release(); }
  SectionScan(const SectionScan&) = delete;
  SectionScan& operator=(const SectionScan&) = delete;

  // Allocates the hash buffer, then the list buffer, and enumerates the
  // registry's sections into the list (in a privileged section). 0; 403 when
  // a buffer cannot be allocated; 705 when the enumeration fails.
  [[nodiscard]] ErrorCode Enumerate(Site site);

  // The enumerated section names, in file order (needs Enumerate()).
  int Count() const { return list_.Count(); }
  const char* Name(int i) const { return list_.Item(i); }

  // Empties the hash buffer and reads `section` into it. 0, or 709 when the
  // read fails. Needs Enumerate().
  [[nodiscard]] ErrorCode Read(const char* section, Rights rights, Site site);
  // The value of `key` in the section read last, or null.
  const char* Value(const char* key) const { return QUORSzHashGetValue(hash_.get(), key); }

  // The section pass of the readers, over the enumerated names in their
  // order: every share section and every client section is read (each in a
  // privileged section) and added to `tables` by the pairing rules; other
  // sections are passed over. 0, or 709 when a section cannot be read: the
  // pass stops there and `tables` holds what was read before.
  [[nodiscard]] ErrorCode ReadPairings(ClientTables& tables, Site site);

  // Releases the list buffer, then the hash buffer (idempotent).
  void Release() {
    list_.Reset();
    hash_.Reset();
  }

 private:
  const RegistryAccess& registry_;
  HashBuffer hash_;
  ListBuffer list_;
};

}  // namespace registry
}  // namespace VORN_QEL
