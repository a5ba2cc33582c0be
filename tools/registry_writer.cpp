#include "registry_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "display.h"
#include "registry/quor_owners.h"
#include "registry/pairing.h"
#include "registry/registry.h"
#include "registry_view.h"

namespace vorn::tool {

namespace reg = VORN_QEL::registry;

namespace {

// Opens the registry lock and waits for it. 0, or the errno value.
int Acquire(VORN_QEL::RegistryLock& lock) {
  if (!lock.Open(reg::kLockKey)) return errno;
  if (!lock.Lock()) return errno;
  return 0;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds each section with its pairs, or sets them in the section that exists
// (its other keys kept), all in one write. 0, or the errno value.
int MergeSections(const std::string& path, const std::vector<std::pair<std::string, Pairs>>& writes) {
  std::vector<VORN_QEL::HashBuffer> hashes(writes.size());
  std::vector<const char*> names;
  std::vector<const QUOR_HASH*> buffers;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (!hashes[i].Alloc(reg::kBufferSize)) return errno;
    for (const auto& [key, value] : writes[i].second) {
      if (QUORSzHashSetValue(hashes[i].address(), key.c_str(), value.c_str()) < 0) return errno;
    }
    names.push_back(writes[i].first.c_str());
    buffers.push_back(hashes[i].get());
  }
  const int count = static_cast<int>(writes.size());
  if (QUORFileAddSections(path.c_str(), count, names.data(), buffers.data(), 0) < 0) return errno;
  return 0;
}

// Why `request` may not be written over `sections` without --force.
std::vector<std::string> Conflicts(const std::vector<Section>& sections, const PairingRequest& request) {
  std::vector<std::string> out;
  if (request.single_client) {
    if (const Section* layout = FindSection(sections, reg::kLayoutSection)) {
      const std::string* id = layout->Find(reg::kKeyClientID);
      if (id != nullptr && reg::LayoutOf(id->c_str()) == reg::Layout::kMultiSource) {
        out.push_back("the registry is in the multi-source layout");
      } else if (id != nullptr && *id != request.client) {
        out.push_back("the registry's single client is " + Cell(*id));
      }
    }
  }
  for (const std::string& share : request.shares) {
    const Section* s = FindSection(sections, reg::ShareSectionName(share));
    const std::string* running = s == nullptr ? nullptr : s->Find(reg::kKeyRunningID);
    const char* owner = reg::PairedClientOf(running == nullptr ? nullptr : running->c_str());
    if (owner != nullptr && owner != request.client) {
      out.push_back("share " + Cell(share) + " is paired to client " + Cell(owner));
    }
  }
  return out;
}

}  // namespace

PairingResult AddPairing(const std::string& path, const PairingRequest& request) {
  PairingResult result;
  const auto fail = [&](std::string message) {
    result.status = 1;
    result.errors.push_back(std::move(message));
    return result;
  };

  VORN_QEL::RegistryLock lock;
  if (int err = Acquire(lock)) return fail(ErrorText("cannot take the registry lock", err));

  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return fail(ErrorText("cannot reach " + Printable(path), errno));
  // Only what the refusal and the layout depend on: the layout section and
  // the sections of the shares asked for.
  std::vector<Section> sections;
  if (exists) {
    std::vector<std::string> names{reg::kLayoutSection};
    for (const std::string& share : request.shares) names.push_back(reg::ShareSectionName(share));
    if (int err = LoadNamedSections(path, names, &sections)) {
      return fail(ErrorText("cannot read " + Printable(path), err));
    }
  }

  std::vector<std::string> conflicts = Conflicts(sections, request);
  if (!conflicts.empty() && !request.force) {
    for (std::string& c : conflicts) fail(std::move(c) + " (--force takes it over)");
    return result;
  }
  for (std::string& c : conflicts) result.notes.push_back("taken over: " + std::move(c));

  // One write, so that no reader sees a share of a client that it cannot
  // name, and a failure leaves the registry as it was.
  std::vector<std::pair<std::string, Pairs>> writes;
  if (request.single_client) {
    writes.push_back({reg::kLayoutSection,
                      {{reg::kKeyClientID, request.client}, {reg::kKeyLayoutServerName, request.name}}});
  } else {
    if (!exists) {
      writes.push_back({reg::kLayoutSection,
                        {{reg::kKeyClientID, reg::kMultiSourceMarker},
                         {reg::kKeyLayoutServerName, reg::kMultiSourceMarker}}});
    } else if (FindPairings(sections).layout == reg::Layout::kOlder) {
      result.notes.push_back("the registry stays in the older single-client layout until the module converts it");
    }
    writes.push_back({reg::kClientPrefix + request.client, {{reg::kKeyServerName, request.name}}});
  }
  for (const std::string& share : request.shares) {
    writes.push_back({reg::ShareSectionName(share),
                      {{reg::kKeyRunningID, request.client}, {reg::kKeyCompleteID, request.client}}});
  }
  if (int err = MergeSections(path, writes)) return fail(ErrorText("cannot write the pairing to " + Printable(path), err));
  return result;
}

}  // namespace vorn::tool
