// What vorn-webapi serve knows of each (API, method): the pairing API's
// policies as its own file installs them, the strict policy of every other
// method, and the pairing API's read-back and gauges; and what its audit
// lines take of who made a call.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "api/api_policy.h"
#include "api/audit.h"
#include "api/pairing_api.h"
#include "front_end/http_message.h"
#include "front_end/metrics.h"
#include "test_support.h"

namespace {

using vorn::serve::ApiPolicies;
using vorn::serve::MethodPolicy;

constexpr char kPair[] = "VORN.QEL.Server.Pair";

struct Fixture {
  Fixture() {
    files.registry = vorn::test::MakeTempDir() + "/registry";
    files.status = files.registry + ".status";
    vorn::serve::AddPairingApi(files, &policies, &metrics);
  }
  vorn::serve::PairingFiles files;
  vorn::serve::Metrics metrics;
  ApiPolicies policies;
};

TEST(ApiPolicies, EachMethodHasItsPolicyAndEveryOtherTheStrictOne) {
  Fixture f;
  const std::vector<std::string> pairing_files = {f.files.registry, f.files.status};
  const struct Row {
    const char* api;
    const char* method;
    bool reads;
    bool rerun;
    std::vector<std::string> tag_files;
    bool read_back;  // `before` and `after` both set
  } rows[] = {
      {kPair, "list", true, true, pairing_files, false},
      {kPair, "get", true, true, pairing_files, false},
      {kPair, "delete", false, false, {}, true},
      // Unknown: state-changing, a POST from the page, never run again, no tag.
      {kPair, "remove", false, false, {}, false},
      {kPair, "List", false, false, {}, false},
      {"Other.Api", "get", false, false, {}, false},
      {"Other.Api", "list", false, false, {}, false},
      {"Other.Api", "remove", false, false, {}, false},
      {"", "", false, false, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.api) + " " + r.method);
    const MethodPolicy& p = f.policies.Of(r.api, r.method);
    EXPECT_EQ(p.reads, r.reads);
    EXPECT_EQ(p.rerun, r.rerun);
    EXPECT_EQ(p.tag_files, r.tag_files);
    EXPECT_EQ(static_cast<bool>(p.before), r.read_back);
    EXPECT_EQ(static_cast<bool>(p.after), r.read_back);
  }
  EXPECT_EQ(&f.policies.Of("Other.Api", "get"), &ApiPolicies::Strict());

  // A declared read of another module; a method known already stays as it is.
  EXPECT_TRUE(f.policies.Add("Other.Api", "get", vorn::serve::DeclaredRead()));
  EXPECT_TRUE(f.policies.Of("Other.Api", "get").reads);
  EXPECT_TRUE(f.policies.Of("Other.Api", "get").rerun);
  EXPECT_FALSE(f.policies.Of("Other.Api", "remove").reads);
  EXPECT_FALSE(f.policies.Add(kPair, "delete", vorn::serve::DeclaredRead()));
  EXPECT_FALSE(f.policies.Of(kPair, "delete").reads);
  EXPECT_EQ(f.policies.MethodsText([](const MethodPolicy& p) { return p.reads; }), "\"get\" and \"list\"");
  EXPECT_EQ(f.policies.MethodsText([](const MethodPolicy& p) { return !p.reads; }), "\"delete\"");
  EXPECT_EQ(f.policies.MethodsText([](const MethodPolicy&) { return true; }), "\"delete\", \"get\" and \"list\"");
  EXPECT_EQ(f.policies.MethodsText([](const MethodPolicy&) { return false; }), "");
  EXPECT_EQ(f.policies.MethodsText([](const MethodPolicy& p) { return p.reads; }, "or"), "\"get\" or \"list\"");
}

TEST(ApiPolicies, DeclaredMethodNamesAreApiColonMethod) {
  const struct Row {
    const char* text;
    bool valid;
    const char* api;
    const char* method;
  } rows[] = {
      {"Test.Crash:get", true, "Test.Crash", "get"},
      {"A:B:c", true, "A:B", "c"},
      {"Test.Crash", false, "", ""},
      {":get", false, "", ""},
      {"Test.Crash:", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string api, method;
    ASSERT_EQ(vorn::serve::ParseMethodName(r.text, &api, &method), r.valid);
    if (!r.valid) continue;
    EXPECT_EQ(api, r.api);
    EXPECT_EQ(method, r.method);
  }
}

// The audit entry of a "delete" as the journal makes it, before its read-back.
Json::Value DeleteEntry(const Json::Value& ids, const char* id_type) {
  Json::Value entry(Json::objectValue);
  entry["api"] = kPair;
  entry["method"] = "delete";
  entry["ids"] = ids;
  entry["id_type"] = id_type;
  return entry;
}

Json::Value Ids(std::initializer_list<const char*> ids) {
  Json::Value array(Json::arrayValue);
  for (const char* id : ids) array.append(id);
  return array;
}

// The delete's read-back: what it takes before the call, what it finds after.
TEST(ApiPolicies, TheDeleteReadsBackWhatItNamed) {
  Fixture f;
  const MethodPolicy& del = f.policies.Of(kPair, "delete");
  const std::string paired =
      "[CLIENTID_c1]\nServerName=alpha\n[CLIENTID_c2]\nServerName=beta\n"
      "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n[SHARE_backup]\nRunningID=c2\nCompleteID=c2\n";
  const std::string released =
      "[CLIENTID_c1]\nServerName=alpha\n[CLIENTID_c2]\nServerName=beta\n"
      "[SHARE_docs]\nRunningID=\nCompleteID=\n[SHARE_backup]\nRunningID=c2\nCompleteID=c2\n";
  const struct Row {
    const char* what;
    Json::Value entry;
    const char* after;  // the registry once the call ran; null: none can be read
    const char* before;  // what is taken before, as JSON text
    const char* found;   // the members added after, as JSON text
  } rows[] = {
      {"clients", DeleteEntry(Ids({"c1", "c2", "c9"}), ""), released.c_str(), "null",
       R"({"gone":["c1"],"still_paired":["c2"],"never_paired":["c9"],"names":{"c1":"alpha","c2":"beta"}})"},
      {"shared folders", DeleteEntry(Ids({"docs", "backup", "none"}), "sync_share"), released.c_str(),
       R"({"owners":{"backup":"c2","docs":"c1"}})",
       R"({"gone":["docs"],"still_paired":["backup"],"never_paired":["none"],"names":{"c1":"alpha","c2":"beta"}})"},
      {"a registry that cannot be read", DeleteEntry(Ids({"c1"}), ""), nullptr, "null",
       R"({"read_back_failed":true})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vorn::test::WriteFile(f.files.registry, paired);
    const Json::Value before = del.before(r.entry);
    EXPECT_EQ(before, vorn::test::ParseJson(r.before));
    vorn::test::WriteFile(f.files.registry, r.after != nullptr ? r.after : "[unclosed\n");
    Json::Value entry = r.entry;
    del.after(before, &entry);
    Json::Value found(Json::objectValue);
    for (const std::string& name : entry.getMemberNames()) {
      if (!r.entry.isMember(name)) found[name] = entry[name];
    }
    EXPECT_EQ(found, vorn::test::ParseJson(r.found));
  }
}

// The registry's gauges come from the pairing API's file, on every scrape.
TEST(ApiPolicies, ThePairingApiAddsTheRegistryGauges) {
  Fixture f;
  std::string text = f.metrics.Render();
  EXPECT_NE(text.find("\nvorn_registry_present 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("vorn_registry_size_bytes"), std::string::npos) << text;
  vorn::test::WriteFile(f.files.registry, "[CLIENTID_c1]\nServerName=alpha\n");
  text = f.metrics.Render();
  EXPECT_NE(text.find("\nvorn_registry_present 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvorn_registry_size_bytes 31\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvorn_registry_sections 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvorn_registry_last_change_timestamp_seconds "), std::string::npos) << text;
}

// A console's and an operator's name go into the audit line as sent, but
// bounded and printable, and only when the header is given once.
TEST(AuditAttribution, TakesOneHeaderBoundedAndPrintable) {
  const std::string long_name(100, 'a');
  std::string two_byte;  // 32 characters of two bytes each: exactly the bound
  for (int i = 0; i < 33; ++i) two_byte += "\xc3\xb6";
  const struct Row {
    const char* what;
    std::vector<std::string> values;  // the header given once per value
    std::string recorded;
  } rows[] = {
      {"a name", {"fleet-1.example"}, "fleet-1.example"},
      {"UTF-8", {"J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x94\x91"}, "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"none", {}, ""},
      {"empty", {""}, ""},
      {"twice", {"a", "b"}, ""},
      {"controls", {"a\tb\x7f" "c\xc2\x85" "d"}, "a?b?c??d"},
      {"bytes of no character", {"\xff\xc3(\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80!"}, "??(?????????!"},
      {"cut at the bound", {long_name}, long_name.substr(0, vorn::serve::kAttributionBytes)},
      {"cut before a character", {two_byte}, two_byte.substr(0, 64)},
      {"cut inside a character", {"x" + two_byte}, "x" + two_byte.substr(0, 62)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vorn::serve::HttpRequest request;
    for (const std::string& v : r.values) request.headers.emplace_back("x-vorn-operator", v);
    EXPECT_EQ(vorn::serve::AttributionOf(request, vorn::serve::kOperatorHeader), r.recorded);
  }
}

}  // namespace
