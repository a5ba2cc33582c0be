// The pairing rules: what the registry's sections say about layouts, shared
// folders, clients and their names. Plain functions over section data (the
// values of a section's keys, null for a missing key), with no file access:
// "get", "list", "delete" and qel-registry all decide through them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VORN_QEL {
namespace registry {

enum class Layout {
  kOlder,        // "clientID" of "PairedClientInfo" names the one paired client
  kMultiSource,  // "clientID" is the marker, or missing
};

// The layout that the "clientID" of "PairedClientInfo" tells (null: the key,
// or the section, is missing). The marker is compared byte for byte.
Layout LayoutOf(const char* layout_client_id);

// The client that a share section's "RunningID" pairs the share with: the
// value itself, or null when the key is missing or empty (a free share).
const char* PairedClientOf(const char* running_id);

// Whether a delete of the client `id` releases a share section with these
// values: its "RunningID" is `id`, or its "RunningID" is empty and its
// "CompleteID" is `id` (a release that ended between its two writes, which
// the next delete of that client finishes). Exact, case-sensitive
// comparisons; a missing key matches nothing.
bool ReleasedWith(const char* running_id, const char* complete_id, const std::string& id);

// Whether an identifier of a request names nothing in the registry: the
// empty text, and a text that holds a NUL (no section name or value of the
// registry can hold one, and cut at it the text would name another). "get"
// answers no record for it and "delete" skips it.
bool NamesNothing(std::string_view id);

// The names of one client's shared folders, each kept whole, in the order
// their sections were added. Stored one after another, each followed by a
// NUL: a section name is a C text and holds none, so every other byte (a ","
// included) stays inside its name.
class ShareNames {
 public:
  // A C text: it cannot hold the NUL that ends it.
  void Add(const char* name);
  // Whether the client has a shared folder: a name that is not empty. Only
  // shares with the empty name make no client (they are still listed when
  // the client has another).
  bool Any() const { return named_; }
  // Calls visit(std::string_view) for each name, in order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    const std::string_view packed(packed_);
    for (size_t at = 0; at < packed.size();) {
      const size_t end = packed.find('\0', at);
      visit(packed.substr(at, end - at));
      at = end + 1;
    }
  }
  std::vector<std::string> Names() const;

 private:
  std::string packed_;
  bool named_ = false;
};

// What the sections say about the clients, keyed by client identifier
// (compared as unsigned bytes: std::string's ordering).
struct ClientTables {
  struct Entry {
    ShareNames shares;
    bool named = false;  // a name was added for the client
    std::string name;
  };
  // One entry per client that a section or the status mentions.
  std::map<std::string, Entry> clients;

  // The entry that the last section went to, and its identifier: a
  // client's sections mostly follow one another, so the next section mostly
  // goes there too and needs no search. Entries of a map stay where they
  // are; the tables are not copied, so that this never points elsewhere.
  Entry* last = nullptr;
  std::string last_id;

  ClientTables() = default;
  ClientTables(const ClientTables&) = delete;
  ClientTables& operator=(const ClientTables&) = delete;
  ClientTables(ClientTables&&) = default;
  ClientTables& operator=(ClientTables&&) = default;
};

// Adding what one section (or the status) says to the tables, in memory:
// the file is not touched (RegistryAccess::AddClientSection is the write).
//
// A share section (`section` with its "SHARE_" prefix): its share name joins
// the names of the client that `running_id` pairs it with, if any.
void AddShareSectionToTables(ClientTables& tables, const char* section, const char* running_id);
// A client section (`section` with its "CLIENTID_" prefix): a "ServerName"
// names the client, also over a name already there; null leaves it.
void AddClientSectionToTables(ClientTables& tables, const char* section, const char* server_name);
// The service status's client (null texts read as ""): named like a client
// section; the status is added before the sections, so a client section's
// "ServerName" replaces it.
void AddStatusClient(ClientTables& tables, const char* id, const char* name);

// The shared folders of `id`, or null when it has none (ShareNames::Any).
const ShareNames* SharesOf(const ClientTables& tables, const std::string& id);

// One paired client: a client with at least one shared folder.
struct PairedClient {
  std::string id;
  bool named = false;  // a name was added for it
  std::string name;    // "" when not named
  ShareNames shares;   // Any()
};

// The client `id` as "get" answers it: nothing when it has no shared folder
// (and for an identifier that NamesNothing).
std::optional<PairedClient> FindClient(const ClientTables& tables, const std::string& id);
// Every paired client, named or not, in identifier order.
std::vector<PairedClient> PairedClients(const ClientTables& tables);
// The paired clients that have a name, in identifier order: what "list"
// answers. Takes the tables apart as it goes (each entry is moved into its
// client and its node freed), so that the tables and the clients are never
// held whole at the same time; `tables` is left empty.
std::vector<PairedClient> NamedClients(ClientTables&& tables);

}  // namespace registry
}  // namespace VORN_QEL
