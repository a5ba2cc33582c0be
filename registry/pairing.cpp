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

// The entry of `id` when it is a paired client (one with a shared folder).
const ClientTables::Entry* PairedEntry(const ClientTables& tables, const std::string& id) {
  if (NamesNothing(id)) return nullptr;
  const auto it = tables.clients.find(id);
  return it == tables.clients.end() || !it->second.shares.Any() ? nullptr : &it->second;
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

void ShareNames::Add(const char* name) {
  const size_t length = std::strlen(name);
  const size_t needed = packed_.size() + length + 1;
  // A client has a few shares: growing by a quarter instead of doubling
  // keeps the texts close to their size and still copies each byte only a
  // few times for a client with many. (reserve() on the text itself would
  // double it: the grown text is made anew.)
  if (needed > packed_.capacity()) {
    std::string grown;
    grown.reserve(std::max(needed, packed_.capacity() + packed_.capacity() / 4));
    grown = packed_;
    packed_.swap(grown);
  }
  packed_.append(name, length).push_back('\0');
  named_ = named_ || length > 0;
}

std::vector<std::string> ShareNames::Names() const {
  std::vector<std::string> names;
  ForEach([&names](std::string_view name) { names.emplace_back(name); });
  return names;
}

bool NamesNothing(std::string_view id) { return id.empty() || id.find('\0') != std::string_view::npos; }

void AddShareSectionToTables(ClientTables& tables, const char* section, const char* running_id) {
  const char* client = PairedClientOf(running_id);
  if (client == nullptr) return;
  EntryOf(tables, client).shares.Add(section + kSharePrefixLen);
}

void AddClientSectionToTables(ClientTables& tables, const char* section, const char* server_name) {
  if (server_name != nullptr) Name(tables, section + kClientPrefixLen, server_name);
}

void AddStatusClient(ClientTables& tables, const char* id, const char* name) {
  Name(tables, Text(id), Text(name));
}

const ShareNames* SharesOf(const ClientTables& tables, const std::string& id) {
  const ClientTables::Entry* entry = PairedEntry(tables, id);
  return entry == nullptr ? nullptr : &entry->shares;
}

std::optional<PairedClient> FindClient(const ClientTables& tables, const std::string& id) {
  const ClientTables::Entry* entry = PairedEntry(tables, id);
  if (entry == nullptr) return std::nullopt;
  return PairedClient{id, entry->named, entry->named ? entry->name : std::string(), entry->shares};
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
  for (const auto& [id, entry] : tables.clients) count += entry.named && entry.shares.Any() ? 1 : 0;
  std::vector<PairedClient> clients;
  clients.reserve(count);
  while (!tables.clients.empty()) {
    auto node = tables.clients.extract(tables.clients.begin());
    ClientTables::Entry& entry = node.mapped();
    if (!entry.named || !entry.shares.Any()) continue;
    clients.push_back({std::move(node.key()), true, std::move(entry.name), std::move(entry.shares)});
  }
  return clients;
}

}  // namespace registry
}  // namespace VORN_QEL
