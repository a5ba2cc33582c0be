// The three handlers of the module, called through its method table with
// parameters of random JSON types over random registries and service
// status files. Whatever the input: every answer is success or one of the
// method's listed codes, a success has the method's shape, "get" and "list"
// leave the registry byte for byte as it was, and "delete" changes nothing
// but what a release or the conversion of the older layout may change. Some
// inputs also fail a core-library operation at one of its calls.
//
// The process takes a private registry tree at its first input (root only),
// so the registries it writes are seen by nobody else.
#include <json/json.h>
#include <quor/quor.h>
#include <unistd.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "isolation.h"

extern "C" const VORN::APIEntry* GetAPITable(void);

namespace {

// Hands out the input's bytes; zeros once they run out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // One of the first n choices.
  size_t Pick(size_t n) { return Next() % n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "handlers_fuzz: %s\n", what);
    __builtin_trap();
  }
}

const char kMarker[] = "QELMULTI-SRC-SUPPORT";

// Identifiers and names that the registries and the parameters share, so
// that they meet; "," and "" and a case variant included.
const char* const kIds[] = {"c1", "c2", "C1", "", ",", "c1,c2", "docs", "photos", kMarker};
const char* const kWords[] = {"sync_shares", "sync_share", "id", "name", "asc", "desc", "ASC", "additional", "x"};

std::string Word(Bytes& in) {
  return in.Pick(2) == 0 ? kIds[in.Pick(sizeof kIds / sizeof *kIds)] : kWords[in.Pick(sizeof kWords / sizeof *kWords)];
}

Json::Value Value(Bytes& in, int depth) {
  const uint8_t b = in.Next();
  switch (in.Pick(depth > 1 ? 8 : 10)) {
    case 0: return Json::Value();
    case 1: return Json::Value((b & 1) != 0);
    case 2: return Json::Value(static_cast<int>(static_cast<int8_t>(b)));
    case 3: return Json::Value(b % 3 == 0 ? Json::UInt(4294967295u) : Json::UInt(b) * 1000u);
    case 4: return Json::Value(static_cast<int8_t>(b) / 4.0);
    case 5: return Json::Value(b % 5 == 0 ? Json::Int64(-9000000000LL) : Json::Int64(b) << 33);
    case 6:
    case 7: return Json::Value(Word(in));
    case 8: {
      Json::Value array(Json::arrayValue);
      for (size_t i = b % 5; i > 0; --i) array.append(Value(in, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      for (size_t i = b % 3; i > 0; --i) object[Word(in)] = Value(in, depth + 1);
      return object;
    }
  }
}

// A registry in the text form: sections of share, client and other kinds
// with keys from small sets, a "PairedClientInfo" of either layout, or a
// few raw bytes (most of them malformed), or no file at all.
std::string Registry(Bytes& in, bool* exists) {
  *exists = true;
  switch (in.Pick(8)) {
    case 0: *exists = false; return "";
    case 1: {
      std::string raw;
      for (size_t n = in.Next() % 64; n > 0; --n) raw.push_back(static_cast<char>(in.Next()));
      return raw;
    }
    default: break;
  }
  std::string text;
  std::set<std::string> names;
  auto section = [&](const std::string& name) {
    if (!names.insert(name).second) return false;
    text += "[" + name + "]\n";
    return true;
  };
  switch (in.Pick(4)) {
    case 0: break;
    case 1: section("PairedClientInfo"); text += "clientID=c1\nserverName=Old\nVersion=2\n"; break;
    default: section("PairedClientInfo"); text += std::string("clientID=") + kMarker + "\nserverName=" + kMarker + "\n";
  }
  for (size_t n = in.Next() % 10; n > 0; --n) {
    const std::string id = kIds[in.Pick(sizeof kIds / sizeof *kIds)];
    switch (in.Pick(4)) {
      case 0:
        if (section("CLIENTID_" + id) && in.Pick(3) != 0) text += "ServerName=" + Word(in) + "\n";
        break;
      case 3:
        if (section(in.Pick(2) == 0 ? "share_" + id : "OTHER" + id)) text += "RunningID=" + id + "\n";
        break;
      default:
        if (section("SHARE_" + Word(in))) {
          if (in.Pick(4) != 0) text += "RunningID=" + id + "\n";
          if (in.Pick(4) != 0) text += "CompleteID=" + std::string(kIds[in.Pick(sizeof kIds / sizeof *kIds)]) + "\n";
          if (in.Pick(3) == 0) text += "Path=/p\n";
        }
    }
  }
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "cannot write a fixture file");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string ReadText(const std::string& path, bool* exists) {
  FILE* f = std::fopen(path.c_str(), "rb");
  *exists = f != nullptr;
  std::string text;
  if (f == nullptr) return text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The registry as the core library reads it: section -> key -> value.
using Model = std::map<std::string, std::map<std::string, std::string>>;

bool Read(const std::string& path, Model* model) {
  QUOR_LIST* list = QUORSzListAlloc(1024);
  QUOR_HASH* hash = QUORSzHashAlloc(1024);
  bool ok = list != nullptr && hash != nullptr && QUORFileEnumSection(path.c_str(), &list) >= 0;
  for (int i = 0; ok && i < list->nItem; ++i) {
    QUORHashRemoveAll(hash);
    ok = QUORFileGetSection(path.c_str(), list->szItem[i], &hash) >= 0;
    auto& pairs = (*model)[list->szItem[i]];
    for (int p = 0; ok && p < QUORSzHashCount(hash); ++p) {
      const char* key;
      const char* value;
      QUORSzHashGetPair(hash, p, &key, &value);
      pairs[key] = value;
    }
  }
  QUORSzHashFree(hash);
  QUORSzListFree(list);
  return ok;
}

// What "delete" may set (a changed value or a new key): an empty
// "RunningID" or "CompleteID" of a share section (a missing key is added);
// and, converting the older layout, "clientID" and "serverName" of
// "PairedClientInfo" to the marker and "ServerName" of a client section,
// which it adds or names again.
bool MaySet(const std::string& section, const std::string& key, const std::string& value) {
  if (section.rfind("SHARE_", 0) == 0) return (key == "RunningID" || key == "CompleteID") && value.empty();
  if (section == "PairedClientInfo") return (key == "clientID" || key == "serverName") && value == kMarker;
  return section.rfind("CLIENTID_", 0) == 0 && key == "ServerName";
}

// Nothing is removed; whatever changed or was added, "delete" may set.
void CheckDeleteChanges(const Model& before, const Model& after) {
  for (const auto& [name, pairs] : before) {
    auto found = after.find(name);
    Check(found != after.end(), "delete removed a section");
    for (const auto& [key, value] : pairs) Check(found->second.count(key) != 0, "delete removed a key");
  }
  for (const auto& [name, pairs] : after) {
    auto old = before.find(name);
    Check(old != before.end() || name.rfind("CLIENTID_", 0) == 0, "delete added a section that is no client's");
    for (const auto& [key, value] : pairs) {
      if (old != before.end()) {
        auto was = old->second.find(key);
        if (was != old->second.end() && was->second == value) continue;
      }
      Check(MaySet(name, key, value), "delete set a value it must keep");
    }
  }
}

// Most inputs run without faults; the others fail one core-library
// operation at its k-th call, once or from then on. (A failed unlock is
// left out: it retires the process for every later input; the fault loops
// of the tests cover it.)
std::string Faults(Bytes& in) {
  static const char* const kOps[] = {"SzHashAlloc",    "SzListAlloc",         "FileEnumSection",
                                     "FileGetSection", "FileAddSection",      "IFileModifySection",
                                     "FileSetSectionValue", "SemOpen",        "SzHashSetValue", "SemLock"};
  const uint8_t b = in.Next();
  if (b < 160) return "";
  return std::string(kOps[b % (sizeof kOps / sizeof *kOps)]) + "@" + std::to_string(1 + in.Pick(12)) +
         (in.Pick(2) == 0 ? "+" : "");
}

struct Method {
  const char* name;
  std::vector<const char*> params;
  std::set<int> codes;
};

const Method kMethods[] = {
    {"get", {"id", "additional"}, {114, 401, 403, 705, 709}},
    {"list", {"sort_by", "sort_direction", "offset", "limit", "additional"}, {114, 401, 402, 403, 700, 705, 709}},
    {"delete", {"id", "id_type"}, {114, 401, 403, 709}},
};

VORN::APIHandler Handler(const char* method) {
  for (const VORN::APIEntry* e = GetAPITable(); e->api != nullptr; ++e)
    if (std::strcmp(e->api, "VORN.QEL.Server.Pair") == 0 && e->version == 1 && std::strcmp(e->method, method) == 0)
      return e->handler;
  Check(false, "a method is missing from the table");
  return nullptr;
}

void CheckShape(const char* method, const Json::Value& data) {
  if (std::strcmp(method, "delete") == 0) {
    Check(data.isNull(), "delete answered data");
    return;
  }
  Check(data.isObject(), "no object");
  // A page of limit 0 is the count of all records alone.
  if (std::strcmp(method, "list") == 0 && !data.isMember("clients")) {
    Check(data.size() == 1 && data["total"].isIntegral(), "a count without its total");
    return;
  }
  Check(data["clients"].isArray(), "no clients array");
  for (const Json::Value& client : data["clients"])
    Check(client.isObject() && client["id"].isString() && client["name"].isString(), "a record without id or name");
  if (std::strcmp(method, "list") == 0 && data.isMember("total")) {
    Check(data["total"].isIntegral() && data["total"].asLargestUInt() == data["clients"].size(),
          "a total that is not the page's");
    Check(data["offset"].isIntegral(), "a page without its offset");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool isolated = [] {
    IsolateVornRoot("The handlers fuzz target");
    return true;
  }();
  (void)isolated;
  const std::string registry_path = VORN_REGISTRY_PATH;
  Bytes in(data, size);

  const Method& method = kMethods[in.Pick(3)];
  bool exists = false;
  const std::string registry = Registry(in, &exists);
  unlink(registry_path.c_str());
  if (exists) WriteText(registry_path, registry);
  switch (in.Pick(4)) {
    case 0: unlink(VORN_STATUS_PATH); break;
    case 1: WriteText(VORN_STATUS_PATH, "[Status\n"); break;
    default: WriteText(VORN_STATUS_PATH, "[Status]\nClientID=" + Word(in) + "\nClientName=" + Word(in) + "\n");
  }
  Model before;
  const bool readable = exists && Read(registry_path, &before);

  VORN::APIRequest request;
  for (const char* name : method.params)
    if (in.Pick(4) != 0) request.SetParam(name, Value(in, 0));
  const std::string faults = Faults(in);
  Check(QUORTEST_SetFail(faults.c_str()) == 0, "a fault list that does not parse");
  VORN::APIResponse response;
  Handler(method.name)(&request, &response);
  QUORTEST_SetFail("");

  Check(response.AnswerCount() == 1, "not answered exactly once");
  Check(response.IsSuccess() || method.codes.count(response.ErrorCode()) != 0, "an unlisted code");
  if (response.IsSuccess()) CheckShape(method.name, response.Data());
  bool still = false;
  const std::string after = ReadText(registry_path, &still);
  Check(still == exists, "the registry file appeared or vanished");
  if (std::strcmp(method.name, "delete") != 0 || !readable) {
    Check(after == registry, "the registry changed");
  } else {
    Model now;
    Check(Read(registry_path, &now), "delete left a registry that does not read");
    CheckDeleteChanges(before, now);
  }
  return 0;
}
