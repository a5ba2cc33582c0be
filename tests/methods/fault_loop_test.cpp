// Every method on a fixture registry with one core-library operation made to
// fail: its k-th call only (OP@k) and its k-th and every later call (OP@k+),
// for every k until the method no longer reaches a k-th call. The methods
// run through the framework stand-in, each run in a child process of its
// own, which checks on its way out that nothing leaked (sanitizer builds).
// Every run answers success or one of the method's listed codes, leaves the
// registry in a state that a prefix of the method's writes gives, gives the
// registry lock back (a run whose unlock failed keeps it and is retired, as
// the core library promises) and ends with the ids it began with. Each case
// runs as root and as the web host runs modules (effective user and group
// nobody, real and saved ids root), where every privileged section must
// put the ids back on every path.
#include <grp.h>
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn/webapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "delete_fixture.h"
#include "test_support.h"

namespace {

constexpr uid_t kNobody = 65534;  // and gid nogroup

using vorn::test::kMulti;
using vorn::test::LockValue;
using vorn::test::Registry;
using vorn::test::WriteRegistry;

const char* const kOperations[] = {
    "SzHashAlloc",         "SzListAlloc", "FileEnumSection", "FileGetSection", "FileAddSection", "IFileModifySection",
    "FileSetSectionValue", "SemOpen",     "SzHashSetValue",  "SemLock",        "SemUnlock"};

struct MethodCase {
  std::string name;
  std::string method;
  Json::Value params;
  std::string before;
  std::vector<std::string> states;    // every prefix state of its writes, the whole call last
  std::set<int> codes;                // the error codes the method may answer
  std::vector<std::string> outcomes;  // what else a faulted run may leave
};

std::vector<MethodCase> Cases() {
  Json::Value get(Json::objectValue);
  get["id"].append("c1");
  get["id"].append("c2");
  get["additional"].append("sync_shares");
  Json::Value list(Json::objectValue);
  list["additional"].append("sync_shares");
  list["sort_by"] = "name";
  std::vector<MethodCase> cases = {
      {"get", "get", get, kMulti, {kMulti}, {403, 705, 709}, {}},
      {"list", "list", list, kMulti, {kMulti}, {403, 700, 705, 709}, {}},
  };
  for (const vorn::test::WriteCase& w : vorn::test::WriteCases()) {
    cases.push_back({w.name, "delete", w.params, w.before, w.states, {403, 709}, w.faulted});
  }
  return cases;
}

// What a child saw of its run.
struct Outcome {
  bool success = false;
  int code = 0;
  long calls = 0;    // of the faulted operation
  int lock = -2;     // the lock's value before the child ended
  int retired = 0;   // QUORSemRetired()
  int same_ids = 0;  // real, effective and saved ids and groups as before
};

struct Ids {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  std::vector<gid_t> groups;
  static Ids Now() {
    Ids ids;
    getresuid(&ids.ruid, &ids.euid, &ids.suid);
    getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    ids.groups.resize(static_cast<size_t>(getgroups(0, nullptr)));
    ids.groups.resize(static_cast<size_t>(getgroups(static_cast<int>(ids.groups.size()), ids.groups.data())));
    return ids;
  }
  bool operator==(const Ids& o) const {
    return ruid == o.ruid && euid == o.euid && suid == o.suid && rgid == o.rgid && egid == o.egid && sgid == o.sgid &&
           groups == o.groups;
  }
};

class FaultLoop : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(modules_.Load(vorn::test::ModulePath(), &error)) << error;
    vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=c7\nClientName=Seven\n");
  }

  // One run in a child process with `faults`; the child's exit status is
  // 0, or the leak checker's.
  Outcome Run(const MethodCase& c, const std::string& faults, const char* op, bool host_user, int* status) {
    Outcome out;
    int pipefd[2];
    if (pipe(pipefd) != 0) return out;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      const gid_t nogroup = kNobody;
      if (host_user && (setgroups(1, &nogroup) != 0 || setresgid(0, kNobody, 0) != 0 || setresuid(0, kNobody, 0) != 0))
        _exit(3);
      const Ids before = Ids::Now();
      Outcome o;
      if (QUORTEST_SetFail(faults.c_str()) == 0) {
        VORN::APIRequest request;
        for (const std::string& name : c.params.getMemberNames()) request.SetParam(name, c.params[name]);
        VORN::APIResponse response;
        modules_.Dispatch("VORN.QEL.Server.Pair", 1, c.method, request, response);
        o.success = response.IsSuccess();
        o.code = response.ErrorCode();
        o.calls = QUORTEST_CallCount(op);
        o.lock = LockValue();
        o.retired = QUORSemRetired();
        o.same_ids = Ids::Now() == before;
      }
      ssize_t ignored = write(pipefd[1], &o, sizeof o);
      (void)ignored;
      close(pipefd[1]);
      // Root again for the leak checker, which runs at exit (hence not _exit).
      if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0) _exit(4);
      std::exit(0);
    }
    close(pipefd[1]);
    const bool got = read(pipefd[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(pipefd[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (!got) out.lock = -3;
    return out;
  }

  // Runs `c` with each operation failed at each of its calls, once and from
  // then on; the number of runs that met their fault.
  int FailEveryCall(const MethodCase& c, bool host_user) {
    int runs = 0;
    for (const char* op : kOperations) {
      for (const char* from : {"", "+"}) {
        for (int k = 1;; ++k) {
          if (k == 200) {
            ADD_FAILURE() << c.name << " with " << op << from << ": the call never completed";
            break;
          }
          const std::string faults = std::string(op) + "@" + std::to_string(k) + from;
          SCOPED_TRACE(c.name + (host_user ? " as the host user" : " as root") + " with " + faults);
          WriteRegistry(c.before);
          int status = -1;
          const Outcome o = Run(c, faults, op, host_user, &status);
          EXPECT_EQ(status, 0) << "the child failed or leaked";
          if (o.lock == -3) {
            ADD_FAILURE() << "no outcome";
            break;
          }
          if (o.calls < k) {
            // The k-th call never came: the method ran without the fault.
            EXPECT_TRUE(o.success) << o.code;
            EXPECT_EQ(Registry(), c.states.back());
            break;
          }
          ++runs;
          ExpectSound(c, op, k, o);
        }
      }
    }
    return runs;
  }

  static void ExpectSound(const MethodCase& c, const std::string& op, int k, const Outcome& o) {
    EXPECT_TRUE(o.success || c.codes.count(o.code) != 0) << "answered " << o.code;
    const std::string text = Registry();
    EXPECT_TRUE(std::find(c.states.begin(), c.states.end(), text) != c.states.end() ||
                std::find(c.outcomes.begin(), c.outcomes.end(), text) != c.outcomes.end())
        << "not a prefix state:\n"
        << text;
    EXPECT_TRUE(o.same_ids) << "the process's ids changed";
    // Every write of these calls comes after their first lock: without it
    // nothing is written.
    if (op == "SemLock" && k == 1) {
      EXPECT_TRUE(text == c.before) << "written without the lock";
    }
    // A failed unlock keeps the lock until the process ends; any other run
    // gives it back (-1: never opened).
    if (op == "SemUnlock") {
      EXPECT_EQ(o.retired, 1);
      EXPECT_EQ(o.lock, 0);
    } else {
      EXPECT_EQ(o.retired, 0);
      EXPECT_TRUE(o.lock == 1 || o.lock == -1) << o.lock;
    }
  }

  VORN::ModuleSet modules_;
};

TEST_F(FaultLoop, EveryOperationFailedAtEveryCallAnswersAListedCodeAndLeavesAPrefixState) {
  vorn::test::SyslogCapture log;  // the module's failure lines, kept off the system log
  int runs = 0;
  for (const MethodCase& c : Cases()) {
    for (bool host_user : {false, true}) {
      const int case_runs = FailEveryCall(c, host_user);
      std::printf("%s as %s: %d faulted runs\n", c.name.c_str(), host_user ? "the host user" : "root", case_runs);
      runs += case_runs;
    }
  }
  std::printf("%d faulted runs in all\n", runs);
  // Every failure line names its source and line, or is the core library's.
  static const std::regex kLine("^([a-z_]+:[0-9]+|quor:) .+$");
  for (const std::string& line : log.Texts()) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
}

}  // namespace
