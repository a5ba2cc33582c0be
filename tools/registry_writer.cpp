#include "registry_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "display.h"
#include "registry/core.h"
#include "registry/pairing.h"
#include "registry/registry.h"
#include "registry_view.h"

namespace qelreg {

namespace reg = VORN_QEL::registry;

namespace {

// Opens the registry lock and waits for it. 0, or the errno value.
int Acquire(VORN_QEL::RegistryLock& lock) {
  if (!lock.Open(reg::kLockKey)) return errno;
  if (!lock.Lock()) return errno;
  return 0;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds the section with `pairs`, or sets them in the section that exists
// (its other keys kept). 0, or the errno value.
int MergeSection(const std::string& path, const std::string& section, const Pairs& pairs) {
  VORN_QEL::HashBuffer hash;
  if (!hash.Alloc(reg::kBufferSize)) return errno;
  for (const auto& [key, value] : pairs) {
    if (QUORSzHashSetValue(hash.address(), key.c_str(), value.c_str()) < 0) return errno;
  }
  if (QUORFileAddSection(path.c_str(), section.c_str(), hash.get(), 0) < 0) return errno;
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
  if (int err = Acquire(lock)) return fail(WithError("cannot take the registry lock", err));

  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return fail(WithError("cannot reach " + Printable(path), errno));
  std::vector<Section> sections;
  if (exists) {
    if (int err = LoadSections(path, &sections)) return fail(WithError("cannot read " + Printable(path), err));
  }

  std::vector<std::string> conflicts = Conflicts(sections, request);
  if (!conflicts.empty() && !request.force) {
    for (std::string& c : conflicts) fail(std::move(c) + " (--force takes it over)");
    return result;
  }
  for (std::string& c : conflicts) result.notes.push_back("taken over: " + std::move(c));

  // Written in this order so that a reader between two writes never sees a
  // share of a client that it cannot name.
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
  for (const auto& [section, pairs] : writes) {
    if (int err = MergeSection(path, section, pairs)) {
      return fail(WithError("cannot write section [" + Printable(section) + "] of " + Printable(path), err));
    }
  }
  return result;
}

}  // namespace qelreg
