// vorn-webapi call, end to end: the envelope on stdout, the exit status, the
// usage errors, --user and --log-stderr.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <vorn/webapi.h>

#include "test_support.h"

namespace {

using vorn::test::RunResult;

// vorn-webapi call --module TEST_MODULE ARGS...
RunResult Call(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  // The module comes first, so args starts at the options or at API, VERSION and METHOD. Tests
  // that need another module, or none, build their own argv.
  std::vector<std::string> argv = {vorn::test::HostPath(), "call", "--module", TEST_MODULE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return vorn::test::Run(argv, env);
}

// The exit status follows "success": 0 when it is true, 1 when it is false, whatever the error
// code. In the first row a value that parses as JSON keeps its type, so a=5 gives the number 5 and
// e="5" a string. Anything else becomes a string, such as abc, "1 2" or the empty d. The split is
// at the first '=', so i=x=y gives i the value "x=y".
TEST(CallTest, PrintsTheEnvelopeAndExitsByTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"Test.Echo", "1", "echo", "a=5", "b=abc", "c=[1,\"a\"]", "d=", "e=\"5\"", "f=null", "g=1 2",
        "h={\"k\":true}", "i=x=y"},
       0,
       R"({"success":true,"data":{"a":5,"b":"abc","c":[1,"a"],"d":"","e":"5","f":null,"g":"1 2","h":{"k":true},"i":"x=y"}})"},
      {{"Test.Echo", "2", "echo"}, 0, R"({"success":true,"data":"v2"})"},
      {{"Test.Echo", "1", "fail", "code=709"}, 1, R"({"success":false,"error":{"code":709}})"},
      {{"Test.Echo", "1", "throw_int"}, 1, R"({"success":false,"error":{"code":100}})"},
      {{"Test.Echo", "1", "silent"}, 1, R"({"success":false,"error":{"code":100}})"},
      {{"Test.None", "1", "echo"}, 1, R"({"success":false,"error":{"code":102}})"},
      {{"Test.Echo", "1", "none"}, 1, R"({"success":false,"error":{"code":103}})"},
      {{"Test.Echo", "9", "echo"}, 1, R"({"success":false,"error":{"code":104}})"},
      {{"Test.Echo", "-1", "echo"}, 1, R"({"success":false,"error":{"code":104}})"},
      // Options may follow the positionals.
      {{"Test.Echo", "2", "echo", "--log-stderr"}, 0, R"({"success":true,"data":"v2"})"},
  };
  for (const Case& c : cases) {
    // The trace takes args[2] for the method, so a row needs its three positionals first; the
    // first row reads "echo 12".
    SCOPED_TRACE(c.args[2] + " " + std::to_string(c.args.size()));
    RunResult r = Call(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The comparison is byte for byte, so key order and spacing count, and any stray output on
    // stdout fails the row.
    EXPECT_EQ(r.out, c.out + "\n");
  }
}

// An answer many times the size of the pieces it is written in arrives whole
// and in order; a stdout that cannot take it is an error of the command.
TEST(CallTest, ALargeAnswerArrivesWholeAndAFullStdoutIsTold) {
  std::vector<std::string> args = {"Test.Echo", "1", "echo"};
  Json::Value expected(Json::objectValue);
  for (char name = 'a'; name <= 'f'; ++name) {
    std::string text;
    // The running number makes a lost or swapped piece show. After 0, 7, 14 and so on come a
    // two-byte UTF-8 letter, a lone 0xff, which is not valid UTF-8, and a quote that JSON must
    // escape. Each value ends just past 100000 bytes, below the 128 KiB that Linux usually allows
    // one argument, so the bulk is spread over six parameters.
    for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i) + (i % 7 == 0 ? "K\xc3\xbc\xff\"" : " ");
    args.push_back(std::string(1, name) + "=" + text);
    expected[std::string(1, name)] = text;
  }
  RunResult r = Call(args);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  Json::Value got = vorn::test::ParseJson(r.out);
  // This must come before the comparison, because expected holds the raw 0xff bytes.
  VORN::RestoreStrayBytes(&got);
  EXPECT_EQ(got["data"], expected);

  // The shell splits this string and nothing in it is quoted, so the host and module paths must
  // hold no spaces or shell characters.
  std::string command = vorn::test::HostPath() + " call --module " + TEST_MODULE_PATH + " Test.Echo 1 echo a=1";
  // Writes to /dev/full fail with ENOSPC. A short answer may meet that only when a buffer is
  // flushed, a long one while it is still being written; both must be told.
  for (const char* size : {"1", "100000"}) {
    SCOPED_TRACE(size);
    RunResult full =
        vorn::test::Run({"/bin/sh", "-c", command + " b=$(head -c " + size + " /dev/zero | tr '\\0' x) >/dev/full"});
    // The handler's answer is a success, yet the status is 2, as the caller did not get it.
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.err.find("cannot write the answer to stdout"), std::string::npos) << full.err;
  }
}

// Status 2 with an empty stdout sets these failures apart from status 1, where an error envelope
// is printed. 99999999999 is a whole number but does not fit 32 bits, so it gets the same message
// as "v1". One module that loads does not make up for a second that fails.
TEST(CallTest, UsageAndLoadFailuresExit2WithAMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // after "vorn-webapi call"
    const char* message;            // a part of stderr
  } cases[] = {
      {"name given twice", {"--module", TEST_MODULE_PATH, "Test.Echo", "1", "echo", "a=1", "a=2"},
       "parameter a is given twice"},
      {"no '='", {"--module", TEST_MODULE_PATH, "Test.Echo", "1", "echo", "a"}, "not NAME=VALUE"},
      {"empty name", {"--module", TEST_MODULE_PATH, "Test.Echo", "1", "echo", "=5"}, "empty NAME"},
      {"version not an integer", {"--module", TEST_MODULE_PATH, "Test.Echo", "v1", "echo"},
       "VERSION \"v1\" is not an integer"},
      {"version with extra text", {"--module", TEST_MODULE_PATH, "Test.Echo", "1.0", "echo"},
       "is not an integer"},
      {"version out of range", {"--module", TEST_MODULE_PATH, "Test.Echo", "99999999999", "echo"},
       "is not an integer"},
      {"method missing", {"--module", TEST_MODULE_PATH, "Test.Echo", "1"}, "METHOD"},
      {"unknown option", {"--module", TEST_MODULE_PATH, "--nope", "Test.Echo", "1", "echo"}, "--nope"},
      {"module missing", {"--module", "/nonexistent/libx.so", "Test.Echo", "1", "echo"},
       "cannot load module /nonexistent/libx.so"},
      {"module without GetAPITable", {"--module", NO_TABLE_PATH, "Test.Echo", "1", "echo"},
       "no GetAPITable"},
      {"second module fails", {"--module", TEST_MODULE_PATH, "--module", NO_TABLE_PATH, "Test.Echo", "1", "echo"},
       "no GetAPITable"},
      {"unknown user", {"--module", TEST_MODULE_PATH, "--user", "no-such-user-qel", "Test.Echo", "1", "echo"},
       "no such user: no-such-user-qel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Call is not used here because it would put the test module ahead of each row's own --module.
    std::vector<std::string> argv = {vorn::test::HostPath(), "call"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    RunResult r = vorn::test::Run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(CallTest, HelpTellsEveryOptionAndTheExitStatuses) {
  RunResult call = vorn::test::Run({vorn::test::HostPath(), "call", "--help"});
  EXPECT_EQ(call.status, 0);
  // The words are searched for anywhere in stdout, so this checks their presence, not their
  // layout. The numbers are error codes that the envelope test above provokes, such as 102 for an
  // unknown API.
  for (const char* word : {"--module", "--user", "--log-stderr", "API", "VERSION", "METHOD", "NAME=VALUE",
                           "Default:", "valid JSON", "Exit status", "102", "103", "104", "100"}) {
    EXPECT_NE(call.out.find(word), std::string::npos) << word << " missing in:\n" << call.out;
  }
  RunResult top = vorn::test::Run({vorn::test::HostPath(), "--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* word : {"call", "serve", "Exit status"}) {
    EXPECT_NE(top.out.find(word), std::string::npos) << word << " missing in:\n" << top.out;
  }
  EXPECT_EQ(vorn::test::Run({vorn::test::HostPath()}).status, 2);  // a subcommand is required
}

// ------------------------------------------------------------- --user

// The identity that the test module's "ids" handler reports.
Json::Value Ids(const std::vector<std::string>& options) {
  // The options go ahead of the positionals here, while the envelope test also puts one behind
  // them.
  std::vector<std::string> args = options;
  args.insert(args.end(), {"Test.Echo", "1", "ids"});
  RunResult r = Call(args);
  // ASSERT_EQ would not compile in a function that returns a value, so a failed call is recorded
  // and parsing goes on.
  EXPECT_EQ(r.status, 0) << r.err;
  return vorn::test::ParseJson(r.out)["data"];
}

// Json::Value compares the type as well as the number, so an unsigned 0 would differ from the 0
// parsed out of the answer.
Json::Value Array(std::vector<unsigned> values) {
  Json::Value a(Json::arrayValue);
  for (unsigned v : values) a.append(static_cast<Json::Int64>(v));  // as JSON text reads back
  return a;
}

// These tests must start as root, since both the bind mount and the change of user need it.
class CallUserTest : public testing::Test {
 protected:
  // Gives nobody a supplementary group of its own, in this test process's
  // private mount namespace only, so that the groups show initgroups' work.
  void SetUp() override {
    std::string group = vorn::test::MakeTempDir() + "/group";
    vorn::test::WriteFile(group, vorn::test::ReadFile("/etc/group") + "qeltestextra:x:4242:nobody\n");
    // The bind mount leaves the real file untouched, and the host started by the test inherits the
    // namespace, so its group lookup reads the extended copy.
    ASSERT_EQ(mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // The ids are looked up because the numbers of nobody and its group differ between systems.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  unsigned uid_ = 0;
  unsigned gid_ = 0;
};

// In each triple the middle number is the effective id, between the real and the saved one. Those
// two stay 0, which lets the process take root back later.
TEST_F(CallUserTest, EffectiveIdsAndGroupsBecomeTheUsersRealAndSavedStayRoot) {
  Json::Value ids = Ids({"--user", "nobody"});
  EXPECT_EQ(ids["uid"], Array({0, uid_, 0}));
  EXPECT_EQ(ids["gid"], Array({0, gid_, 0}));
  std::vector<unsigned> groups;
  for (const Json::Value& g : ids["groups"]) groups.push_back(g.asUInt());
  std::sort(groups.begin(), groups.end());
  // Exactly these two may appear: the primary group and the one added in SetUp. A group left over
  // from root would fail the comparison. Both lists are sorted because the kernel's order is not
  // part of the check.
  std::vector<unsigned> expected = {gid_, 4242};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
  EXPECT_TRUE(ids["raised"].asBool());
}

// The zeros are simply the ids of the test process, passed on unchanged.
TEST_F(CallUserTest, WithoutUserTheRequestRunsAsInvoked) {
  Json::Value ids = Ids({});
  EXPECT_EQ(ids["uid"], Array({0, 0, 0}));
  EXPECT_EQ(ids["gid"], Array({0, 0, 0}));
}

// The host already runs as nobody and asks for nobody, and is still refused: being root is the
// condition, not whether the ids would change.
TEST_F(CallUserTest, NotRootIsRefused) {
  // setpriv runs the host as nobody; the build tree must be readable by it.
  RunResult r = vorn::test::Run({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                              "--regid=" + std::to_string(gid_), "--clear-groups", vorn::test::HostPath(),
                              "call", "--module", TEST_MODULE_PATH, "--user", "nobody", "Test.Echo", "1",
                              "ids"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
}

// ------------------------------------------------------- --log-stderr

TEST(CallLogTest, LogStderrCopiesTheModulesSystemLogLines) {
  RunResult with = Call({"--log-stderr", "Test.Echo", "1", "log", "text=hello from the handler"});
  EXPECT_EQ(with.status, 0);
  // The log text must stay out of stdout, where it would break the one-line envelope.
  EXPECT_EQ(with.out, "{\"success\":true,\"data\":null}\n");
  EXPECT_NE(with.err.find("vorn-webapi"), std::string::npos) << with.err;
  EXPECT_NE(with.err.find("test module: hello from the handler"), std::string::npos) << with.err;

  // The same request without the option shows that the text reached stderr through --log-stderr
  // and was not written there by the handler itself.
  RunResult without = Call({"Test.Echo", "1", "log", "text=hello from the handler"});
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(without.err.find("hello from the handler"), std::string::npos) << without.err;
}

}  // namespace
