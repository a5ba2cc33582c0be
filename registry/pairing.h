// The pairing rules: what the registry's sections say about layouts, shared
// folders, clients and their names. Plain functions over section data (the
// values of a section's keys, null for a missing key), with no file access:
// "get", "list", "delete" and qel-registry all decide through them.
#pragma once

#include <map>
#include <optional>
#include <string>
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

// What the sections say about the clients, keyed by client identifier
// (compared as unsigned bytes: std::string's ordering).
struct ClientTables {
  struct Entry {
    // The names of the client's shared folders, in the order the sections
    // were added, joined with ",". An empty text means no shared folder (so
    // a share with the empty name alone makes no client).
    std::string shares;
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

// A share section (`section` with its "SHARE_" prefix): its share name joins
// the text of the client that `running_id` pairs it with, if any.
void AddShareSection(ClientTables& tables, const char* section, const char* running_id);
// A client section (`section` with its "CLIENTID_" prefix): a "ServerName"
// names the client, also over a name already there; null leaves it.
void AddClientSection(ClientTables& tables, const char* section, const char* server_name);
// The service status's client (null texts read as ""): named like a client
// section; the status is added before the sections, so a client section's
// "ServerName" replaces it.
void AddStatusClient(ClientTables& tables, const char* id, const char* name);

// The text of the shared folders of `id`, or null when it has none.
const std::string* SharesOf(const ClientTables& tables, const std::string& id);

// One paired client: a client with at least one shared folder.
struct PairedClient {
  std::string id;
  bool named = false;  // a name was added for it
  std::string name;    // "" when not named
  std::string shares;  // joined with ",", not empty
};

// The client `id` as "get" answers it: nothing when it has no shared folder.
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
