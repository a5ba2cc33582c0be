// Every module log line "SRC:LINE TEXT" against its source: the three
// methods are run through each path that logs (core-library faults, a failed
// status query, the privileged sections of a process that runs as nobody),
// and line LINE of the source that SRC names must be the step that wrote
// TEXT. The sources are read as they are in the tree.
#include <gtest/gtest.h>
#include <json/json.h>
#include <quor/quor.h>
#include <vorn/webapi.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../frame/child.h"
#include "delete_fixture.h"
#include "frame/handlers.h"
#include "test_support.h"

namespace {

using vorn::test::kNobody;
using vorn::test::kNogroup;

// What a logged text says was done, and what the line that did it holds:
// the statement that logs the text itself, or the call through which the
// method had the registry layer (or a privileged section) do the step.
struct Step {
  const char* text;                 // ECMAScript regex for the whole text
  std::vector<std::string> tokens;  // the source line holds one of them
  bool reachable = true;            // some run below logs it
};

// The calls that run a privileged section: written out, or through the
// registry layer.
const std::vector<std::string> kRegistryAccess = {
    "PrivilegedSection section(", ".Leave(",           "scan.Enumerate(",        "scan.ReadPairings(",
    ".ReadPairedClientInfo(",     ".AddClientSection(", ".SavePairedClientInfo(", ".ResetSectionValue("};

const Step kSteps[] = {
    {R"(WARNING: setres[gu]id\(-1, 0, -1\))", kRegistryAccess},
    {R"(ERROR: (setres[gu]id\(.*\) \[.*\]|ENTERCriticalSection|LEAVECriticalSection))", kRegistryAccess},
    {R"(Failed to malloc of hash\.)", {"scan.Enumerate(", "\"Failed to malloc of hash.\""}},
    {R"(Failed to malloc of list\.)", {"scan.Enumerate("}},
    {R"(Fail to enumerate vornQEL\.info sections\.)", {"scan.Enumerate("}},
    {R"(Failed to get section\[.*\] value\.)", {"scan.ReadPairings(", "scan.Read("}},
    {R"(get server status fail\.)", {"\"get server status fail.\""}},
    {R"(Failed to open semaphore\.)", {"\"Failed to open semaphore.\""}},
    {R"(Failed to lock semaphore\.)",
     {"\"Failed to lock semaphore.\"", ".AddClientSection(", ".SavePairedClientInfo("}},
    {R"(Failed to reset share paired info\.)", {"\"Failed to reset share paired info.\""}},
    {R"(Failed to get serverName from hash\.)", {".AddClientSection("}},
    {R"(Failed to add section \[.*\]\.)", {".AddClientSection("}},
    // The conversion reads "PairedClientInfo" again after the layout test
    // found "clientID": only another program's change between the two reads
    // takes it away.
    {R"(Failed to get clientID from hash\.)", {".AddClientSection("}, false},
};

// The source that a log line's SRC names.
const std::map<std::string, std::string> kSources = {
    {"get", "methods/get.cpp"},
    {"list", "methods/list.cpp"},
    {"delete", "methods/delete.cpp"},
    {"common", "frame/common.cpp"},
};

// Who the method runs as: the test's root, a worker of the host (effective
// nobody, saved root: its sections raise), or nobody for good (every raise
// fails).
enum class As { kRoot, kWorker, kNobody };

struct LoggingRun {
  const char* name;
  VORN::APIHandler handler;
  std::string registry;
  const char* params;  // JSON object
  const char* fail;    // QUOR_FAIL list
  As as = As::kRoot;
  bool status_fails = false;
};

std::vector<LoggingRun> Runs() {
  using vorn::test::kMulti;
  using vorn::test::kOlder;
  const std::string older_nameless = "[PairedClientInfo]\nclientID=c1\n[SHARE_docs]\nRunningID=c1\n";
  const char* client = R"({"id": ["c1"], "id_type": ""})";
  return {
      {"get as a worker", GetPairV1, kMulti, R"({"id": ["c1"]})", "", As::kWorker},
      {"get as nobody", GetPairV1, kMulti, R"({"id": ["c1"]})", "", As::kNobody},
      {"get without a hash buffer", GetPairV1, kMulti, "{}", "SzHashAlloc"},
      {"get without a list buffer", GetPairV1, kMulti, "{}", "SzListAlloc"},
      {"get without the sections", GetPairV1, kMulti, "{}", "FileEnumSection"},
      {"get without a section", GetPairV1, kMulti, "{}", "FileGetSection@2"},
      {"list as a worker", ListPairV1, kMulti, "{}", "", As::kWorker},
      {"list without a hash buffer", ListPairV1, kMulti, "{}", "SzHashAlloc"},
      {"list without a list buffer", ListPairV1, kMulti, "{}", "SzListAlloc"},
      {"list without the sections", ListPairV1, kMulti, "{}", "FileEnumSection"},
      {"list without the status", ListPairV1, kMulti, "{}", "", As::kRoot, true},
      {"list without a section", ListPairV1, kMulti, "{}", "FileGetSection@1"},
      {"delete of a client as a worker", DeletePairV1, kMulti, client, "", As::kWorker},
      {"delete of a share as a worker", DeletePairV1, kMulti, R"({"id": ["photos"], "id_type": "sync_share"})",
       "", As::kWorker},
      {"conversion as a worker", DeletePairV1, kOlder, client, "", As::kWorker},
      {"delete without the lock", DeletePairV1, kMulti, client, "SemOpen"},
      {"delete that cannot take the lock", DeletePairV1, kMulti, client, "SemLock"},
      {"delete without a hash buffer", DeletePairV1, kMulti, client, "SzHashAlloc@2"},
      {"delete without a list buffer", DeletePairV1, kMulti, client, "SzListAlloc"},
      {"delete without the sections", DeletePairV1, kMulti, client, "FileEnumSection"},
      {"delete without a share section", DeletePairV1, kMulti, client, "FileGetSection@2"},
      {"delete that cannot reset", DeletePairV1, kMulti, client, "FileSetSectionValue"},
      {"conversion without a hash buffer", DeletePairV1, kOlder, client, "SzHashAlloc@2"},
      {"conversion without a server name", DeletePairV1, older_nameless, client, ""},
      {"conversion that cannot lock to add", DeletePairV1, kOlder, client, "SemLock@1"},
      {"conversion that cannot lock to save", DeletePairV1, kOlder, client, "SemLock@2"},
      {"conversion that cannot add", DeletePairV1, kOlder, client, "FileAddSection"},
  };
}

// Runs the handler as `run` says; its lines go to the capture.
void Call(const LoggingRun& run) {
  vorn::test::WriteRegistry(run.registry);
  vorn::test::WaitCoarseTick();  // the core library sees the new file
  vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=c2\nClientName=Laptop\n");
  ASSERT_EQ(QUORTEST_SetFail(run.fail), 0);
  if (run.status_fails) setenv("QEL_SVR_FAIL", "get_status", 1);
  const Json::Value params = vorn::test::ParseJson(run.params);
  auto call = [&run, &params] {
    VORN::APIRequest request;
    for (const std::string& name : params.getMemberNames()) request.SetParam(name, params[name]);
    VORN::APIResponse response;
    run.handler(&request, &response);
    return response.AnswerCount();
  };
  int answers = 0;
  if (run.as == As::kRoot) {
    answers = call();
  } else {
    const vorn::test::Ids ids = run.as == As::kWorker ? vorn::test::Ids{0, kNobody, 0, 0, kNogroup, 0}
                                                      : vorn::test::Ids{kNobody, kNobody, kNobody, kNogroup,
                                                                        kNogroup, kNogroup};
    answers = vorn::test::InChild<int>([&ids, &call] { return vorn::test::TakeIds(ids) ? call() : -1; });
  }
  unsetenv("QEL_SVR_FAIL");
  ASSERT_EQ(QUORTEST_SetFail(""), 0);
  EXPECT_EQ(answers, 1);
}

// The lines of a source of the tree, read once.
const std::vector<std::string>& SourceLines(const std::string& path) {
  static std::map<std::string, std::vector<std::string>> read;
  auto [it, added] = read.try_emplace(path);
  if (added) {
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << path;
    for (std::string line; std::getline(in, line);) it->second.push_back(line);
  }
  return it->second;
}

TEST(LogSites, EveryLineNamesTheStepInTheMethodsSource) {
  static const std::regex kLine("^([a-z]+):([0-9]+) (.*)$");
  std::set<const Step*> seen;
  std::set<std::string> sources_seen;
  for (const LoggingRun& run : Runs()) {
    SCOPED_TRACE(run.name);
    vorn::test::SyslogCapture log;
    Call(run);
    const std::vector<std::string> texts = log.Texts();
    EXPECT_FALSE(texts.empty()) << "the run logs nothing";
    for (const std::string& logged : texts) {
      std::smatch m;
      if (!std::regex_match(logged, m, kLine)) continue;  // the core library's own lines
      SCOPED_TRACE(logged);
      const auto source = kSources.find(m[1]);
      ASSERT_NE(source, kSources.end()) << "a source name of no source";
      sources_seen.insert(m[1]);
      const std::string text = m[3];
      const Step* step = nullptr;
      for (const Step& s : kSteps) {
        if (std::regex_match(text, std::regex(s.text))) step = &s;
      }
      ASSERT_NE(step, nullptr) << "a text that the table does not know";
      seen.insert(step);
      const std::vector<std::string>& lines = SourceLines(source->second);
      const size_t number = std::stoul(m[2]);
      ASSERT_TRUE(number >= 1 && number <= lines.size()) << source->second << " has " << lines.size() << " lines";
      const std::string& line = lines[number - 1];
      bool holds = false;
      for (const std::string& token : step->tokens) holds = holds || line.find(token) != std::string::npos;
      EXPECT_TRUE(holds) << source->second << ":" << number << " is \"" << line << "\", not the step";
    }
  }
  for (const Step& step : kSteps) {
    EXPECT_EQ(seen.count(&step) != 0, step.reachable) << step.text;
  }
  EXPECT_EQ(sources_seen, (std::set<std::string>{"common", "delete", "get", "list"}));
}

}  // namespace
