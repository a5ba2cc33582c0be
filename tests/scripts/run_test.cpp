// make run: the address it serves on, the lines it prints and where the
// server's log goes, the sample registry it writes once and puts back on
// request, and its quiet build.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "make_run.h"

namespace {

using vorn::test::MakeRun;

// Gives the path alone and doesn't touch the disk: one test asks that no file is there yet,
// another overwrites it by hand between runs.
std::string Registry() { return vorn::test::DevRoot() + "/usr/vorn/etc/vornQEL.info"; }

// The number of clients that the printed curl line lists.
int ListedByCurlLine(const MakeRun& run) {
  // An answer without data or total also counts as 0, because JsonCpp reads a missing member as
  // null and null as the integer 0.
  return vorn::test::ShellJson(run.CurlCommand() + " -s")["data"]["total"].asInt();
}

TEST(MakeRun, ServesWhereAskedAndItsCurlLineWorks) {
  // Port 0 lets the system pick a free port, so the test can't collide with another server. The
  // last row names the port twice and is accepted because both agree.
  const std::map<std::string, std::string> rows[] = {
      {{"PORT", "0"}},
      {{"LISTEN", "127.0.0.1:0"}},
      {{"LISTEN", "127.0.0.1"}, {"PORT", "0"}},
      {{"LISTEN", "127.0.0.1:0"}, {"PORT", "0"}},
  };
  for (const auto& env : rows) {
    SCOPED_TRACE(testing::PrintToString(env));
    // The destructor stops the server at the end of each pass, so two runs never share the
    // development prefix at once.
    MakeRun run(env);
    ASSERT_TRUE(run.Serving()) << run.Output() << run.Errors();
    // The port may not start with 0, so a URL that merely repeats the requested port 0 fails; it
    // has to be the port actually bound.
    EXPECT_TRUE(std::regex_match(run.Url(), std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*/"))) << run.Url();
    EXPECT_NE(run.CurlCommand().find("'" + run.Url() + "webapi/entry.cgi?"), std::string::npos) << run.CurlCommand();
    EXPECT_EQ(ListedByCurlLine(run), 3);
  }
}

// A refused address ends the script by itself, so the test can Wait() without a Stop(). Status 2
// stands for bad settings, unlike the 1 of a server that could not start.
TEST(MakeRun, RefusesAnAddressItWouldHaveToGuess) {
  const struct {
    std::map<std::string, std::string> env;
    const char* says;
  } rows[] = {
      {{{"LISTEN", "127.0.0.1:5000"}, {"PORT", "6000"}}, "LISTEN=127.0.0.1:5000 names port 5000 but PORT=6000"},
      {{{"PORT", "http"}}, "PORT=http is not a port number"},
      {{{"LISTEN", "127.0.0.1:"}}, "ends in ':' without a port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    MakeRun run(row.env);
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_NE(run.Errors().find(row.says), std::string::npos) << run.Errors();
    // This needs a development prefix in which no serving run has written the sample yet.
    EXPECT_FALSE(vorn::test::FileExists(Registry())) << "nothing is written before the address is settled";
  }
}

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines, so the last
// element is the last line printed. Empty lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The login URL and the curl line stay the last lines on screen: the
// server's log, a line per request, goes to a file, or to stderr with
// VERBOSE=1.
TEST(MakeRun, EndsWithTheLoginUrlAndTheCurlLineAndLogsElsewhere) {
  const std::string log = vorn::test::DevRoot() + "/usr/vorn/var/log/vorn-webapi.log";
  const char* access = "access: 127.0.0.1 GET /webapi/entry.cgi http=200 api=VORN.QEL.Server.Pair method=list";
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "VERBOSE=1" : "quiet");
    // The empty value removes VERBOSE, so one set in the tester's own environment can't make the
    // quiet pass verbose.
    MakeRun run(vorn::test::Env{{"PORT", "0"}, {"VERBOSE", verbose ? "1" : ""}});
    ASSERT_TRUE(run.Serving()) << run.Output() << run.Errors();
    // This request also produces the access line looked for below.
    EXPECT_EQ(ListedByCurlLine(run), 3);
    // The server is stopped before its log and stderr are read, so nothing is added to them during
    // the checks.
    run.Stop();

    const std::vector<std::string> lines = Lines(run.Output());
    // The indexes below count back from the end; with fewer than five lines the unsigned
    // subtraction would wrap around.
    ASSERT_GE(lines.size(), 5u) << run.Output();
    // rfind(prefix, 0) == 0 means "starts with". Counted from the end, the login lines are fifth
    // and fourth, and the curl command takes the last two.
    EXPECT_EQ(lines[lines.size() - 5].rfind("vorn-webapi: log in at " + run.Url() + "?token=", 0), 0u) << run.Output();
    EXPECT_EQ(lines[lines.size() - 4].rfind("vorn-webapi: log in read-only at " + run.Url() + "?token=", 0), 0u)
        << run.Output();
    EXPECT_EQ(lines[lines.size() - 2].rfind("  curl ", 0), 0u) << run.Output();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("listening") != std::string::npos; }),
              1)
        << run.Output();
    const std::string names_log = "the server's log goes to " + log;
    if (verbose) {
      EXPECT_EQ(run.Output().find(names_log), std::string::npos) << run.Output();
      EXPECT_NE(run.Errors().find(access), std::string::npos) << run.Errors();
    } else {
      EXPECT_NE(run.Output().find(names_log), std::string::npos) << run.Output();
      EXPECT_NE(vorn::test::ReadFile(log).find(access), std::string::npos) << vorn::test::ReadFile(log);
      // The bare prefix is searched here, not the full access text, so a log line of any request
      // on stderr fails the quiet pass.
      EXPECT_EQ(run.Errors().find("access:"), std::string::npos) << run.Errors();
    }
  }
}

// make run serves with an audit journal and a read-only token: the second
// login address is read-only, a delete with the token is journaled, and
// SERVE_OPTS reaches the server.
TEST(MakeRun, ServesWithAnAuditJournalAndAReadOnlyTokenAndPassesServeOpts) {
  MakeRun run(vorn::test::Env{{"PORT", "0"}});
  ASSERT_TRUE(run.Serving()) << run.Output() << run.Errors();
  std::smatch read_only;
  // The match keeps iterators into the searched string, so this copy has to stay alive and
  // unchanged while read_only is used.
  const std::string out = run.Output();
  ASSERT_TRUE(std::regex_search(out, read_only, std::regex("log in read-only at [^ ]*\\?token=([A-Za-z0-9_-]+)\n")))
      << out;
  const std::string entry = run.Url() + "webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=";
  // The body is thrown away and -w prints the code, so the output is exactly a text such as "200".
  // The method may carry further parameters, as it is appended to the end of the URL.
  const auto status = [&](const std::string& token, const std::string& method) {
    return vorn::test::Run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                            "Authorization: Bearer " + token, entry + method})
        .out;
  };
  // The 200 shows that the server knows this token, so the 403 that follows is about the method
  // and not about an unknown token.
  EXPECT_EQ(status(read_only[1].str(), "list"), "200");
  EXPECT_EQ(status(read_only[1].str(), "delete&id=c1003&id_type=client"), "403");
  std::string token = vorn::test::ReadFile(vorn::test::DevRoot() + "/usr/vorn/etc/vorn-webapi.token");
  // A newline left in the token would end up inside the Authorization header. Without one, find
  // gives npos and substr keeps the whole text.
  token = token.substr(0, token.find('\n'));
  EXPECT_EQ(status(token, "delete&id=c1003&id_type=client"), "200");
  run.Stop();
  const std::string audit = vorn::test::ReadFile(vorn::test::DevRoot() + "/usr/vorn/var/log/audit.log");
  EXPECT_NE(audit.find("\"method\":\"delete\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("c1003"), std::string::npos) << audit;

  // The server's refusal is the proof here: it can only complain about --tls-priorities if
  // SERVE_OPTS reached it.
  MakeRun passed(vorn::test::Env{{"PORT", "0"}, {"SERVE_OPTS", "--timeout 7 --tls-priorities NORMAL"}});
  EXPECT_EQ(passed.Wait(), 2);
  EXPECT_NE((passed.Output() + passed.Errors()).find("--tls-priorities needs --tls-cert"), std::string::npos)
      << passed.Output() << passed.Errors();
}

// The reason a server did not start is in its log; make run shows it.
TEST(MakeRun, ShowsWhyTheServerDidNotStart) {
  // This server has to live until the end of the test, since it holds the port that the second one
  // asks for.
  MakeRun first(vorn::test::Env{{"PORT", "0"}});
  ASSERT_TRUE(first.Serving()) << first.Errors();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(first.Url(), port, std::regex(":([0-9]+)/$"))) << first.Url();
  MakeRun second(vorn::test::Env{{"PORT", port[1].str()}});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Errors().find("Address already in use"), std::string::npos) << second.Errors();
}

TEST(MakeRun, BuildsQuietlyUnlessTheBuildFails) {
  const std::string log = vorn::test::MakeTempDir() + "/build.log";
  const std::string begins = "make run: building the things ... ";
  // The build tool is played by bash. Only "Building" lines count as files: the first row prints
  // three steps, the last of them linking, and reports 2 files.
  const struct {
    const char* name;
    std::string build;  // what the build tool says (bash)
    std::string verbose;
    int status;
    std::string out;
    std::string err_has;
  } rows[] = {
      {"compiled", "echo '[1/3] Building CXX object a.o'; echo '[2/3] Building CXX object b.o'; echo '[3/3] Linking'",
       "", 0, begins + "done, 2 files compiled\n", ""},
      {"nothing to do", "echo 'ninja: no work to do.'", "", 0, begins + "up to date\n", ""},
      {"failed", "echo 'a.cpp:1:1: error: boom'; exit 3", "", 3, begins + "failed\n",
       "a.cpp:1:1: error: boom\nmake run: the build failed with status 3; its output is above and in " + log},
      {"VERBOSE=1", "echo '[1/1] Building CXX object a.o'", "1", 0,
       begins + "\n[1/1] Building CXX object a.o\ndone, 1 file compiled\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const vorn::test::RunResult r =
        vorn::test::Run({"/bin/bash", vorn::test::SourceDir() + "/scripts/quiet-build.sh", log, "the things", "/bin/bash",
                      "-c", row.build},
                     {{"VERBOSE", row.verbose}});
    // The build's own status is passed on, so exit 3 comes out as 3.
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    // An empty err_has demands an empty stderr; it does not mean that anything goes.
    if (row.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(row.err_has), std::string::npos) << r.err;
    }
    // The command is run again directly for comparison. All rows share one log path, so this also
    // requires that each build replaces the log instead of appending to it.
    EXPECT_EQ(vorn::test::ReadFile(log), vorn::test::Run({"/bin/bash", "-c", row.build}).out) << "the log holds the output";
  }
}

TEST(MakeRun, WritesTheSampleOnceAndPutsItBackOnReset) {
  {
    MakeRun first(vorn::test::Env{{"PORT", "0"}});
    ASSERT_TRUE(first.Serving()) << first.Errors();
    EXPECT_NE(first.Output().find("wrote the sample registry"), std::string::npos);
  }
  // What the user changed stays across runs.
  vorn::test::WriteFile(Registry(), "[SHARE_docs]\nRunningID=c1\n");
  {
    MakeRun again(vorn::test::Env{{"PORT", "0"}});
    ASSERT_TRUE(again.Serving()) << again.Errors();
    EXPECT_EQ(again.Output().find("wrote the sample registry"), std::string::npos);
    // The hand-written file has a share but no client section, so 0 shows that it was kept; the
    // sample would give 3.
    EXPECT_EQ(ListedByCurlLine(again), 0);
  }
  // Declared outside a block so that this server is still running for the last step.
  MakeRun reset(vorn::test::Env{{"PORT", "0"}, {"RESET", "1"}});
  ASSERT_TRUE(reset.Serving()) << reset.Errors();
  EXPECT_NE(reset.Output().find("wrote the sample registry"), std::string::npos);
  EXPECT_EQ(ListedByCurlLine(reset), 3);

  // make sample, while the server runs: the server answers from the new file.
  vorn::test::WriteFile(Registry(), "");
  // Seeing 0 first makes sure that the 3 at the end comes from the script's new file and not from
  // the reset.
  EXPECT_EQ(ListedByCurlLine(reset), 0);
  const vorn::test::RunResult sample = vorn::test::Run(
      {"/bin/bash", vorn::test::SourceDir() + "/scripts/sample-registry.sh", vorn::test::ToolPath(),
       vorn::test::DevRoot() + "/usr/vorn/etc"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  EXPECT_EQ(ListedByCurlLine(reset), 3);
}

}  // namespace
