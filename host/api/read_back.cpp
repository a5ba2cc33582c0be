/*
 * Sorts the ids that a delete named by what the registry file says of them, and looks up the
 * client that a share belongs to. LoadRegistry() loads the file once per call, and everything in
 * that call is answered from this one copy, so the answers agree with each other even if the file
 * changes meanwhile. Classify() works on a loaded file alone; ReadRegistryBack() puts the load in
 * front of it. ShareOwners() has to run before a release, ReadRegistryBack() after it.
 */
#include "api/read_back.h"

#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "registry/pairing.h"
#include "registry/registry.h"
#include "section_file.h"
#include "shared_parse.h"

namespace vorn::serve {
namespace {

namespace reg = VORN_QEL::registry;

// The view points into the file's own text, so callers copy it before they let go of the file. A
// missing key and a key with an empty value both give the empty text.
std::string_view ValueOf(const vorn::quor::SectionFile& file, size_t section, std::string_view key) {
  std::string_view value;  // a key is given once in a section: a file with it twice does not parse
  file.ForEachPair(section, [&](std::string_view k, std::string_view v) {
    if (k == key) value = v;
  });
  return value;
}

// The registry file at `path`, read once: true with *file (an empty one for
// a missing file), false when it cannot be read or is malformed.
bool LoadRegistry(const std::string& path, std::shared_ptr<const vorn::quor::SectionFile>* file) {
  const int err = vorn::quor::LoadShared(path, file);
  if (err == ENOENT) {
    *file = std::make_shared<const vorn::quor::SectionFile>();
    return true;
  }
  // Success without a file object counts as unreadable too, so callers may dereference *file after
  // true.
  return err == 0 && *file != nullptr;
}

}  // namespace

ReadBack Classify(const vorn::quor::SectionFile& registry, const std::vector<std::string>& ids, bool shares,
                  const std::vector<std::string>& named_clients) {
  ReadBack out;
  for (const std::string& id : named_clients) {
    if (VORN_QEL::registry::NamesNothing(id)) continue;
    const long section = registry.Find(reg::kClientPrefix + id);
    if (section < 0) continue;
    const std::string_view name = ValueOf(registry, static_cast<size_t>(section), reg::kKeyServerName);
    if (!name.empty()) out.names.emplace(id, std::string(name));
  }
  std::unordered_set<std::string_view> running;  // named clients that a share's RunningID names
  std::unordered_set<std::string_view> named;    // named clients that a share's RunningID or CompleteID names
  // One pass over the share sections answers for all asked clients at once. Shares do not need it:
  // each is found by its own section name.
  if (!shares) {
    const std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
    for (size_t i = 0; i < registry.SectionCount(); ++i) {
      if (registry.SectionName(i).substr(0, reg::kSharePrefixLen) != reg::kSharePrefix) continue;
      registry.ForEachPair(i, [&](std::string_view key, std::string_view value) {
        if ((key != reg::kKeyRunningID && key != reg::kKeyCompleteID) || asked.count(value) == 0) return;
        // Takes the view held by `asked`, so both sets point into `ids`.
        named.insert(*asked.find(value));
        if (key == reg::kKeyRunningID) running.insert(*asked.find(value));
      });
    }
  }
  for (const std::string& id : ids) {
    if (VORN_QEL::registry::NamesNothing(id)) continue;
    if (shares) {
      const long section = registry.Find(reg::kSharePrefix + id);
      std::vector<std::string>& list = section < 0 ? out.never_paired
                                       : !ValueOf(registry, static_cast<size_t>(section), reg::kKeyRunningID).empty()
                                           ? out.still_paired
                                           : out.gone;
      list.push_back(id);
      continue;
    }
    // A RunningID match wins over everything else. A client 7 that is only the CompleteID of a
    // share is in `named` but not in `running`: it is gone, not never paired, even without a
    // client section.
    std::vector<std::string>& list = running.count(id) != 0 ? out.still_paired
                                     : named.count(id) == 0 && registry.Find(reg::kClientPrefix + id) < 0
                                         ? out.never_paired
                                         : out.gone;
    list.push_back(id);
  }
  return out;
}

ReadBack ReadRegistryBack(const std::string& path, const std::vector<std::string>& ids, bool shares,
                          const std::vector<std::string>& named_clients) {
  std::shared_ptr<const vorn::quor::SectionFile> file;
  if (!LoadRegistry(path, &file)) {
    ReadBack failed;
    // The lists stay empty here, so a caller has to look at `failed` before it takes them to mean
    // that nothing is gone.
    failed.failed = true;
    return failed;
  }
  return Classify(*file, ids, shares, named_clients);
}

std::map<std::string, std::string> ShareOwners(const std::string& path, const std::vector<std::string>& shares) {
  std::map<std::string, std::string> owners;
  std::shared_ptr<const vorn::quor::SectionFile> file;
  if (!LoadRegistry(path, &file)) return owners;
  for (const std::string& share : shares) {
    if (VORN_QEL::registry::NamesNothing(share)) continue;
    const long section = file->Find(reg::kSharePrefix + share);
    if (section < 0) continue;
    std::string_view owner = ValueOf(*file, static_cast<size_t>(section), reg::kKeyRunningID);
    if (owner.empty()) owner = ValueOf(*file, static_cast<size_t>(section), reg::kKeyCompleteID);
    if (!owner.empty()) owners.emplace(share, std::string(owner));
  }
  return owners;
}

}  // namespace vorn::serve
