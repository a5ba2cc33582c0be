// The method table, the frame every handler shares (called directly and
// through the host), and the names the module exports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/handlers.h"
#include "test_support.h"

namespace {

// ------------------------------------------------------------ method table

TEST(MethodTable, ListsTheThreeMethodsOfVersionOneInOrder) {
  const VORN::APIEntry* table = GetAPITable();
  // GetAPITable must hand out the exported gTable itself, not a copy, so both names lead to the
  // same entries.
  EXPECT_EQ(table, &gTable[0]);
  EXPECT_EQ(GetAPITable(), table) << "the same table on every call";
  const struct {
    const char* method;
    VORN::APIHandler handler;
  } want[] = {{"list", ListPairV1}, {"get", GetPairV1}, {"delete", DeletePairV1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].method);
    // Stops the test here because a null api marks the end of the table; going on to later indexes
    // could read past it.
    ASSERT_NE(table[i].api, nullptr);
    EXPECT_STREQ(table[i].api, "VORN.QEL.Server.Pair");
    EXPECT_EQ(table[i].version, 1);
    ASSERT_NE(table[i].method, nullptr);
    EXPECT_STREQ(table[i].method, want[i].method);
    EXPECT_EQ(table[i].handler, want[i].handler);
  }
  // The entry after the last method is all null and zero. A reader of the table gets no count, so
  // this entry is what ends its walk.
  EXPECT_EQ(table[3].api, nullptr);
  EXPECT_EQ(table[3].version, 0);
  EXPECT_EQ(table[3].method, nullptr);
  EXPECT_EQ(table[3].handler, nullptr);
}

// ----------------------------------------------------------- handler frame

struct Method {
  // Serves as the label in failure traces and as the METHOD argument when the call goes through
  // the host.
  const char* name;
  VORN::APIHandler handler;
  // Parameters of a request that asks for something ("id" names clients).
  std::vector<std::string> params;
  // The answer without a registry file.
  const char* without_registry;
};

// One row for each handler, so a frame test loops over this table instead of repeating itself.
// Without a registry "delete" still succeeds, with null as its data, while the other two answer
// empty lists.
const Method kMethods[] = {
    {"list", ListPairV1, {}, R"({"clients": [], "total": 0, "offset": 0})"},
    {"get", GetPairV1, {R"(id=["c1","c2"])", R"(additional=["sync_shares"])"}, R"({"clients": []})"},
    {"delete", DeletePairV1, {R"(id=["c1"])", "id_type=client"}, "null"},
};

// Builds in memory the request that the host gets as NAME=VALUE arguments, so direct and host
// tests ask for the same thing. The split is at the first '=': "id_type=client" has it at index 7,
// giving the name "id_type" and the value "client". Each text must contain a '='; without one,
// npos + 1 wraps to 0 and the whole text would become both name and value.
VORN::APIRequest RequestOf(const Method& m) {
  VORN::APIRequest request;
  for (const std::string& p : m.params) {
    const size_t eq = p.find('=');
    request.SetParam(p.substr(0, eq), VORN::DecodeParamValue(p.substr(eq + 1)));
  }
  return request;
}

// What stands at the registry path.
enum class Registry { kMissing, kDirectory, kDanglingLink, kLinkToFile, kFile };

const char* Name(Registry r) {
  switch (r) {
    case Registry::kMissing: return "missing";
    case Registry::kDirectory: return "directory";
    case Registry::kDanglingLink: return "dangling link";
    case Registry::kLinkToFile: return "link to a regular file";
    case Registry::kFile: return "regular file";
  }
  // Reached only by a value outside the enumerators, since each of them returns in the switch.
  return "?";
}

// Also the reference for the test that compares the file with it afterwards, to show that the
// handlers left the registry as it was.
constexpr char kRegistryText[] = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\n";

class HandlerFrame : public testing::Test {
 protected:
  // Replaces whatever stands at the registry path by `r`.
  void Place(Registry r) {
    const std::string path = vorn::test::RegistryPath();
    // unlink removes a file or a link, and for a link the link itself, not its target. It fails on
    // a directory, which rmdir then removes if it is empty. When nothing stands at the path both
    // calls fail, and that is fine, so neither result is checked.
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    // The link target lies in a temporary directory. For kDanglingLink nothing is written there,
    // which is what leaves the link dangling.
    const std::string elsewhere = vorn::test::MakeTempDir() + "/registry";
    switch (r) {
      case Registry::kMissing: break;
      case Registry::kDirectory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
      case Registry::kDanglingLink: ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); break;
      case Registry::kLinkToFile:
        vorn::test::WriteFile(elsewhere, kRegistryText);
        ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
        break;
      case Registry::kFile: vorn::test::WriteFile(path, kRegistryText); break;
    }
  }
};

// JSON as the web interface receives it: an integer 0 and an unsigned 0
// are the same answer.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Checks the count as well as the data, because a handler that answered twice could still end with
// the right data. A JSON null as `data` is compared as the text "null", which is what "delete"
// expects.
void ExpectAnsweredOnce(const VORN::APIResponse& response, const Json::Value& data) {
  EXPECT_EQ(response.AnswerCount(), 1);
  EXPECT_TRUE(response.IsSuccess()) << "error " << response.ErrorCode();
  EXPECT_EQ(Text(response.Data()), Text(data));
}

TEST_F(HandlerFrame, NullRequestAnswers101) {
  // Run without and with a registry file, to show that the null request gives 101 in both cases
  // and that the registry's state does not change the answer.
  for (Registry r : {Registry::kMissing, Registry::kFile}) {
    Place(r);
    for (const Method& m : kMethods) {
      SCOPED_TRACE(std::string(m.name) + ", registry " + Name(r));
      // A new response for each handler, so the count of 1 below belongs to this call alone.
      VORN::APIResponse response;
      m.handler(nullptr, &response);
      EXPECT_EQ(response.AnswerCount(), 1);
      EXPECT_FALSE(response.IsSuccess());
      EXPECT_EQ(response.ErrorCode(), 101);
      EXPECT_TRUE(response.Data().isNull());
    }
  }
}

TEST_F(HandlerFrame, NullResponseHasNoEffect) {
  Place(Registry::kFile);
  vorn::test::SyslogCapture log;
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    VORN::APIRequest request = RequestOf(m);
    // A copy taken before the call, since `auto` drops any reference; the comparison after the
    // calls then detects a handler that changed its request.
    const auto params = request.Params();
    m.handler(&request, nullptr);
    // With both pointers null there is nowhere to report the bad request, so the handler must
    // simply return.
    m.handler(nullptr, nullptr);
    EXPECT_EQ(request.Params(), params);
  }
  // "delete" was called with a real client id and an existing registry, so an unchanged file shows
  // that it gave up before doing its work.
  EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kRegistryText);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HandlerFrame, MissingRegistryAnswersTheEmptyResult) {
  // A directory and a dangling link occupy the path but do not lead to a regular file, so they
  // must count as no registry.
  for (Registry r : {Registry::kMissing, Registry::kDirectory, Registry::kDanglingLink}) {
    Place(r);
    for (const Method& m : kMethods) {
      SCOPED_TRACE(std::string(m.name) + ", registry " + Name(r));
      VORN::APIRequest request = RequestOf(m);
      VORN::APIResponse response;
      m.handler(&request, &response);
      ExpectAnsweredOnce(response, vorn::test::ParseJson(m.without_registry));
    }
  }
}

TEST_F(HandlerFrame, LinkToARegularFileIsARegistry) {
  // "delete" reads "id" only from an existing registry; without it the
  // answer is an error, where a missing registry answers success.
  for (Registry r : {Registry::kLinkToFile, Registry::kFile}) {
    SCOPED_TRACE(Name(r));
    Place(r);
    VORN::APIRequest request;
    VORN::APIResponse response;
    // The request is left empty on purpose: the missing "id" is what tells the two states apart.
    // The test checks only that the answer is a failure and leaves the error code open.
    DeletePairV1(&request, &response);
    EXPECT_EQ(response.AnswerCount(), 1);
    EXPECT_FALSE(response.IsSuccess());
  }
}

// Through the host, as the web host runs a request: once as root, once with
// the effective ids of an unprivileged user (the handlers raise to test the
// registry file and must come back).
TEST_F(HandlerFrame, HostAnswersTheEmptyResultWithoutRegistry) {
  for (Registry r : {Registry::kMissing, Registry::kDirectory, Registry::kDanglingLink}) {
    Place(r);
    for (const Method& m : kMethods) {
      for (const std::vector<std::string>& options :
           {std::vector<std::string>{}, std::vector<std::string>{"--user", "nobody"}}) {
        SCOPED_TRACE(std::string(m.name) + ", registry " + Name(r) + (options.empty() ? "" : ", as nobody"));
        const vorn::test::RunResult run = vorn::test::CallHost(m.name, m.params, options);
        EXPECT_EQ(run.status, 0) << run.err;
        Json::Value want(Json::objectValue);
        want["success"] = true;
        want["data"] = vorn::test::ParseJson(m.without_registry);
        // Both sides come from parsed text or are built to match it, so number types agree and the
        // values can be compared directly, whatever the order of members.
        EXPECT_EQ(vorn::test::ParseJson(run.out), want) << run.out;
      }
    }
  }
}

TEST_F(HandlerFrame, HostSeesALinkToARegularFile) {
  Place(Registry::kLinkToFile);
  const vorn::test::RunResult run = vorn::test::CallHost("delete", {}, {"--user", "nobody"});
  // Status 1 means the handler answered with a failure. A host that could not run the request at
  // all would exit with 2.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(vorn::test::ParseJson(run.out)["success"], false) << run.out;
}

// ---------------------------------------------------------- exported names

// The demangled names of the module's dynamic symbol table.
std::vector<std::string> ExportedNames() {
  // -D reads the dynamic symbols, --defined-only drops those the module merely imports, and -C
  // demangles, so the names can be compared with C++ signatures.
  const vorn::test::RunResult run =
      vorn::test::Run({"/usr/bin/nm", "-D", "-C", "--defined-only", vorn::test::ModulePath()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // ADDRESS TYPE NAME
    const size_t type = line.find(' ');
    // In "0000000000001139 T gTable" the first space is at index 16, the type letter at 17 and
    // another space at 18, so the name starts at 16 + 3 = 19. Lines too short to hold a name are
    // skipped.
    if (type == std::string::npos || type + 3 > line.size()) continue;
    names.push_back(line.substr(type + 3));
  }
  return names;
}

// A text shorter than the prefix is no match: compare then looks at the characters there are and
// finds unequal lengths.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The module's interface. A name ending in "(" or "::" stands for every
// overload or member; "JsonCompare" keeps its vtable and typeinfo so that
// callers can derive from it. JsonSorter and AttrWriter export the members
// of the interface alone: the module's own helpers among their members
// (the sorter's page made by a callback, the writer's moving forms) stay
// inside it.
const char* const kInterface[] = {
    "GetAPITable",
    "gTable",
    "ListPairV1(VORN::APIRequest*, VORN::APIResponse*)",
    "GetPairV1(VORN::APIRequest*, VORN::APIResponse*)",
    "DeletePairV1(VORN::APIRequest*, VORN::APIResponse*)",
    "IsFileExist(char const*)",
    "SplitString(",
    "VORN_QEL::GenErr(int, int)",
    "VORN_QEL::IsFail(VORN::APIResponse&, int)",
    "VORN_QEL::GetParam(",
    "VORN_QEL::JsonCompare::",
    "vtable for VORN_QEL::JsonCompare",
    "typeinfo for VORN_QEL::JsonCompare",
    "typeinfo name for VORN_QEL::JsonCompare",
    "VORN_QEL::JsonSorter::JsonSorter(VORN_QEL::JsonCompare const&)",
    "VORN_QEL::JsonSorter::operator()(Json::Value const&, Json::Value const&) const",
    "VORN_QEL::JsonSorter::FilterJson(Json::Value&, std::vector<Json::Value, std::allocator<Json::Value> > const&, int, int) const",
    "VORN_QEL::JsonSorter::SortAndFilterJsonByKey(Json::Value&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, "
    "std::vector<Json::Value, std::allocator<Json::Value> > const&, int, int) const",
    "VORN_QEL::SortAndMaskJson(",
    "VORN_QEL::AttrWriter::AttrWriter()",
    "VORN_QEL::AttrWriter::AttrWriter(Json::Value const&)",
    "VORN_QEL::AttrWriter::init(Json::Value const&)",
    "VORN_QEL::AttrWriter::HasAddition(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&) const",
    "VORN_QEL::AttrWriter::Write(Json::Value&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, Json::Value const&) const",
    "VORN_QEL::AttrWriter::WriteAddition(Json::Value&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, "
    "Json::Value const&) const",
};

bool InInterface(const std::string& name) {
  for (const char* entry : kInterface) {
    const std::string e = entry;
    // An entry ending in "(" or "::" matches as a prefix, so "SplitString(" takes each overload.
    // Other entries must match in full: "gTable" does not admit a longer name such as "gTable2".
    const bool family = e.back() == '(' || (e.size() > 2 && e.compare(e.size() - 2, 2, "::") == 0);
    if (family ? StartsWith(name, e) : name == e) return true;
  }
  return false;
}

TEST(Exports, NothingBeyondTheInterface) {
  const std::vector<std::string> names = ExportedNames();
  // An empty list would let the loop below pass without checking anything, for example if nm
  // printed nothing.
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_TRUE(InInterface(name)) << "exported: " << name;
}

// The opposite direction: each interface entry must be found among the exported names. A prefix
// match is enough for every entry here, because a longer name standing in for an exact one is
// already rejected by NothingBeyondTheInterface.
TEST(Exports, TheWholeInterface) {
  const std::vector<std::string> names = ExportedNames();
  for (const char* entry : kInterface) {
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [entry](const std::string& n) { return StartsWith(n, entry); }))
        << "not exported: " << entry;
  }
  // Every reader form.
  const std::set<std::string> forms = {"bool&", "double&", "int&", "std::__cxx11::basic_string",
                                       "std::__cxx11::list", "std::vector"};
  // Collects the parameter types found among the GetParam overloads. Comparing whole sets makes a
  // failure print which form is absent. For the string, list and vector forms only the start of
  // the type is compared, not the template arguments.
  std::set<std::string> seen;
  for (const std::string& n : names)
    for (const std::string& form : forms)
      if (StartsWith(n, "VORN_QEL::GetParam(" + form)) seen.insert(form);
  EXPECT_EQ(seen, forms);
}

}  // namespace
