#include "api/pairing_api.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <json/json.h>
#include <quor/quor.h>

#include "api/api_policy.h"
#include "api/read_back.h"
#include "front_end/conditional.h"
#include "front_end/metrics.h"

namespace vorn::serve {
namespace {

constexpr char kApi[] = "VORN.QEL.Server.Pair";

// The texts among an audit entry's "ids".
std::vector<std::string> NamedIds(const Json::Value& entry) {
  std::vector<std::string> ids;
  for (const Json::Value& v : entry["ids"]) {
    if (v.isString()) ids.push_back(v.asString());
  }
  return ids;
}

Json::Value Strings(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& t : texts) array.append(t);
  return array;
}

bool ReleasesShares(const Json::Value& entry) { return entry["id_type"] == "sync_share"; }

// Before a release of shared folders: {"owners": folder -> the client it
// belongs to (read_back.h ShareOwners)}; null for a release of clients.
Json::Value OwnersBefore(const std::string& registry, const Json::Value& entry) {
  if (!ReleasesShares(entry)) return Json::Value();
  Json::Value before(Json::objectValue);
  Json::Value& owners = before["owners"] = Json::Value(Json::objectValue);
  for (const auto& [share, owner] : ShareOwners(registry, NamedIds(entry))) owners[share] = owner;
  return before;
}

// Adds what the registry shows of the ids that `entry` names: "gone",
// "still_paired" and "never_paired", or "read_back_failed": true when the
// registry cannot be read; "names" holds the name (client identifier ->
// "ServerName") of each named client, or for folders of each owner, that
// the registry still names.
void AddReadBack(const std::string& registry, const Json::Value& before, Json::Value* entry) {
  const bool shares = ReleasesShares(*entry);
  const Json::Value& owners = before["owners"];
  std::vector<std::string> named_clients;
  if (!shares) named_clients = NamedIds(*entry);
  if (shares && owners.isObject()) {
    for (const std::string& share : owners.getMemberNames()) named_clients.push_back(owners[share].asString());
  }
  const ReadBack back = ReadRegistryBack(registry, NamedIds(*entry), shares, named_clients);
  if (back.failed) {
    (*entry)["read_back_failed"] = true;
    return;
  }
  (*entry)["gone"] = Strings(back.gone);
  (*entry)["still_paired"] = Strings(back.still_paired);
  (*entry)["never_paired"] = Strings(back.never_paired);
  if (!back.names.empty()) {
    Json::Value& names = (*entry)["names"] = Json::Value(Json::objectValue);
    for (const auto& [id, name] : back.names) names[id] = name;
  }
}

// The registry's gauges. Its sections are counted again only when the file
// changed.
class RegistryGauges {
 public:
  explicit RegistryGauges(std::string path) : path_(std::move(path)) {}

  void Add(MetricsText* t) {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0) {
      const std::string identity = ReadFileState({path_}, std::chrono::milliseconds(0)).identity;
      int sections;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (identity_ != identity) {
          const int counted = QUORFileCheck(path_.c_str(), nullptr, nullptr, 0);
          identity_ = identity;
          sections_ = counted >= 0 ? counted : -1;
        }
        sections = sections_;
      }
      t->Family("vorn_registry_size_bytes", "gauge", "Size of the pairing registry file.");
      t->Sample("vorn_registry_size_bytes", "", static_cast<double>(st.st_size));
      if (sections >= 0) {
        t->Family("vorn_registry_sections", "gauge", "Sections of the pairing registry file.");
        t->Sample("vorn_registry_sections", "", sections);
      }
      t->Family("vorn_registry_last_change_timestamp_seconds", "gauge",
                "When the pairing registry file last changed (its status change time), in seconds since the epoch.");
      t->Sample("vorn_registry_last_change_timestamp_seconds", "",
                static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9);
    }
    t->Family("vorn_registry_present", "gauge", "Whether the pairing registry file exists (1) or not (0).");
    t->Sample("vorn_registry_present", "", st.st_size > 0 || st.st_ino != 0 ? 1 : 0);
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::string identity_;  // conditional.h's stat data that sections_ was counted from; guarded by mu_
  int sections_ = -1;     // -1: the file could not be checked; guarded by mu_
};

}  // namespace

void AddPairingApi(const PairingFiles& files, ApiPolicies* policies, Metrics* metrics) {
  MethodPolicy read;
  read.reads = true;
  read.rerun = true;
  read.tag_files = {files.registry, files.status};
  policies->Add(kApi, "list", read);
  policies->Add(kApi, "get", read);

  MethodPolicy release;
  const std::string registry = files.registry;
  release.before = [registry](const Json::Value& entry) { return OwnersBefore(registry, entry); };
  release.after = [registry](const Json::Value& before, Json::Value* entry) { AddReadBack(registry, before, entry); };
  policies->Add(kApi, "delete", release);

  if (metrics != nullptr) {
    auto gauges = std::make_shared<RegistryGauges>(files.registry);
    metrics->AddGauges([gauges](MetricsText* t) { gauges->Add(t); });
  }
}

const char* PairingApiName() { return kApi; }

const char* PairingCallExample() {
  return "vorn-webapi call VORN.QEL.Server.Pair 1 get 'id=[\"c1\"]' 'additional=[\"sync_shares\"]'";
}

}  // namespace vorn::serve
