#include "registry_view.h"

#include <cerrno>
#include <map>

#include "registry/core.h"
#include "registry/registry.h"

namespace qelreg {

namespace reg = VORN_QEL::registry;

const std::string* Section::Find(const std::string& key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

int LoadSections(const std::string& path, std::vector<Section>* sections) {
  VORN_QEL::HashBuffer hash;
  VORN_QEL::ListBuffer list;
  if (!hash.Alloc(reg::kBufferSize) || !list.Alloc(reg::kBufferSize)) return errno;
  if (QUORFileEnumSection(path.c_str(), list.address()) < 0) return errno;
  std::vector<Section> read;
  for (int i = 0; i < list.Count(); ++i) {
    Section section{list.Item(i), {}};
    QUORHashRemoveAll(hash.get());
    if (QUORFileGetSection(path.c_str(), section.name.c_str(), hash.address()) < 0) return errno;
    const int n = QUORSzHashCount(hash.get());
    for (int p = 0; p < n; ++p) {
      const char* key = nullptr;
      const char* value = nullptr;
      if (QUORSzHashGetPair(hash.get(), p, &key, &value) == 0) section.pairs.emplace_back(key, value);
    }
    read.push_back(std::move(section));
  }
  *sections = std::move(read);
  return 0;
}

const Section* FindSection(const std::vector<Section>& sections, const std::string& name) {
  for (const Section& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Pairings FindPairings(const std::vector<Section>& sections) {
  Pairings out;
  // std::string orders its bytes as unsigned values, shorter prefix first.
  std::map<std::string, Client> clients;
  std::map<std::string, std::string> names;
  std::vector<std::string> client_sections;
  for (const Section& s : sections) {
    if (reg::IsShareSection(s.name.c_str())) {
      const std::string share = s.name.substr(reg::kSharePrefixLen);
      const std::string* owner = s.Find(reg::kKeyRunningID);
      if (owner == nullptr || owner->empty()) {
        out.free_shares.push_back(share);
      } else {
        Client& c = clients[*owner];
        c.id = *owner;
        c.shares.push_back(share);
      }
    } else if (reg::IsClientSection(s.name.c_str())) {
      const std::string id = s.name.substr(reg::kClientPrefixLen);
      client_sections.push_back(id);
      if (const std::string* name = s.Find(reg::kKeyServerName)) names[id] = *name;
    }
  }
  for (auto& [id, client] : clients) {
    if (auto it = names.find(id); it != names.end()) {
      client.has_name = true;
      client.name = it->second;
    }
    out.clients.push_back(std::move(client));
  }
  for (const std::string& id : client_sections) {
    if (clients.count(id) == 0) out.idle_clients.push_back(id);
  }
  if (const Section* layout = FindSection(sections, reg::kLayoutSection)) {
    out.has_layout_section = true;
    const std::string* id = layout->Find(reg::kKeyClientID);
    if (id != nullptr && *id != reg::kMultiSourceMarker) {
      out.layout = Layout::kSingleClient;
      out.single_id = *id;
      if (const std::string* name = layout->Find(reg::kKeyLayoutServerName)) out.single_name = *name;
    }
  }
  return out;
}

}  // namespace qelreg
