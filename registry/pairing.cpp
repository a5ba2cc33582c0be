// The pairing rules.
#include "registry/pairing.h"

#include <cstring>

#include "registry/registry.h"

namespace VORN_QEL {
namespace registry {
namespace {

std::string Text(const char* text) { return text == nullptr ? std::string() : text; }

bool Equals(const char* value, const std::string& text) { return value != nullptr && text == value; }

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
  std::string& joined = tables.shares[client];
  if (!joined.empty()) joined += ',';
  joined += section + kSharePrefixLen;
}

void AddClientSection(ClientTables& tables, const char* section, const char* server_name) {
  if (server_name != nullptr) tables.names[section + kClientPrefixLen] = server_name;
}

void AddStatusClient(ClientTables& tables, const char* id, const char* name) {
  tables.names[Text(id)] = Text(name);
}

const std::string* SharesOf(const ClientTables& tables, const std::string& id) {
  const auto it = tables.shares.find(id);
  return it == tables.shares.end() || it->second.empty() ? nullptr : &it->second;
}

std::optional<PairedClient> FindClient(const ClientTables& tables, const std::string& id) {
  const std::string* shares = SharesOf(tables, id);
  if (shares == nullptr) return std::nullopt;
  PairedClient client{id, false, std::string(), *shares};
  if (const auto name = tables.names.find(id); name != tables.names.end()) {
    client.named = true;
    client.name = name->second;
  }
  return client;
}

std::vector<PairedClient> PairedClients(const ClientTables& tables) {
  std::vector<PairedClient> clients;
  for (const auto& [id, shares] : tables.shares) {
    if (std::optional<PairedClient> client = FindClient(tables, id)) clients.push_back(std::move(*client));
  }
  return clients;
}

std::vector<PairedClient> NamedClients(const ClientTables& tables) {
  std::vector<PairedClient> clients;
  for (const auto& [id, name] : tables.names) {
    if (std::optional<PairedClient> client = FindClient(tables, id)) clients.push_back(std::move(*client));
  }
  return clients;
}

}  // namespace registry
}  // namespace VORN_QEL
