// The method "delete" through the host program (vorn-webapi call): what is
// released, the parameter errors, the conversion of the older layout and its
// failures (QUOR_FAIL), the registry lock against other programs, and a host
// identity that may not read the registry. Every case compares the whole
// registry text before and after.
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "delete_fixture.h"
#include "test_support.h"

namespace {

using vorn::test::DeleteLines;
using vorn::test::kConverted;
using vorn::test::kMulti;
using vorn::test::kOlder;
using vorn::test::kOlderWithClient;
using vorn::test::LockWaiters;
using vorn::test::Registry;
using vorn::test::Released;
using vorn::test::StderrLogLines;
using vorn::test::WriteRegistry;

const char kSuccess[] = "{\"success\":true,\"data\":null}\n";

struct HostAnswer {
  int status;
  std::string out;
  std::vector<std::string> logged;  // every log line of the call
};

HostAnswer CallDelete(const std::vector<std::string>& params, const std::vector<std::string>& options = {},
                      const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> all = {"--log-stderr"};
  all.insert(all.end(), options.begin(), options.end());
  vorn::test::RunResult r = vorn::test::CallHost("delete", params, all, env);
  return {r.status, r.out, StderrLogLines(r.err)};
}

using vorn::test::Spawn;
using vorn::test::Wait;

// A delete through the host in a child: 0 when it answered success.
pid_t SpawnDelete(const std::vector<std::string>& params) {
  return Spawn([params] {
    vorn::test::RunResult r = vorn::test::CallHost("delete", params);
    return r.status == 0 && r.out == kSuccess ? 0 : 1;
  });
}

TEST(DeleteCall, ReleasesWhatIsNamed) {
  struct Row {
    const char* name;
    std::vector<std::string> params;
    std::vector<std::string> released;
    std::vector<std::string> logged;
  } const rows[] = {
      {"client", {"id=[\"c1\"]", "id_type="}, {"docs", "music"}, {}},
      {"client as a single string", {"id=c1", "id_type=client"}, {"docs", "music"}, {}},
      {"empty identifier skipped", {"id=[\"\",\"c2\"]", "id_type="}, {"photos"}, {}},
      {"letter case differs", {"id=[\"C1\",\"C2\"]", "id_type="}, {}, {}},
      {"repeated identifier", {"id=[\"c2\",\"c2\"]", "id_type="}, {"photos"}, {}},
      {"CompleteID is not looked at", {"id=[\"c9\"]", "id_type="}, {}, {}},
      {"share with the empty name", {"id=[\"c3\"]", "id_type="}, {""}, {}},
      {"other id_type means clients", {"id=[\"c2\"]", "id_type=SYNC_SHARE"}, {"photos"}, {}},
      {"share by name", {"id=[\"photos\"]", "id_type=sync_share"}, {"photos"}, {}},
      {"shares, empty name skipped", {"id=[\"docs\",\"\",\"photos\"]", "id_type=sync_share"}, {"docs", "photos"}, {}},
      // Cut at its NUL, the name would be that of another share.
      {"share names holding a NUL skipped",
       {"id=[\"docs\\u0000x\",\"music\\u0000\",\"photos\"]", "id_type=sync_share"}, {"photos"}, {}},
      {"share without a section", {"id=x", "id_type=sync_share"}, {}, {"Failed to reset share paired info."}},
      {"empty array", {"id=[]", "id_type="}, {}, {}},
      {"array without strings", {"id=[1,null,{}]", "id_type=sync_share"}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRegistry(kMulti);
    HostAnswer answer = CallDelete(row.params);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, kSuccess);
    EXPECT_EQ(DeleteLines(answer.logged), row.logged);
    EXPECT_EQ(Registry(), Released(kMulti, row.released));
  }
}

// A page releases a client's shares by the names that "get" and "list" list
// for it.
// A share name holding a comma is listed whole, so releasing the shares of
// c2 (its share "docs,evil") leaves c1's share "docs" paired.
TEST(DeleteCall, ReleasingTheListedSharesOfOneClientKeepsAnothers) {
  const std::string registry =
      "[CLIENTID_c1]\nServerName=Victim\n[CLIENTID_c2]\nServerName=Paired\n"
      "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n"
      "[SHARE_docs,evil]\nRunningID=c2\nCompleteID=c2\n";
  WriteRegistry(registry);
  const vorn::test::RunResult get = vorn::test::CallHost("get", {"id=c2", "additional=[\"sync_shares\"]"});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  const Json::Value shares = vorn::test::ParseJson(get.out)["data"]["clients"][0]["additional"]["sync_shares"];
  ASSERT_EQ(shares, vorn::test::ParseJson(R"(["docs,evil"])"));
  const vorn::test::RunResult list = vorn::test::CallHost("list", {"additional=[\"sync_shares\"]"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_EQ(vorn::test::ParseJson(list.out)["data"]["clients"][1]["additional"]["sync_shares"], shares);

  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  EXPECT_EQ(CallDelete({"id=" + Json::writeString(compact, shares), "id_type=sync_share"}).out, kSuccess);
  EXPECT_EQ(Registry(), Released(registry, {"docs,evil"}));
}

TEST(DeleteCall, ParameterErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> params;
    int code;
  } const rows[] = {
      {"nothing given", {}, 114},
      {"id absent", {"id_type=sync_share"}, 114},
      {"id a number", {"id=5", "id_type="}, 401},
      {"id an object", {"id={\"a\":1}", "id_type="}, 401},
      {"id read before id_type", {"id=5"}, 401},
      {"id_type absent", {"id=[\"c1\"]"}, 114},
      {"id_type a number", {"id=[\"c1\"]", "id_type=3"}, 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRegistry(kMulti);
    HostAnswer answer = CallDelete(row.params);
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.out, "{\"success\":false,\"error\":{\"code\":" + std::to_string(row.code) + "}}\n");
    EXPECT_TRUE(answer.logged.empty());
    EXPECT_EQ(Registry(), kMulti);
  }
}

TEST(DeleteCall, NoRegistryFileIsSuccess) {
  HostAnswer answer = CallDelete({});
  EXPECT_EQ(answer.out, kSuccess);
  EXPECT_FALSE(vorn::test::FileExists(vorn::test::RegistryPath()));
}

// The first call on the older layout converts it and does nothing else, not
// even read its parameters; the next call releases.
TEST(DeleteCall, OlderLayoutIsConvertedFirst) {
  const std::vector<std::string> name_c1 = {"id=[\"c1\"]", "id_type="};
  for (const auto& first : {name_c1, std::vector<std::string>{}}) {
    SCOPED_TRACE(first.empty() ? "without parameters" : "naming the client");
    WriteRegistry(kOlder);
    HostAnswer converting = CallDelete(first);
    EXPECT_EQ(converting.out, kSuccess);
    EXPECT_TRUE(converting.logged.empty());
    EXPECT_EQ(Registry(), kConverted);

    HostAnswer releasing = CallDelete(name_c1);
    EXPECT_EQ(releasing.out, kSuccess);
    EXPECT_EQ(Registry(), Released(kConverted, {"docs"}));
  }
}

// A conversion that ends early answers success and leaves the older layout
// (perhaps with the client section already added); the next call converts.
TEST(DeleteCall, FailedConversionKeepsTheOlderLayout) {
  const std::string kept_name = std::regex_replace(kConverted, std::regex("serverName=QELMULTI-SRC-SUPPORT"),
                                                   "serverName=Office PC");
  struct Row {
    const char* fail;  // counted from the start of the call
    std::string after;
    std::vector<std::string> logged;
  } const rows[] = {
      {"SzHashAlloc@2", kOlder, {"Failed to malloc of hash."}},
      {"FileGetSection@2", kOlder, {}},
      {"SzHashAlloc@3", kOlder, {}},     // the client section's buffer: 403
      {"SzHashSetValue@1", kOlder, {}},  // "ServerName": 712
      {"SemOpen@1", kOlder, {}},         // 704
      {"FileAddSection@1", kOlder, {"Failed to add section [CLIENTID_c1]."}},
      {"SzHashSetValue@2", kOlderWithClient, {}},  // the marker in "clientID"
      {"SemOpen@2", kOlderWithClient, {}},
      {"IFileModifySection@1", kOlderWithClient, {}},
      // Only "serverName" missed the marker: converted all the same.
      {"SzHashSetValue@3", kept_name, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fail);
    WriteRegistry(kOlder);
    HostAnswer failed = CallDelete({"id=[\"c1\"]", "id_type="}, {}, {{"QUOR_FAIL", row.fail}});
    EXPECT_EQ(failed.out, kSuccess);
    EXPECT_EQ(DeleteLines(failed.logged), row.logged);
    EXPECT_EQ(Registry(), row.after);

    HostAnswer retried = CallDelete({"id=[]", "id_type="});
    EXPECT_EQ(retried.out, kSuccess);
    EXPECT_EQ(Registry(), row.after == kept_name ? kept_name : kConverted);
  }
}

// The answers of the layout test also reach the caller through the host.
TEST(DeleteCall, LayoutTestFailuresAreAnswered) {
  for (const auto& [fail, code] : {std::pair<const char*, int>{"SzHashAlloc@1", 403}, std::pair<const char*, int>{"FileGetSection@1", 709}}) {
    SCOPED_TRACE(fail);
    WriteRegistry(kMulti);
    HostAnswer answer = CallDelete({"id=[\"c1\"]", "id_type="}, {}, {{"QUOR_FAIL", fail}});
    EXPECT_EQ(answer.out, "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}\n");
    EXPECT_EQ(Registry(), kMulti);
  }
}

// While another program holds the registry lock, a delete waits for it
// before touching the registry, and goes on once the lock is free.
TEST(DeleteCall, WaitsForTheRegistryLock) {
  WriteRegistry(kMulti);
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = Spawn([&] {
    const int sem = QUORSemOpen(VORN_QEL::registry::kLockKey);
    if (sem < 0 || QUORSemLock(sem) != 0) return 1;
    char c = 'h';
    if (write(held[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) return 1;
    QUORSemUnlock(sem);
    QUORSemClose(sem);
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1) << "the holder did not take the lock";

  const pid_t deleter = SpawnDelete({"id=[\"c1\"]", "id_type="});
  // The delete has come as far as the lock once it waits on the semaphore.
  // Polled until then, or until the delete ends without waiting.
  int status = 0;
  pid_t ended = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LockWaiters() == 0 && (ended = waitpid(deleter, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ended, 0) << "the delete finished while the lock was held";
  EXPECT_EQ(LockWaiters(), 1);
  EXPECT_EQ(Registry(), kMulti);

  ASSERT_EQ(write(release[1], &c, 1), 1);
  EXPECT_EQ(Wait(holder), 0);
  if (ended == 0) {
    EXPECT_EQ(Wait(deleter), 0);
  }
  EXPECT_EQ(Registry(), Released(kMulti, {"docs", "music"}));
}

// Parallel deletes of different clients and another program that writes
// under the registry lock: every change is in the file afterwards.
TEST(DeleteCall, ParallelWritersLoseNothing) {
  constexpr int kClients = 8;
  constexpr int kWrites = 40;
  std::string registry = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\n";
  std::vector<std::string> shares;
  for (int i = 0; i < kClients; ++i) {
    for (const char* kind : {"a", "b"}) {
      const std::string share = kind + std::to_string(i);
      registry += "[SHARE_" + share + "]\nRunningID=k" + std::to_string(i) + "\nCompleteID=k" +
                  std::to_string(i) + "\n";
      shares.push_back(share);
    }
  }
  registry += "[WRITER]\n";
  WriteRegistry(registry);

  std::vector<pid_t> deleters;
  for (int i = 0; i < kClients; ++i) {
    deleters.push_back(SpawnDelete({"id=[\"k" + std::to_string(i) + "\"]", "id_type="}));
  }
  const pid_t writer = Spawn([] {
    const int sem = QUORSemOpen(VORN_QEL::registry::kLockKey);
    if (sem < 0) return 1;
    for (int i = 0; i < kWrites; ++i) {
      if (QUORSemLock(sem) != 0) return 1;
      const std::string key = "w" + std::to_string(i);
      const int rc = QUORFileSetSectionValue(vorn::test::RegistryPath().c_str(), "WRITER", key.c_str(), "x");
      QUORSemUnlock(sem);
      if (rc != 0) return 1;
    }
    QUORSemClose(sem);
    return 0;
  });
  for (pid_t pid : deleters) EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Wait(writer), 0);

  std::string expected = Released(registry, shares);
  for (int i = 0; i < kWrites; ++i) expected += "w" + std::to_string(i) + "=x\n";
  EXPECT_EQ(Registry(), expected);
}

// The share sections are read with the host's own rights. A host user that
// may not read the registry (mode 0600, owner root) therefore releases no
// client's folders: the failure is logged and the answer is success. Every
// other access runs raised, so releasing a share by name works all the same.
TEST(DeleteCall, HostUserThatCannotReadTheRegistry) {
  struct Row {
    const char* name;
    mode_t mode;
    std::vector<std::string> params;
    std::vector<std::string> released;
    std::vector<std::string> failures;
  } const rows[] = {
      {"client, registry unreadable", 0600, {"id=[\"c1\"]", "id_type="}, {},
       {"Failed to get section[SHARE_docs] value."}},
      {"share, registry unreadable", 0600, {"id=[\"docs\"]", "id_type=sync_share"}, {"docs"}, {}},
      {"client, registry readable", 0644, {"id=[\"c1\"]", "id_type="}, {"docs", "music"}, {}},
  };
  const std::regex privileged("^(delete|common):[0-9]+ WARNING: setres[ug]id\\(-1, 0, -1\\)$");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRegistry(kMulti, row.mode);
    HostAnswer answer = CallDelete(row.params, {"--user", "nobody"});
    EXPECT_EQ(answer.out, kSuccess);
    std::vector<std::string> failures;
    for (const std::string& line : answer.logged) {
      if (!std::regex_match(line, privileged)) failures.push_back(line);
    }
    EXPECT_EQ(DeleteLines(failures), row.failures);
    EXPECT_EQ(Registry(), Released(kMulti, row.released));
  }
}

}  // namespace
