// What the two record readers ("get" and "list") share: the registry scan
// and the building of one client record, so that they cannot drift apart.
// Internal to the module.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

#include "registry/core.h"
#include "shaping/attr_writer.h"

namespace VORN_QEL {

// What the section pass learns, keyed by client identifier (compared byte
// for byte, as unsigned bytes: std::string's ordering).
struct ClientTables {
  // The names of the client's shared folders, in enumeration order, joined
  // with ",". An empty text means no shared folder.
  std::map<std::string, std::string> shares;
  // The client's name ("ServerName" of its client section).
  std::map<std::string, std::string> names;
};

// One reading of the registry file, for one reader call. It owns the call's
// hash buffer and list buffer and releases them, the list buffer first,
// when Release() is called or when it goes out of scope, on every path.
// Each registry access runs in a privileged section of its own; no registry
// lock is taken, so a writer may change the file between two accesses.
// Failures are logged at LOG_ERR with the line prefix "SRC:LINE ", SRC
// being the caller's source name.
class RegistryScan {
 public:
  // `src` ("get", "list") must outlive the scan.
  explicit RegistryScan(const char* src) : src_(src) {}
  RegistryScan(const RegistryScan&) = delete;
  RegistryScan& operator=(const RegistryScan&) = delete;

  // Allocates the hash buffer, then the list buffer, and enumerates the
  // registry's sections into the list. 0; 403 when a buffer cannot be
  // allocated; 705 when the enumeration fails.
  [[nodiscard]] int Enumerate();

  // The section pass over the enumerated names, in their order: every share
  // section adds its share name to the text of the client that its
  // "RunningID" names (an empty or missing one names no client); every
  // client section that holds "ServerName" sets that client's name, also
  // over an entry already in `tables`. Other sections are passed over.
  // 0, or 709 when a section cannot be read: the pass stops there and
  // `tables` holds what was read before. Needs a successful Enumerate().
  [[nodiscard]] int ReadSections(ClientTables& tables);

  // Releases the list buffer, then the hash buffer (idempotent).
  void Release() {
    list_.Reset();
    hash_.Reset();
  }
  ~RegistryScan() { Release(); }

 private:
  // Reads one section into the emptied hash buffer. 0, or 709 (logged).
  int ReadSection(const char* section);

  const char* src_;
  HashBuffer hash_;
  ListBuffer list_;
};

// The text of the shared folders of `id`, or null when it has none (no
// entry, or an empty text): such an identifier gets no record.
const std::string* SharesOf(const ClientTables& tables, const std::string& id);

// The client record of `id`: "id", "name" and, when `writer` holds
// "sync_shares", "additional" {"sync_shares": the names in `shares`, split
// at every ","}.
Json::Value ClientRecord(const std::string& id, const std::string& name, const std::string& shares,
                         const AttrWriter& writer);

}  // namespace VORN_QEL
