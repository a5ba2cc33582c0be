/*
 * Reads registry sections into memory and works out from them who is paired with what. The loaders
 * fill plain Section values through the core library's buffers, and FindPairings then works on
 * those alone, without touching the file. It also accepts a partial set: AddPairing passes just
 * the sections it loaded and uses only the layout from the result.
 */
#include "registry_view.h"

#include <cerrno>

#include "registry/quor_owners.h"
#include "registry/pairing.h"
#include "registry/registry.h"

namespace vorn::tool {

namespace reg = VORN_QEL::registry;

// The first of equal keys wins. The pointer leads into `pairs` and holds only while the section is
// neither changed nor destroyed.
const std::string* Section::Find(const std::string& key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// Reads section `name` into *section through `hash` (emptied first).
int ReadSection(const std::string& path, QUOR_HASH** hash, std::string name, Section* section) {
  // One hash serves all sections of a load, so pairs of the section before must not show up in
  // this one.
  QUORHashRemoveAll(*hash);
  if (QUORFileGetSection(path.c_str(), name.c_str(), hash) < 0) return errno;
  *section = Section{std::move(name), {}};
  const int n = QUORSzHashCount(*hash);
  for (int p = 0; p < n; ++p) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (QUORSzHashGetPair(*hash, p, &key, &value) == 0) section->pairs.emplace_back(key, value);
  }
  return 0;
}

}  // namespace

int LoadSections(const std::string& path, std::vector<Section>* sections) {
  VORN_QEL::HashBuffer hash;
  VORN_QEL::ListBuffer list;
  if (!hash.Alloc(reg::kBufferSize) || !list.Alloc(reg::kBufferSize)) return errno;
  if (QUORFileEnumSection(path.c_str(), list.address()) < 0) return errno;
  // Filled apart from *sections, which is replaced only after every read succeeded; on an error
  // the caller's vector stays as it was.
  std::vector<Section> read(static_cast<size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) {
    if (int err = ReadSection(path, hash.address(), list.Item(i), &read[static_cast<size_t>(i)])) return err;
  }
  *sections = std::move(read);
  return 0;
}

int LoadNamedSections(const std::string& path, const std::vector<std::string>& names,
                      std::vector<Section>* sections) {
  VORN_QEL::HashBuffer hash;
  if (!hash.Alloc(reg::kBufferSize)) return errno;
  std::vector<Section> read;
  for (const std::string& name : names) {
    Section section;
    if (int err = ReadSection(path, hash.address(), name, &section)) return err;
    if (!section.pairs.empty()) read.push_back(std::move(section));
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

// Sections may come in any order, so the loop only gathers, and clients and idle ones are decided
// after it. With a share section whose RunningID is c1 and client sections c1 and c2, c2 ends up
// in idle_clients.
Pairings FindPairings(const std::vector<Section>& sections) {
  Pairings out;
  reg::ClientTables tables;
  std::vector<std::string> client_sections;
  for (const Section& s : sections) {
    const char* name = s.name.c_str();
    if (reg::IsShareSection(name)) {
      const std::string* running = s.Find(reg::kKeyRunningID);
      const char* owner = running == nullptr ? nullptr : running->c_str();
      if (reg::PairedClientOf(owner) == nullptr) out.free_shares.push_back(s.name.substr(reg::kSharePrefixLen));
      reg::AddShareSectionToTables(tables, name, owner);
    } else if (reg::IsClientSection(name)) {
      client_sections.push_back(s.name.substr(reg::kClientPrefixLen));
      const std::string* server_name = s.Find(reg::kKeyServerName);
      reg::AddClientSectionToTables(tables, name, server_name == nullptr ? nullptr : server_name->c_str());
    }
  }
  out.clients = reg::PairedClients(tables);
  for (const std::string& id : client_sections) {
    if (reg::SharesOf(tables, id) == nullptr) out.idle_clients.push_back(id);
  }
  if (const Section* layout = FindSection(sections, reg::kLayoutSection)) {
    out.has_layout_section = true;
    const std::string* id = layout->Find(reg::kKeyClientID);
    out.layout = reg::LayoutOf(id == nullptr ? nullptr : id->c_str());
    if (out.layout == reg::Layout::kOlder) {
      // Relies on LayoutOf not answering kOlder for a null clientID; a change to that rule would
      // make this read through a null pointer.
      out.single_id = *id;
      if (const std::string* name = layout->Find(reg::kKeyLayoutServerName)) out.single_name = *name;
    }
  }
  return out;
}

}  // namespace vorn::tool
