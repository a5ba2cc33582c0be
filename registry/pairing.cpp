// The pairing rules.
#include "registry/pairing.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "registry/registry.h"

namespace VORN_QEL {
namespace registry {
namespace {

std::string Text(const char* text) { return text == nullptr ? std::string() : text; }

bool Equals(const char* value, const std::string& text) { return value != nullptr && text == value; }

// The entry of client `id`, made when missing.
ClientTables::Entry& EntryOf(ClientTables& tables, std::string_view id) {
  if (tables.last == nullptr || tables.last_id != id) {
    tables.last_id.assign(id);
    tables.last = &tables.clients[tables.last_id];
  }
  return *tables.last;
}

// Names the client `id`, also over a name it had.
void Name(ClientTables& tables, std::string_view id, std::string name) {
  ClientTables::Entry& entry = EntryOf(tables, id);
  entry.named = true;
  entry.name = std::move(name);
}

}  // namespace

Layout LayoutOf(const char* layout_client_id) {
  const bool older = layout_client_id != nullptr && std::strcmp(layout_client_id, kMultiSourceMarker) != 0;
  return older ? Layout::kOlder : Layout::kMultiSource;
}

const char* PairedClientOf(const char* running_id) {
  return running_id == nullptr || *running_id == '\0' ? nullptr : running_id;
}

bool ReleasedWith(const char* running_id, const char* complete_id, const std::string& id) {
  if (Equals(running_id, id)) return true;
  return running_id != nullptr && *running_id == '\0' && Equals(complete_id, id);
}

void AddShareSection(ClientTables& tables, const char* section, const char* running_id) {
  const char* client = PairedClientOf(running_id);
  if (client == nullptr) return;
  std::string& joined = EntryOf(tables, client).shares;
  const char* name = section + kSharePrefixLen;
  const size_t needed = joined.size() + (joined.empty() ? 0 : 1) + std::strlen(name);
  // A client has a few shares: growing by a quarter instead of doubling
  // keeps the texts close to their size and still copies each byte only a
  // few times for a client with many. (reserve() on the text itself would
  // double it: the grown text is made anew.)
  if (needed > joined.capacity()) {
    std::string grown;
    grown.reserve(std::max(needed, joined.capacity() + joined.capacity() / 4));
    grown = joined;
    joined.swap(grown);
  }
  if (!joined.empty()) joined += ',';
  joined += name;
}

void AddClientSection(ClientTables& tables, const char* section, const char* server_name) {
  if (server_name != nullptr) Name(tables, section + kClientPrefixLen, server_name);
}

void AddStatusClient(ClientTables& tables, const char* id, const char* name) {
  Name(tables, Text(id), Text(name));
}

const std::string* SharesOf(const ClientTables& tables, const std::string& id) {
  const auto it = tables.clients.find(id);
  return it == tables.clients.end() || it->second.shares.empty() ? nullptr : &it->second.shares;
}

std::optional<PairedClient> FindClient(const ClientTables& tables, const std::string& id) {
  const auto it = tables.clients.find(id);
  if (it == tables.clients.end() || it->second.shares.empty()) return std::nullopt;
  const ClientTables::Entry& entry = it->second;
  return PairedClient{id, entry.named, entry.named ? entry.name : std::string(), entry.shares};
}

std::vector<PairedClient> PairedClients(const ClientTables& tables) {
  std::vector<PairedClient> clients;
  for (const auto& [id, entry] : tables.clients) {
    if (std::optional<PairedClient> client = FindClient(tables, id)) clients.push_back(std::move(*client));
  }
  return clients;
}

std::vector<PairedClient> NamedClients(ClientTables&& tables) {
  tables.last = nullptr;  // the entries are taken apart below
  size_t count = 0;
  for (const auto& [id, entry] : tables.clients) count += entry.named && !entry.shares.empty() ? 1 : 0;
  std::vector<PairedClient> clients;
  clients.reserve(count);
  while (!tables.clients.empty()) {
    auto node = tables.clients.extract(tables.clients.begin());
    ClientTables::Entry& entry = node.mapped();
    if (!entry.named || entry.shares.empty()) continue;
    clients.push_back({std::move(node.key()), true, std::move(entry.name), std::move(entry.shares)});
  }
  return clients;
}

}  // namespace registry
}  // namespace VORN_QEL
