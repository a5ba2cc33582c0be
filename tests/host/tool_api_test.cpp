// What vorn-webapi serve offers tools beside the methods themselves:
// conditional answers of "list" and "get" and the read-only token.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>

#include <quor/quor.h>
#include <vorn/webapi.h>
#include <sys/statvfs.h>

#include <fcntl.h>

#include <future>

#include "api/audit.h"
#include "front_end/conditional.h"
#include "front_end/login_throttle.h"
#include "api/outcome.h"
#include "api/read_back.h"
#include "registry/registry.h"
#include "section_file.h"
#include "serve_fixture.h"
#include "front_end/session_table.h"

namespace {

using namespace vorn::test;

constexpr char kApi[] = "VORN.QEL.Server.Pair";
constexpr char kOutcome[] = "/webapi/outcome";
const std::string kRegistry =
    "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
    "[CLIENTID_c1]\nServerName=alpha\n[CLIENTID_c2]\nServerName=beta\n"
    "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n[SHARE_backup]\nRunningID=c2\nCompleteID=c2\n";
std::string HeaderOf(const Answer& a, const std::string& name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? "" : it->second;
}

// What a connection gets that goes over a per-client limit of `limit`: the
// connections before it are held open, each given time to be taken in.
std::string OverTheLimit(int port, int limit) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < limit; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RawConnection over(port);
  return over.ReadUntilClosed(std::chrono::seconds(5));
}

std::unique_ptr<Server> StartServer(const std::vector<std::string>& options = {}) {
  return std::make_unique<Server>(options);
}

Answer GetIf(const Server& server, const httplib::Params& fields, httplib::Headers headers, const std::string& tag) {
  if (!tag.empty()) headers.emplace("If-None-Match", tag);
  return Get(server, fields, headers);
}

httplib::Params ListFields() { return Fields(kApi, "list", {{"additional", R"(["sync_shares"])"}}); }

// Waits until the files of the tagged reads count as settled (2 s after
// their last change): until a "list" with `headers` answers a tag.
void Settle(const Server& server, const httplib::Headers& headers) {
  for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
    if (!HeaderOf(Get(server, ListFields(), headers), "ETag").empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no answer was tagged within 10 s";
}
void Settle(const Server& server) { Settle(server, server.Bearer()); }

TEST(IfNoneMatch, NamesTheTagInAnyOfItsForms) {
  const std::string tag = "\"0123abcd\"";
  struct Row {
    const char* header;
    bool names;
  } rows[] = {
      {"\"0123abcd\"", true},         {"W/\"0123abcd\"", true},   {" \"x\" , \"0123abcd\" ", true},
      {"*", true},                    {"", false},                {"\"0123abcd", false},
      {"0123abcd", false},            {"\"0123abcde\"", false},   {"\"x\", \"y\"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.header);
    EXPECT_EQ(vorn::serve::NoneMatchNames(r.header, tag), r.names);
  }
  EXPECT_FALSE(vorn::serve::NoneMatchNames("*", "")) << "an answer without a tag never matches";
}

// A 304 is decided in the front end: with every worker stopped it still
// answers, while a request that needs a worker runs into the deadline.
TEST(ConditionalAnswers, CurrentTagIsAnswered304WithoutAWorker) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=c2\nClientName=beta\n");
  auto server = StartServer({"--workers", "1", "--timeout", "2"});
  ASSERT_TRUE(server->running());
  Settle(*server);
  Answer first = GetIf(*server, ListFields(), server->Bearer(), "");
  ASSERT_EQ(first.status, 200) << first.text;
  const std::string tag = HeaderOf(first, "ETag");
  ASSERT_EQ(tag.size(), 34u) << tag;
  EXPECT_EQ(HeaderOf(GetIf(*server, ListFields(), server->Bearer(), ""), "ETag"), tag) << "the same state, the same tag";

  std::vector<pid_t> workers;
  for (pid_t zygote : ChildrenOf(server->pid())) workers = ChildrenOf(zygote);
  ASSERT_EQ(workers.size(), 1u);
  kill(workers[0], SIGSTOP);
  Answer cached = GetIf(*server, ListFields(), server->Bearer(), tag);
  Answer needs_worker = GetIf(*server, ListFields(), server->Bearer(), "\"other\"");
  kill(workers[0], SIGCONT);
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.text, "");
  EXPECT_EQ(HeaderOf(cached, "ETag"), tag);
  EXPECT_EQ(needs_worker.status, 504);

  // Another spelling of the same parameters is the same request.
  Answer respelled = GetIf(*server, Fields(kApi, "list", {{"additional", "[ \"sync_shares\" ]"}}), server->Bearer(), tag);
  EXPECT_EQ(respelled.status, 304);
  // The tag is the answer's: other parameters, another method or a failed
  // answer do not take it. A POST is answered whole (a 304 is for a GET).
  struct Row {
    const char* what;
    httplib::Params fields;
  } rows[] = {
      {"other parameters", Fields(kApi, "list", {})},
      {"get", Fields(kApi, "get", {{"id", "c1"}, {"additional", R"(["sync_shares"])"}})},
      {"an error answer", Fields(kApi, "list", {{"offset", "-1"}})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Answer a = GetIf(*server, r.fields, server->Bearer(), tag);
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_NE(HeaderOf(a, "ETag"), tag);
  }
  httplib::Headers conditional = server->Bearer();
  conditional.emplace("If-None-Match", tag);
  Answer posted = Take(server->Client().Post(kEntry, conditional, ListFields()));
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(HeaderOf(posted, "ETag"), tag);
  EXPECT_EQ(HeaderOf(GetIf(*server, Fields(kApi, "list", {{"offset", "-1"}}), server->Bearer(), ""), "ETag"), "");
  EXPECT_EQ(HeaderOf(GetIf(*server, Fields("Test.Echo", "echo"), server->Bearer(), ""), "ETag"), "")
      << "only the pairing API's reads are tagged";
}

// A file whose stat fails for any reason but its absence has no state that
// can be known: no tag then, and nothing matches, "*" included.
TEST(ConditionalAnswers, AStateThatCannotBeReadGivesNoTag) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/file", "x");
  ASSERT_EQ(symlink((dir + "/loop").c_str(), (dir + "/loop").c_str()), 0);
  const std::vector<std::string> long_name = {dir + "/" + std::string(300, 'n')};
  const struct Row {
    const char* what;
    std::vector<std::string> paths;
    bool settled;
  } rows[] = {
      {"a file", {dir + "/file"}, true},
      {"no file", {dir + "/none"}, true},
      {"no directory", {dir + "/file/below"}, true},
      {"a loop of links", {dir + "/loop"}, false},
      {"a name too long", long_name, false},
      {"a file, then a loop of links", {dir + "/file", dir + "/loop"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(vorn::serve::ReadFileState(r.paths, std::chrono::milliseconds(0)).settled, r.settled);
  }

  // The front end (nobody) may not look into the registry's directory.
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string etc = vorn::test::RegistryPath().substr(0, vorn::test::RegistryPath().rfind('/'));
  struct stat before {};
  ASSERT_EQ(stat(etc.c_str(), &before), 0);
  auto server = StartServer();
  ASSERT_TRUE(server->running());
  Settle(*server);
  const std::string tag = HeaderOf(Get(*server, ListFields(), server->Bearer()), "ETag");
  ASSERT_FALSE(tag.empty());
  ASSERT_EQ(chmod(etc.c_str(), 0700), 0);
  for (const std::string& match : {tag, std::string("*")}) {
    SCOPED_TRACE(match);
    Answer a = GetIf(*server, ListFields(), server->Bearer(), match);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(HeaderOf(a, "ETag"), "");
  }
  ASSERT_EQ(chmod(etc.c_str(), before.st_mode & 07777), 0);
  EXPECT_EQ(GetIf(*server, ListFields(), server->Bearer(), tag).status, 304);
}

// Every kind of change gives the old tag a 200 at once,
// gives no tag while the files are not settled (two writes in one tick of
// the file clock look alike), and a new tag after.
TEST(ConditionalAnswers, EveryKindOfChangeEndsTheTag) {
  using Change = void (*)(const std::string& path);
  const struct Row {
    const char* what;
    Change change;
    bool status_file;        // the change is to the service status
    bool file_remains = true;  // a file that is gone has no times to settle
    // The registry is a file of the build tree mounted over its path: the
    // test's own tree is a tmpfs, which records no times for writes
    // through a mapping (the tag cannot see those there, nor can the core
    // library's watch).
    bool on_disk = false;
  } rows[] = {
      {"in place, same size, times put back",
       [](const std::string& p) {
         struct stat before;
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         std::string text = vorn::test::ReadFile(p);
         text.replace(text.find("alpha"), 5, "gamma");
         int fd = open(p.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(futimens(fd, times), 0);
         close(fd);
       },
       false},
      {"renamed over, same size and times",
       [](const std::string& p) {
         struct stat before;
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         std::string text = vorn::test::ReadFile(p);
         text.replace(text.find("alpha"), 5, "delta");
         vorn::test::WriteFile(p + ".new", text);
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0), 0);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false},
      {"written through a shared mapping",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_RDWR);
         struct stat st;
         ASSERT_EQ(fstat(fd, &st), 0);
         char* map = static_cast<char*>(mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
         ASSERT_NE(map, MAP_FAILED);
         std::memcpy(std::search(map, map + st.st_size, "alpha", "alpha" + 5), "omega", 5);
         ASSERT_EQ(msync(map, st.st_size, MS_SYNC), 0);
         munmap(map, st.st_size);
         close(fd);
       },
       false, true, true},
      {"touched", [](const std::string& p) { ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }, false},
      {"another file mounted over it",
       [](const std::string& p) {
         const std::string text = vorn::test::ReadFile(p);
         const std::string over = p + ".over";
         vorn::test::WriteFile(over, text.substr(0, text.find("[SHARE_backup]")));
         ASSERT_EQ(mount(over.c_str(), p.c_str(), nullptr, MS_BIND, nullptr), 0);
       },
       false},
      {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, false, false},
      {"the service status rewritten",
       [](const std::string& p) { vorn::test::WriteFile(p, "[Status]\nClientID=c1\nClientName=alpha\n"); }, true},
  };
  auto server = StartServer();
  ASSERT_TRUE(server->running());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    umount2(vorn::test::RegistryPath().c_str(), MNT_DETACH);
    vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
    if (r.on_disk) {
      const std::string host = vorn::test::HostPath();
      const std::string disk = host.substr(0, host.rfind('/')) + "/tool_api_test.mapped";
      vorn::test::WriteFile(disk, kRegistry);
      ASSERT_EQ(mount(disk.c_str(), vorn::test::RegistryPath().c_str(), nullptr, MS_BIND, nullptr), 0);
      unlink(disk.c_str());  // the mount keeps it
    }
    vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=c2\nClientName=beta\n");
    Settle(*server);
    Answer before = GetIf(*server, ListFields(), server->Bearer(), "");
    const std::string tag = HeaderOf(before, "ETag");
    ASSERT_FALSE(tag.empty());
    ASSERT_EQ(GetIf(*server, ListFields(), server->Bearer(), tag).status, 304);

    r.change(r.status_file ? vorn::test::StatusPath() : vorn::test::RegistryPath());
    Answer changed = GetIf(*server, ListFields(), server->Bearer(), tag);
    EXPECT_EQ(changed.status, 200);
    if (r.file_remains) {
      EXPECT_EQ(HeaderOf(changed, "ETag"), "") << "not settled yet";
    }
    Settle(*server);
    Answer settled = GetIf(*server, ListFields(), server->Bearer(), tag);
    EXPECT_EQ(settled.status, 200);
    EXPECT_NE(HeaderOf(settled, "ETag"), "");
    EXPECT_NE(HeaderOf(settled, "ETag"), tag);
  }
  umount2(vorn::test::RegistryPath().c_str(), MNT_DETACH);
}

}  // namespace

namespace {

// The read-only token and its session read, and change nothing.
TEST(ReadOnlyToken, ReadsButIsRefusedEveryOtherMethod) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  auto server = StartServer({"--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server->running());
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  Answer a = Take(server->Client().Get("/?token=monitor-token-0123456789"));
  ASSERT_EQ(a.status, 303);
  const std::string set = HeaderOf(a, "Set-Cookie");
  const httplib::Headers session = {{"Cookie", set.substr(0, set.find(';'))}, {"Origin", server->origin()}};
  Answer full = Take(server->Client().Get("/?token=" + server->token()));
  EXPECT_NE(HeaderOf(full, "Set-Cookie"), set) << "a session of its own";

  for (const auto& [what, headers] : {std::make_pair("token", read_only), std::make_pair("session", session)}) {
    SCOPED_TRACE(what);
    Answer got = Get(*server, Fields(kApi, "get", {{"id", "c1"}}), headers);
    EXPECT_EQ(got.body, Envelope(R"({"success":true,"data":{"clients":[{"id":"c1","name":"alpha"}]}})")) << got.text;
    EXPECT_EQ(Post(*server, Fields(kApi, "list"), headers).status, 200);
    for (const httplib::Params& fields :
         {Fields(kApi, "delete", {{"id", "c1"}, {"id_type", ""}}), Fields("Test.Echo", "log", {{"text", "ran"}})}) {
      Answer refused = Post(*server, fields, headers);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, ErrorEnvelope(107)) << refused.text;
    }
    EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kRegistry);
  }
  // The two credentials' answers have tags of their own.
  Settle(*server, read_only);
  const std::string tag = HeaderOf(Get(*server, ListFields(), read_only), "ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(GetIf(*server, ListFields(), server->Bearer(), tag).status, 200);
  EXPECT_EQ(server->err().find("test module: ran"), std::string::npos);
  // The token itself still may.
  EXPECT_EQ(Post(*server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", ""}}), server->Bearer()).status, 200);
  EXPECT_NE(vorn::test::ReadFile(vorn::test::RegistryPath()), kRegistry);
}

TEST(ReadOnlyToken, MayNotBeTheTokenItself) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/token", "same-token\n", 0600);
  Server server({"--read-only-token-file", dir + "/token"}, dir + "/token");
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.exit_status(), 78) << "a file it cannot use";
  EXPECT_NE(server.err().find("read-only token"), std::string::npos) << server.err();
}

}  // namespace

namespace {

std::vector<Json::Value> JournalLines(const std::string& path) {
  std::vector<Json::Value> lines;
  std::istringstream text(vorn::test::ReadFile(path));
  std::string line;
  while (std::getline(text, line)) lines.push_back(vorn::test::ParseJson(line));
  return lines;
}

// Waits until the journal at `path` has `count` lines.
std::vector<Json::Value> WaitForLines(const std::string& path, size_t count) {
  std::vector<Json::Value> lines;
  for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
    lines = JournalLines(path);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

// Each call that may change state is one line: who, what, the answer, and
// what the registry shows afterwards. Reads are not journaled.
TEST(AuditJournal, RecordsWhoEndedWhichPairingAndWhatIsGone) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  const struct Row {
    const char* what;
    const char* quor_fail;  // faults of the workers' core library
    httplib::Params params;
    const char* ids;  // as the journal writes them
    const char* gone;
    const char* still_paired;
    const char* never_paired;
    const char* names;   // of the named clients, or of the folders' clients
    const char* owners;  // the client of each named folder before the call; null for none
    bool lock_failed = false;
  } rows[] = {
      {"a client", "", {{"id", "c1"}, {"id_type", "client"}}, R"(["c1"])", R"(["c1"])", "[]", "[]",
       R"({"c1":"alpha"})", "null"},
      {"shares, one of them unknown", "", {{"id", R"(["backup","nosuch"])"}, {"id_type", "sync_share"}},
       R"(["backup","nosuch"])", R"(["backup"])", "[]", R"(["nosuch"])", R"({"c2":"beta"})",
       R"({"backup":"c2"})"},
      {"the lock cannot be taken", "SemLock", {{"id", R"(["c1","","c2"])"}, {"id_type", "client"}},
       R"(["c1","","c2"])", "[]", R"(["c1","c2"])", "[]", R"({"c1":"alpha","c2":"beta"})", "null", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
    const std::string journal = vorn::test::MakeTempDir() + "/audit.log";
    setenv("QUOR_FAIL", r.quor_fail, 1);
    Server server({"--audit-log", journal, "--read-only-token-file", dir + "/read-only"});
    unsetenv("QUOR_FAIL");
    ASSERT_TRUE(server.running());
    EXPECT_EQ(Get(server, ListFields(), server.Bearer()).status, 200);
    Answer refused = Post(server, Fields(kApi, "delete", r.params), {{"Authorization", "Bearer monitor-token-0123456789"}});
    EXPECT_EQ(refused.status, 403);
    Answer deleted = Post(server, Fields(kApi, "delete", r.params), server.Bearer());
    EXPECT_EQ(deleted.status, 200);
    std::vector<Json::Value> lines = WaitForLines(journal, 3);
    ASSERT_EQ(lines.size(), 3u) << vorn::test::ReadFile(journal);

    const Json::Value& denied = lines[0];
    EXPECT_EQ(denied["credential"], "read-only token");
    EXPECT_EQ(denied["label"].asString().rfind("read-only:", 0), 0u) << denied;
    EXPECT_EQ(denied["http"], 403);
    EXPECT_EQ(denied["code"], 107);
    EXPECT_EQ(denied["phase"], "ended");
    EXPECT_FALSE(denied.isMember("gone")) << "a refused call changed nothing to read back";

    // The call that ran: a line before the worker ran it, and one after.
    const Json::Value& started = lines[1];
    Json::Value done = lines[2];
    EXPECT_EQ(started["phase"], "started");
    EXPECT_FALSE(started.isMember("http")) << started;
    EXPECT_EQ(started["ids"], vorn::test::ParseJson(r.ids));
    EXPECT_EQ(done["phase"], "ended");
    EXPECT_EQ(done["call"], started["call"]);
    EXPECT_NE(done["call"], denied["call"]);
    EXPECT_EQ(done["time"].asString().size(), 24u) << done;
    EXPECT_EQ(done["remote"], "127.0.0.1");
    EXPECT_EQ(done["credential"], "token");
    EXPECT_EQ(done["label"].asString().size(), 22u) << done;
    EXPECT_EQ(done["label"].asString().find(server.token()), std::string::npos);
    EXPECT_NE(denied["label"], done["label"]);
    EXPECT_EQ(done["api"], kApi);
    EXPECT_EQ(done["version"], 1);
    EXPECT_EQ(done["method"], "delete");
    EXPECT_EQ(done["ids"], vorn::test::ParseJson(r.ids));
    EXPECT_EQ(done["id_type"], r.params.find("id_type")->second);
    EXPECT_EQ(done["http"], 200);
    EXPECT_EQ(done["code"], 0);
    EXPECT_EQ(done["gone"], vorn::test::ParseJson(r.gone)) << done;
    EXPECT_EQ(done["still_paired"], vorn::test::ParseJson(r.still_paired)) << done;
    EXPECT_EQ(done["never_paired"], vorn::test::ParseJson(r.never_paired)) << done;
    EXPECT_EQ(done.get("names", Json::Value()), vorn::test::ParseJson(r.names)) << done;
    EXPECT_EQ(done.get("owners", Json::Value()), vorn::test::ParseJson(r.owners)) << done;
    EXPECT_EQ(started["owners"], done.get("owners", Json::Value())) << "a call whose end is never recorded still says whose";
    EXPECT_EQ(done.get("lock_failed", false).asBool(), r.lock_failed) << done;
    EXPECT_EQ(vorn::test::ReadFile(journal).find(server.token()), std::string::npos);

    // The page's view: one entry per call, newest first, for either credential.
    Answer recent = Take(server.Client().Get("/webapi/audit?limit=1", server.Bearer()));
    EXPECT_EQ(recent.status, 200);
    ASSERT_EQ(recent.body["data"]["entries"].size(), 1u) << recent.text;
    EXPECT_EQ(recent.body["data"]["entries"][0], done);
    EXPECT_EQ(Take(server.Client().Get("/webapi/audit", {{"Authorization", "Bearer monitor-token-0123456789"}}))
                  .body["data"]["entries"]
                  .size(),
              2u);
    EXPECT_EQ(Take(server.Client().Get("/webapi/audit")).status, 401);
  }
}

// A label tells tokens apart without letting anyone who reads the journal
// test guesses of a token: it is keyed with a secret of the server's run,
// so the same guessable token is labelled otherwise in each run.
TEST(AuditJournal, LabelsAreKeyedWithASecretOfTheRun) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/token", "Storage2026!\n", 0600);
  std::vector<std::string> labels;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const std::string journal = dir + "/audit-" + std::to_string(run) + ".log";
    vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
    Server server({"--audit-log", journal}, dir + "/token");
    ASSERT_TRUE(server.running());
    EXPECT_EQ(Post(server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), server.Bearer()).status, 200);
    std::vector<Json::Value> lines = WaitForLines(journal, 2);
    ASSERT_EQ(lines.size(), 2u);
    const std::string label = lines[1]["label"].asString();
    EXPECT_TRUE(std::regex_match(label, std::regex("token:[0-9a-f]{16}"))) << label;
    EXPECT_EQ(lines[0]["label"].asString(), label) << "both lines of a call";
    labels.push_back(label);
  }
  EXPECT_NE(labels[0], labels[1]);
}

// A write that fails is logged and costs the call nothing; SIGHUP opens the
// journal's path again, so that a rotated journal goes on in a new file.
TEST(AuditJournal, FailedWritesAreLoggedAndSighupOpensThePathAgain) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  {
    Server full({"--audit-log", "/dev/full"});
    ASSERT_TRUE(full.running());
    EXPECT_EQ(Post(full, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), full.Bearer()).status, 200);
    for (auto give_up = Clock::now() + std::chrono::seconds(10);
         full.err().find("cannot write to the audit log /dev/full") == std::string::npos && Clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(full.err().find("cannot write to the audit log /dev/full: No space left on device"), std::string::npos)
        << full.err();
  }
  const std::string logs = vorn::test::MakeTempDir();
  ASSERT_EQ(chmod(logs.c_str(), 0755), 0);  // as /var/log is
  const std::string journal = logs + "/audit.log";
  Server server({"--audit-log", journal});
  ASSERT_TRUE(server.running());
  Post(server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), server.Bearer());
  ASSERT_EQ(WaitForLines(journal, 2).size(), 2u);
  // As logrotate does it: the front end (nobody here) gets a new file of its own.
  ASSERT_EQ(rename(journal.c_str(), (journal + ".1").c_str()), 0);
  vorn::test::WriteFile(journal, "", 0640);
  ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0);
  kill(server.pid(), SIGHUP);
  for (auto give_up = Clock::now() + std::chrono::seconds(10);
       server.err().find("opened again") == std::string::npos && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Post(server, Fields(kApi, "delete", {{"id", "c2"}, {"id_type", "client"}}), server.Bearer());
  std::vector<Json::Value> fresh = WaitForLines(journal, 2);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[1]["ids"], vorn::test::ParseJson(R"(["c2"])"));
  EXPECT_EQ(JournalLines(journal + ".1").size(), 2u);
  EXPECT_EQ(server.Stop(), 0) << "SIGHUP does not stop the server";
  // A new run takes the journal's last entries in for the page.
  Server again({"--audit-log", journal});
  ASSERT_TRUE(again.running());
  Answer recent = Take(again.Client().Get("/webapi/audit", again.Bearer()));
  ASSERT_EQ(recent.body["data"]["entries"].size(), 1u) << recent.text;
  EXPECT_EQ(recent.body["data"]["entries"][0]["ids"], vorn::test::ParseJson(R"(["c2"])"));
  EXPECT_EQ(recent.body["data"]["entries"][0]["phase"], "ended");
}

}  // namespace

namespace {

// /metrics as Prometheus's own parser reads it: "name{k=v,...}" -> value,
// labels in name order. A text the parser refuses fails the test.
std::map<std::string, double> ScrapeMetrics(const Server& server, const httplib::Headers& headers) {
  Answer a = Take(server.Client().Get("/metrics", headers));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(HeaderOf(a, "Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  const std::string file = vorn::test::MakeTempDir() + "/metrics";
  vorn::test::WriteFile(file, a.text);
  vorn::test::RunResult parsed = vorn::test::Run(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "from prometheus_client.parser import text_string_to_metric_families\n"
       "out = {}\n"
       "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
       "    for s in family.samples:\n"
       "        labels = ','.join(f'{k}={v}' for k, v in sorted(s.labels.items()))\n"
       "        out[s.name + '{' + labels + '}'] = s.value\n"
       "print(json.dumps(out))\n",
       file});
  EXPECT_EQ(parsed.status, 0) << parsed.err << a.text;
  std::map<std::string, double> values;
  Json::Value json = vorn::test::ParseJson(parsed.out);
  for (const std::string& name : json.getMemberNames()) values[name] = json[name].asDouble();
  return values;
}

TEST(Metrics, CountRequestsWorkersRefusalsAndTheRegistry) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  Server server({"--workers", "2", "--read-only-token-file", dir + "/read-only", "--audit-log", "/dev/full"});
  ASSERT_TRUE(server.running());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(server, ListFields(), server.Bearer()).status, 200);
  EXPECT_EQ(Get(server, ListFields(), {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(Post(server, Fields(kApi, "delete", {{"id", "c9"}, {"id_type", "client"}}), read_only).status, 403);
  EXPECT_EQ(Get(server, Fields("Test.Crash", "segv"), server.Bearer()).status, 500);
  EXPECT_EQ(Take(server.Client().Get("/metrics")).status, 401);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the audit writer's failure

  std::map<std::string, double> m = ScrapeMetrics(server, read_only);
  struct Row {
    const char* sample;
    double value;
  } rows[] = {
      {"vorn_webapi_requests_total{code=0,method=list,status=200}", 3},
      {"vorn_webapi_requests_total{code=105,method=-,status=401}", 1},
      {"vorn_webapi_requests_total{code=107,method=delete,status=403}", 1},
      {"vorn_webapi_requests_total{code=100,method=other,status=500}", 1},  // a method the server does not know
      {"vorn_webapi_refused_requests_total{reason=unauthorized}", 2},  // the request and the scrape without a token
      {"vorn_webapi_refused_requests_total{reason=read_only}", 1},
      {"vorn_webapi_refused_connections_total{reason=connection_limit}", 0},
      {"vorn_webapi_refused_connections_total{reason=client_limit}", 0},
      {"vorn_webapi_worker_restarts_total{}", 1},
      {"vorn_webapi_workers{state=busy}", 0},
      {"vorn_webapi_workers{state=idle}", 2},
      // The refused delete's line failed; it and the crash's two lines wait to be tried again.
      {"vorn_webapi_audit_lines_total{result=failed}", 1},
      {"vorn_webapi_audit_lines_total{result=written}", 0},
      {"vorn_webapi_audit_lines_waiting{}", 3},
      {"vorn_registry_size_bytes{}", static_cast<double>(kRegistry.size())},
      {"vorn_registry_sections{}", 5},
      {"vorn_webapi_request_duration_seconds_count{}", 7},
      {"vorn_webapi_request_duration_seconds_bucket{le=+Inf}", 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sample);
    ASSERT_EQ(m.count(r.sample), 1u);
    EXPECT_EQ(m[r.sample], r.value);
  }
  struct stat st;
  ASSERT_EQ(stat(vorn::test::RegistryPath().c_str(), &st), 0);
  EXPECT_NEAR(m["vorn_registry_last_change_timestamp_seconds{}"], st.st_ctim.tv_sec + st.st_ctim.tv_nsec / 1e9, 1e-3);
  // A change of the registry shows in the next scrape.
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry + "[SHARE_more]\nRunningID=c1\nCompleteID=c1\n");
  m = ScrapeMetrics(server, server.Bearer());
  EXPECT_EQ(m["vorn_registry_sections{}"], 6);

  Server limited({"--max-connections-per-client", "1"});
  ASSERT_TRUE(limited.running());
  EXPECT_NE(OverTheLimit(limited.port(), 1).find("503"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the held connection is seen to close
  EXPECT_EQ(ScrapeMetrics(limited, limited.Bearer())["vorn_webapi_refused_connections_total{reason=client_limit}"], 1);
}

}  // namespace

namespace {

// Whatever a request names as its method, the series it counts in has one
// of the server's own labels, and the text stays valid for the parser (it
// reads it as UTF-8).
TEST(Metrics, LabelsComeFromAClosedSetWhateverTheRequestNames) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  Server server;
  ASSERT_TRUE(server.running());
  const struct Row {
    std::string method;  // as the request names it
    const char* series;  // where it counts
  } rows[] = {
      {"delete\t200\t0", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"\xff", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"list\n", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"li\"st\\", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"\xed\xb3\xbf", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"method-33", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"list", "vorn_webapi_requests_total{code=0,method=list,status=200}"},
      {"get", "vorn_webapi_requests_total{code=0,method=get,status=200}"},
  };
  std::map<std::string, double> expected;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    httplib::Params fields = Fields(kApi, r.method, {{"id", R"(["c1"])"}});
    EXPECT_EQ(Get(server, fields, server.Bearer()).status, 200);
    ++expected[r.series];
  }
  // A request is counted once its answer is sent: the last may come a
  // moment after its client has it. The scrapes count as route "metrics".
  std::map<std::string, double> requests;
  for (auto give_up = Clock::now() + std::chrono::seconds(5); requests != expected && Clock::now() < give_up;) {
    requests.clear();
    for (const auto& [name, value] : ScrapeMetrics(server, server.Bearer())) {
      if (name.rfind("vorn_webapi_requests_total{", 0) == 0 && name.find("method=metrics") == std::string::npos) {
        requests[name] = value;
      }
    }
    if (requests != expected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(requests, expected);
}

// Real answers of every method and every error, checked against the
// description that the server serves (tests/host/openapi_check.py, with a
// JSON Schema validator).
class DescribedAnswers {
 public:
  // With `status`, the answer must have it (the row tests what it names).
  void Add(const std::string& name, const std::string& path, const std::string& verb, const Answer& a,
           const std::string& schema = "", int status = 0) {
    if (status != 0) {
      EXPECT_EQ(a.status, status) << name;
    }
    Json::Value entry;
    entry["name"] = name;
    entry["path"] = path;
    entry["verb"] = verb;
    entry["status"] = a.status;
    const std::string type = HeaderOf(a, "Content-Type");
    entry["type"] = type.substr(0, type.find(';'));
    if (type == "application/json") entry["body"] = vorn::test::ParseJson(a.text);
    if (!schema.empty()) entry["schema"] = schema;
    answers_.append(entry);
  }
  void AddApi(const std::string& name, bool post, const Answer& a, const std::string& schema = "", int status = 0) {
    Add(name, kEntry, post ? "post" : "get", a, schema, status);
  }
  // Runs the check on `description`; its output.
  vorn::test::RunResult Check(const std::string& description) const {
    const std::string dir = vorn::test::MakeTempDir();
    vorn::test::WriteFile(dir + "/openapi.json", description);
    Json::StreamWriterBuilder writer;
    vorn::test::WriteFile(dir + "/answers.json", Json::writeString(writer, answers_));
    return vorn::test::Run({"/usr/bin/python3", std::string(QEL_SOURCE_DIR) + "/tests/host/openapi_check.py",
                         dir + "/openapi.json", dir + "/answers.json", std::string(QEL_SOURCE_DIR) + "/web/errors.json"});
  }

 private:
  Json::Value answers_{Json::arrayValue};
};

TEST(OpenApi, DescribesEveryAnswerOfEveryMethodAndError) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=c2\nClientName=beta\n");
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  auto server = StartServer({"--workers", "1", "--timeout", "2", "--read-only-token-file", dir + "/read-only",
                             "--audit-log", dir + "/audit.log"});
  ASSERT_TRUE(server->running());
  const httplib::Headers bearer = server->Bearer();

  // Served without a credential, as the file is.
  Answer description = Take(server->Client().Get("/webapi/openapi.json"));
  ASSERT_EQ(description.status, 200);
  EXPECT_EQ(description.text, vorn::test::ReadFile(std::string(QEL_SOURCE_DIR) + "/web/openapi.json"));

  DescribedAnswers answers;
  const struct Row {
    const char* name;
    httplib::Params fields;
    const char* schema;
  } rows[] = {
      {"list", Fields(kApi, "list", {{"additional", R"(["sync_shares"])"}, {"sort_by", "name"}}), "ListAnswer"},
      {"list, a page", Fields(kApi, "list", {{"offset", "1"}, {"limit", "1"}}), "ListAnswer"},
      {"list, the count", Fields(kApi, "list", {{"limit", "0"}}), "ListAnswer"},
      {"get", Fields(kApi, "get", {{"id", R"(["c2","c9","c1"])"}, {"additional", R"(["sync_shares"])"}}), "GetAnswer"},
      {"get, no id", Fields(kApi, "get"), "GetAnswer"},
      {"list, 402", Fields(kApi, "list", {{"offset", "-1"}}), "Error"},
      {"delete, 114", Fields(kApi, "delete", {{"id", "c9"}}), "Error"},
      {"delete, 401", Fields(kApi, "delete", {{"id", "5"}, {"id_type", "client"}}), "Error"},
      {"102", Fields("No.Such.API", "list"), "Error"},
      {"103", Fields(kApi, "none"), "Error"},
      {"104", Fields(kApi, "list", {}, "9"), "Error"},
      {"400 106", Fields(kApi, "list", {}, "x"), "Error"},
      {"delete", Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), "DeleteAnswer"},
  };
  for (const Row& r : rows) {
    for (bool post : {false, true}) answers.AddApi(r.name, post, post ? Post(*server, r.fields, bearer) : Get(*server, r.fields, bearer), r.schema);
  }
  vorn::test::WriteFile(vorn::test::RegistryPath(), "[unclosed\n");
  answers.AddApi("list, a malformed registry", false, Get(*server, ListFields(), bearer), "Error");
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  Settle(*server, bearer);
  Answer tagged = Get(*server, ListFields(), bearer);
  answers.AddApi("304", false, GetIf(*server, ListFields(), bearer, HeaderOf(tagged, "ETag")), "", 304);
  answers.AddApi("401", false, Get(*server, ListFields(), {}), "", 401);
  answers.AddApi("403 107", true, Post(*server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", ""}}), read_only), "", 403);
  const std::string login = HeaderOf(Take(server->Client().Get("/?token=" + server->token())), "Set-Cookie");
  answers.AddApi("403 105", true,
                 Post(*server, ListFields(), {{"Cookie", login.substr(0, login.find(';'))}, {"Origin", "http://x.example"}}),
                 "", 403);
  answers.AddApi("405", false, Take(server->Client().Put(kEntry, bearer, "", "text/plain")), "", 405);
  answers.AddApi("415", true, Take(server->Client().Post(kEntry, bearer, "{}", "application/json")), "", 415);
  answers.AddApi("413", true, Take(server->Client().Post(kEntry, bearer, std::string(70000, 'a'),
                                                          "application/x-www-form-urlencoded")), "", 413);
  answers.AddApi("500", false, Get(*server, Fields("Test.Crash", "segv"), bearer), "", 500);
  // A delete sent with a request id has its outcome kept; so has a call
  // past its deadline, which goes on.
  httplib::Headers with_id = bearer;
  with_id.emplace("X-Request-Id", "described-delete-1");
  answers.AddApi("delete with a request id", true,
                 Post(*server, Fields(kApi, "delete", {{"id", "c2"}, {"id_type", "client"}}), with_id), "DeleteAnswer",
                 200);
  httplib::Headers hung_id = bearer;
  hung_id.emplace("X-Request-Id", "described-hang-1");
  answers.AddApi("504", false, Get(*server, Fields("Test.Crash", "hang"), hung_id), "", 504);
  answers.Add("outcome, finished", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=described-delete-1", read_only)), "", 200);
  answers.Add("outcome, running", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=described-hang-1", bearer)), "", 200);
  answers.Add("outcome, 404", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=nosuch-id-1", bearer)), "", 404);
  answers.Add("outcome, 400", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=short", bearer)), "", 400);
  answers.Add("outcome, 401", kOutcome, "get",
              Take(server->Client().Get("/webapi/outcome?request_id=described-delete-1")), "", 401);
  {
    // The answer to a connection over the limits is a fixed one of its own.
    Server limited({"--max-connections-per-client", "1"});
    ASSERT_TRUE(limited.running());
    const std::string text = OverTheLimit(limited.port(), 1);
    ASSERT_GT(text.size(), 12u);
    Answer busy;
    busy.status = std::atoi(text.substr(9, 3).c_str());
    busy.headers.emplace("Content-Type", text.find("Content-Type: text/plain") != std::string::npos ? "text/plain" : "?");
    answers.AddApi("503 over the limits", false, busy, "", 503);
  }
  answers.Add("audit", "/webapi/audit", "get", Take(server->Client().Get("/webapi/audit?limit=5", read_only)));
  answers.Add("audit, 400", "/webapi/audit", "get", Take(server->Client().Get("/webapi/audit?limit=-1", bearer)));
  answers.Add("audit, 401", "/webapi/audit", "get", Take(server->Client().Get("/webapi/audit")));
  {
    const std::string sessions = "/webapi/sessions", end = "/webapi/sessions/end";
    const httplib::Headers page = {{"Cookie", login.substr(0, login.find(';'))}, {"Origin", server->origin()}};
    const char* form = "application/x-www-form-urlencoded";
    answers.Add("sessions", sessions, "get", Take(server->Client().Get(sessions, page)), "", 200);
    answers.Add("sessions, 401", sessions, "get", Take(server->Client().Get(sessions)), "", 401);
    answers.Add("sessions, 403 107", sessions, "get", Take(server->Client().Get(sessions, read_only)), "", 403);
    answers.Add("sessions, 405", sessions, "get", Take(server->Client().Post(sessions, bearer, "", form)), "", 405);
    answers.Add("end, by label", end, "post", Take(server->Client().Post(end, bearer, "label=session:00000000", form)),
                "", 200);
    answers.Add("end, 400", end, "post", Take(server->Client().Post(end, bearer, "", form)), "", 400);
    answers.Add("end, 401", end, "post", Take(server->Client().Post(end, {}, "others=true", form)), "", 401);
    answers.Add("end, 403 107", end, "post", Take(server->Client().Post(end, read_only, "others=true", form)), "", 403);
    answers.Add("end, 405", end, "post", Take(server->Client().Get(end + "?others=true", bearer)), "", 405);
    answers.Add("end, 413", end, "post", Take(server->Client().Post(end, bearer, std::string(5000, 'a'), form)), "", 413);
    answers.Add("end, 415", end, "post", Take(server->Client().Post(end, bearer, "{}", "application/json")), "", 415);
    answers.Add("end, every other one", end, "post", Take(server->Client().Post(end, bearer, "others=true", form)), "",
                200);
  }
  answers.Add("metrics", "/metrics", "get", Take(server->Client().Get("/metrics", read_only)));
  answers.Add("metrics, 401", "/metrics", "get", Take(server->Client().Get("/metrics")));
  answers.Add("description", "/webapi/openapi.json", "get", description);

  vorn::test::RunResult checked = answers.Check(description.text);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The check catches drift: "list" described with an offset of another type.
  std::string drifted = description.text;
  const std::string type = R"("type": "integer")";
  const size_t at = drifted.find(type, drifted.find(R"("offset": {)", drifted.find(R"("ListAnswer": {)")));
  ASSERT_NE(at, std::string::npos);
  drifted.replace(at, type.size(), R"("type": "string")");
  vorn::test::RunResult caught = answers.Check(drifted);
  EXPECT_EQ(caught.status, 1) << caught.out;
}

}  // namespace

namespace {

TEST(LoginThrottle, DelaysGrowPerAddressAndAreForgotten) {
  using vorn::serve::LoginThrottle;
  using ms = std::chrono::milliseconds;
  LoginThrottle throttle;
  auto t = LoginThrottle::Clock::now();
  const long expected[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(throttle.Failed("10.0.0.1", t += ms(10)).count(), expected[i]);
  }
  EXPECT_EQ(throttle.Failed("10.0.0.2", t).count(), 0) << "another address starts from nothing";
  EXPECT_EQ(throttle.Failed("10.0.0.1", t += LoginThrottle::kForget + ms(1)).count(), 0) << "a quiet address is forgotten";
}

TEST(LoginThrottle, OneRecordStandsForAnIpv6SlashSixtyFourAndForAMappedIpv4Address) {
  using vorn::serve::AddressGroup;
  const struct {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:0:5::9", "2001:db8:1::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"?", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AddressGroup(c.address), c.group);
  }
  // Two hosts of one /64 share the free refusals.
  vorn::serve::LoginThrottle throttle(1);
  const auto t = vorn::serve::LoginThrottle::Clock::now();
  EXPECT_EQ(throttle.Failed(AddressGroup("2001:db8::1"), t).count(), 0);
  EXPECT_GT(throttle.Failed(AddressGroup("2001:db8::2"), t).count(), 0);
}

// A full table never lets an address through unslowed: unknown ones share
// a record with no free refusals until a quiet one can be forgotten.
TEST(LoginThrottle, AFullTableSlowsUnknownAddressesTogetherAndForgetsOnlyQuietOnes) {
  using vorn::serve::LoginThrottle;
  using ms = std::chrono::milliseconds;
  LoginThrottle throttle(1, 2);
  auto t = LoginThrottle::Clock::now();
  const struct {
    const char* group;
    ms after;  // since the row before
    long delay;
  } steps[] = {
      {"a", ms(0), 0},
      {"b", ms(1), 0},
      {"c", ms(1), 250},  // the table is full: no free refusal
      {"d", ms(1), 500},  // shares c's record
      {"a", ms(1), 250},  // a known one keeps its own
      {"e", LoginThrottle::kForget - ms(4), 1000},  // b has been quiet a little less than kForget
      {"e", ms(2), 0},    // now b is forgotten, e takes its place
      {"f", ms(0), 2000},  // a and e are not quiet
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.group) + " after " + std::to_string(step.after.count()) + " ms");
    t += step.after;
    EXPECT_EQ(throttle.Failed(step.group, t).count(), step.delay);
  }
}

TEST(LoginThrottle, ARightCredentialWaitsForTheHeldRefusalsOfItsGroupOnly) {
  using vorn::serve::LoginThrottle;
  using ms = std::chrono::milliseconds;
  LoginThrottle throttle(1);
  const auto t = LoginThrottle::Clock::now();
  EXPECT_EQ(throttle.Failed("a", t).count(), 0);
  EXPECT_EQ(throttle.Pending("a", t).count(), 0) << "a refusal answered at once holds nothing";
  EXPECT_EQ(throttle.Failed("a", t).count(), 250);
  EXPECT_EQ(throttle.Pending("a", t + ms(100)).count(), 150);
  EXPECT_EQ(throttle.Pending("b", t + ms(100)).count(), 0);
  EXPECT_EQ(throttle.Pending("a", t + ms(250)).count(), 0);
}

// One request from `source` with `token`: its HTTP status, when it ended.
struct Timed {
  int status = 0;
  Clock::time_point end;
};
Timed Login(int port, const std::string& source, const std::string& token) {
  const std::string text = Exchange(port,
                                    "GET /webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list HTTP/1.1\r\n"
                                    "Host: x\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n\r\n",
                                    std::chrono::seconds(20), source);
  return Timed{text.size() > 12 ? std::atoi(text.substr(9, 3).c_str()) : 0, Clock::now()};
}

// Wrong tokens from one address are answered later and later; the right
// token, from that address or another, is answered at once meanwhile.
TEST(LoginThrottle, SlowsRepeatedWrongTokensOfOneAddressOnly) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  Server server;
  ASSERT_TRUE(server.running());
  for (int i = 0; i < vorn::serve::LoginThrottle::kFree; ++i) EXPECT_EQ(Login(server.port(), "127.0.0.2", "guess").status, 401);
  auto start = Clock::now();
  EXPECT_EQ(Login(server.port(), "127.0.0.2", "guess").status, 401);
  EXPECT_GE(Clock::now() - start, vorn::serve::LoginThrottle::kFirstDelay);

  // The next refusal is held for twice as long; meanwhile the right token
  // answers at once from another address, and from the guessing one only
  // with that refusal (else a guesser could tell a right guess by its
  // answer's time and never wait for the refusals).
  Timed refused;
  const auto guessed = Clock::now();
  std::thread guessing([&] { refused = Login(server.port(), "127.0.0.2", "guess"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Timed other = Login(server.port(), "127.0.0.3", server.token());
  Timed same = Login(server.port(), "127.0.0.2", server.token());
  guessing.join();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(same.status, 200);
  EXPECT_LT(other.end, refused.end);
  EXPECT_LT(other.end - guessed, vorn::serve::LoginThrottle::kFirstDelay);
  EXPECT_GE(same.end - guessed, 2 * vorn::serve::LoginThrottle::kFirstDelay);
  EXPECT_EQ(Login(server.port(), "127.0.0.4", "guess").status, 401);

  std::map<std::string, double> m = ScrapeMetrics(server, server.Bearer());
  EXPECT_EQ(m["vorn_webapi_failed_logins_total{}"], vorn::serve::LoginThrottle::kFree + 3);
  EXPECT_EQ(m["vorn_webapi_delayed_logins_total{}"], 2);
}

// Whichever way a wrong credential comes, it counts against its address
// and is held back alike once the free ones are spent.
TEST(LoginThrottle, EveryWayOfPresentingACredentialIsSlowedAndCounted) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string self = "Origin: " + server.origin() + "\r\n";
  const std::string api = "GET /webapi/entry.cgi?api=Test.Echo&version=1&method=echo HTTP/1.1\r\n" + host;
  const std::string wrong_cookie = "Cookie: vorn_webapi_session=guess\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } ways[] = {
      {"Bearer token", api + "Authorization: Bearer guess\r\n", 401},
      {"session cookie", api + self + wrong_cookie, 401},
      {"login URL", "GET /?token=guess HTTP/1.1\r\n" + host, 401},
      {"login form", "POST /login HTTP/1.1\r\n" + host + self +
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n",
       401},
      {"the page with a session cookie", "GET / HTTP/1.1\r\n" + host + wrong_cookie, 200},
      {"metrics", "GET /metrics HTTP/1.1\r\n" + host + "Authorization: Bearer guess\r\n", 401},
  };
  int source = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string from = "127.0.3." + std::to_string(++source);
    const std::string request = way.request + "Connection: close\r\n\r\n" +
                                (way.request.rfind("POST", 0) == 0 ? "token=guess" : "");
    for (int i = 0; i <= vorn::serve::LoginThrottle::kFree; ++i) {
      SCOPED_TRACE(i + 1);
      const auto start = Clock::now();
      const std::string answer = Exchange(server.port(), request, std::chrono::seconds(10), from);
      const auto took = Clock::now() - start;
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(way.status));
      if (i < vorn::serve::LoginThrottle::kFree) {
        EXPECT_LT(took, vorn::serve::LoginThrottle::kFirstDelay);
      } else {
        EXPECT_GE(took, vorn::serve::LoginThrottle::kFirstDelay);
      }
    }
  }
  std::map<std::string, double> m = ScrapeMetrics(server, server.Bearer());
  EXPECT_EQ(m["vorn_webapi_failed_logins_total{}"], std::size(ways) * (vorn::serve::LoginThrottle::kFree + 1));
  EXPECT_EQ(m["vorn_webapi_delayed_logins_total{}"], std::size(ways));
}

}  // namespace

namespace {

Json::Value Outcome(const Server& server, const std::string& id) {
  return Take(server.Client().Get("/webapi/outcome?request_id=" + id, server.Bearer())).body;
}

double Restarts(const Server& server) {
  return ScrapeMetrics(server, server.Bearer())["vorn_webapi_worker_restarts_total{}"];
}

// The registry lock, held as another program of the product holds it.
class HeldLock {
 public:
  HeldLock() : sem_(QUORSemOpen(VORN_QEL::registry::kLockKey)) {
    EXPECT_GE(sem_, 0);
    EXPECT_EQ(QUORSemLock(sem_), 0);
  }
  ~HeldLock() {
    Release();
    QUORSemClose(sem_);
  }
  void Release() {
    if (std::exchange(held_, false)) EXPECT_EQ(QUORSemUnlock(sem_), 0);
  }

 private:
  int sem_;
  bool held_ = true;
};

// A delete that waits for the registry lock past --timeout: the caller is
// answered 504 at once and told where the outcome will be; the call runs on
// (its worker is not killed) and, once the lock is free, ends; its journal
// line and its outcome then say what is gone. A read past the deadline is
// still cut.
TEST(PastTheDeadline, ADeleteRunsOnToItsEndAndItsOutcomeShows) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string journal = vorn::test::MakeTempDir() + "/audit.log";
  Server server({"--timeout", "1", "--workers", "2", "--audit-log", journal});
  ASSERT_TRUE(server.running());
  const double restarts = Restarts(server);
  httplib::Headers headers = server.Bearer();
  headers.emplace("X-Request-Id", "late-delete-0001");
  HeldLock lock;
  const auto start = Clock::now();
  Answer late = Post(server, Fields(kApi, "delete", {{"id", R"(["c1","c9"])"}, {"id_type", "client"}}), headers);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body["success"], false);
  EXPECT_EQ(late.body["error"]["code"], 100);
  EXPECT_EQ(late.body["error"]["outcome"], "/webapi/outcome?request_id=late-delete-0001");
  EXPECT_NE(late.body["error"]["message"].asString().find("goes on"), std::string::npos) << late.text;
  EXPECT_EQ(HeaderOf(late, "X-Outcome-Location"), "/webapi/outcome?request_id=late-delete-0001");

  EXPECT_EQ(Outcome(server, "late-delete-0001"),
            vorn::test::ParseJson(R"({"success":true,"data":{"request_id":"late-delete-0001","finished":false}})"));
  std::vector<Json::Value> lines = WaitForLines(journal, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["phase"], "started");
  EXPECT_NE(server.err().find("ran past its deadline of 1 s"), std::string::npos) << server.err();
  // Meanwhile the other worker serves.
  EXPECT_EQ(Get(server, ListFields(), server.Bearer()).status, 200);

  lock.Release();
  Json::Value outcome;
  for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
    outcome = Outcome(server, "late-delete-0001")["data"];
    if (outcome["finished"].asBool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(outcome["finished"], true) << outcome;
  EXPECT_EQ(outcome["http"], 504);
  EXPECT_EQ(outcome["code"], 100);
  EXPECT_EQ(outcome["past_deadline"], true);
  EXPECT_EQ(outcome["final_code"], 0);
  EXPECT_EQ(outcome["ids"], vorn::test::ParseJson(R"(["c1","c9"])"));
  EXPECT_EQ(outcome["gone"], vorn::test::ParseJson(R"(["c1"])"));
  EXPECT_EQ(outcome["still_paired"], vorn::test::ParseJson("[]"));
  EXPECT_EQ(outcome["never_paired"], vorn::test::ParseJson(R"(["c9"])"));
  lines = WaitForLines(journal, 2);
  ASSERT_EQ(lines.size(), 2u);
  Json::Value ended = outcome;
  ended.removeMember("request_id");
  ended.removeMember("finished");
  EXPECT_EQ(lines[1], ended);
  EXPECT_EQ(lines[1]["call"], lines[0]["call"]);
  EXPECT_NE(server.err().find("past its deadline, ended after"), std::string::npos) << server.err();
  Answer left = Get(server, Fields(kApi, "get", {{"id", R"(["c1","c2"])"}}), server.Bearer());
  EXPECT_EQ(left.body["data"]["clients"].size(), 1u) << left.text;
  EXPECT_EQ(Restarts(server), restarts) << "the delete's worker was killed";

  // A read past the deadline is cut there, its worker replaced.
  Answer read = Get(server, Fields("Test.Crash", "get", {{"ms", "20000"}, {"die", "0"}, {"runs", "/dev/null"}}),
                    headers);
  EXPECT_EQ(read.status, 504);
  EXPECT_EQ(read.body, ErrorEnvelope(100));
  for (auto give_up = Clock::now() + std::chrono::seconds(10);
       Restarts(server) == restarts && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Restarts(server), restarts + 1);
}

// A delete in flight when the zygote dies (its worker with it) still gets
// its ended line, with the read-back, before the server exits.
TEST(AuditJournal, ADeleteInFlightWhenTheZygoteDiesIsJournaledToItsEnd) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string journal = vorn::test::MakeTempDir() + "/audit.log";
  Server server({"--timeout", "1", "--workers", "1", "--audit-log", journal});
  ASSERT_TRUE(server.running());
  std::vector<pid_t> zygote = ChildrenOf(server.pid());
  ASSERT_EQ(zygote.size(), 1u);
  HeldLock lock;
  Answer late = Post(server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), server.Bearer());
  EXPECT_EQ(late.status, 504);
  kill(zygote[0], SIGKILL);
  EXPECT_EQ(server.WaitForExit(std::chrono::seconds(10)), 3);
  std::vector<Json::Value> lines = JournalLines(journal);
  ASSERT_EQ(lines.size(), 2u) << vorn::test::ReadFile(journal);
  EXPECT_EQ(lines[0]["phase"], "started");
  EXPECT_EQ(lines[1]["phase"], "ended");
  EXPECT_EQ(lines[1]["http"], 504);
  EXPECT_EQ(lines[1]["past_deadline"], true);
  EXPECT_EQ(lines[1]["final_code"], Json::Value());
  EXPECT_EQ(lines[1]["still_paired"], vorn::test::ParseJson(R"(["c1"])")) << "the lock was held: nothing released";
}

TEST(RequestId, IsEightToSixtyFourOfTheUrlSafeCharacters) {
  const struct Row {
    std::string id;
    bool valid;
  } rows[] = {
      {"0123abcd", true}, {std::string(64, 'x'), true}, {"2f6c3e0e-5b1a-4c57-9a55-0f1d2b3c4d5e", true},
      {"A_b-C_d-", true}, {"0123abc", false}, {std::string(65, 'x'), false}, {"0123 abcd", false},
      {"0123abcd\n", false}, {"0123abc.", false}, {"0123abc%", false}, {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(vorn::serve::IsRequestId(r.id), r.valid) << r.id;
}

// Outcomes are kept 10 minutes from their end, the last 4096 of them; a
// call that still runs is not pushed out by newer ones.
TEST(OutcomeStore, KeepsEndedCallsTenMinutesAndTheNewestOnes) {
  using vorn::serve::OutcomeStore;
  const auto t0 = OutcomeStore::Clock::now();
  OutcomeStore store;
  Json::Value entry;
  entry["http"] = 200;
  Json::Value found;
  store.Begin("running-call", t0);
  EXPECT_TRUE(store.Find("running-call", &found, t0 + std::chrono::hours(5)));
  EXPECT_EQ(found["finished"], false);
  store.Begin("ended-call", t0);
  store.Finish("ended-call", entry, t0 + std::chrono::seconds(30));
  ASSERT_TRUE(store.Find("ended-call", &found, t0 + std::chrono::seconds(30) + OutcomeStore::kKeep -
                                                  std::chrono::seconds(1)));
  EXPECT_EQ(found["finished"], true);
  EXPECT_EQ(found["http"], 200);
  EXPECT_EQ(found["request_id"], "ended-call");
  EXPECT_FALSE(store.Find("ended-call", &found, t0 + std::chrono::seconds(30) + OutcomeStore::kKeep));
  EXPECT_FALSE(store.Find("never-sent", &found, t0));
  store.Finish("never-sent", entry, t0);  // an end without a start keeps nothing
  EXPECT_FALSE(store.Find("never-sent", &found, t0));

  // Past the bound the oldest ended call goes, though the running one is older.
  OutcomeStore full;
  full.Begin("running-call", t0);
  full.Begin("oldest-ended", t0);
  full.Finish("oldest-ended", entry, t0);
  for (size_t i = 0; i + 1 < OutcomeStore::kLimit; ++i) {
    const std::string id = "newer-" + std::to_string(i);
    full.Begin(id, t0);
    full.Finish(id, entry, t0);
  }
  EXPECT_FALSE(full.Find("oldest-ended", &found, t0));
  EXPECT_TRUE(full.Find("running-call", &found, t0));
  EXPECT_TRUE(full.Find("newer-0", &found, t0)) << "only as many as the bound asks go";
  EXPECT_TRUE(full.Find("newer-" + std::to_string(OutcomeStore::kLimit - 2), &found, t0));
  // The same id sent again stands for the new call.
  full.Begin("newer-0", t0);
  ASSERT_TRUE(full.Find("newer-0", &found, t0));
  EXPECT_EQ(found["finished"], false);
}

// What a delete's read-back tells of each id it named, from one read of
// the registry.
TEST(ReadBack, TellsGoneStillPairedAndNeverPaired) {
  const std::string registry =
      "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
      "[CLIENTID_c1]\nServerName=alpha\n[CLIENTID_c2]\nServerName=beta\n[CLIENTID_c3]\nServerName=gamma\n"
      "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n"
      "[SHARE_old]\nRunningID=\nCompleteID=c2\n"
      "[SHARE_half]\nRunningID=\nCompleteID=c4\n"  // ended between its two writes
      "[SHARE_free]\n"
      "[SHARE_nameless]\nRunningID=c5\nCompleteID=c5\n";
  vorn::quor::SectionFile file;
  ASSERT_EQ(vorn::quor::SectionFile::Parse(registry, &file), 0);
  const struct Row {
    const char* what;
    bool shares;
    std::vector<std::string> ids;
    std::vector<std::string> gone, still_paired, never_paired;
  } rows[] = {
      {"a paired client", false, {"c1"}, {}, {"c1"}, {}},
      {"released clients", false, {"c2", "c4"}, {"c2", "c4"}, {}, {}},
      {"a client section and no share", false, {"c3"}, {"c3"}, {}, {}},
      {"a share without the client's section", false, {"c5"}, {}, {"c5"}, {}},
      {"unknown, empty and NUL ids", false, {"c9", "", std::string("c1\0x", 4), "docs"}, {}, {}, {"c9", "docs"}},
      {"an id named twice", false, {"c1", "c2", "c1"}, {"c2"}, {"c1", "c1"}, {}},
      {"shares", true, {"docs", "old", "free", "half", "nosuch", "", "c1"}, {"old", "free", "half"}, {"docs"},
       {"nosuch", "c1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const vorn::serve::ReadBack back = vorn::serve::Classify(file, r.ids, r.shares);
    EXPECT_FALSE(back.failed);
    EXPECT_TRUE(back.names.empty()) << "no client was asked for by name";
    EXPECT_EQ(back.gone, r.gone);
    EXPECT_EQ(back.still_paired, r.still_paired);
    EXPECT_EQ(back.never_paired, r.never_paired);
  }
  // From the file: a missing one is an empty registry, a malformed one is no answer.
  const std::string dir = vorn::test::MakeTempDir();
  const vorn::serve::ReadBack missing = vorn::serve::ReadRegistryBack(dir + "/none", {"c1", "docs"}, false);
  EXPECT_FALSE(missing.failed);
  EXPECT_EQ(missing.never_paired, std::vector<std::string>({"c1", "docs"}));
  vorn::test::WriteFile(dir + "/bad", "[unclosed\n");
  EXPECT_TRUE(vorn::serve::ReadRegistryBack(dir + "/bad", {"c1"}, false).failed);
  vorn::test::WriteFile(dir + "/good", registry);
  EXPECT_EQ(vorn::serve::ReadRegistryBack(dir + "/good", {"c1", "c2"}, false).still_paired,
            std::vector<std::string>({"c1"}));
  // Names come from the client sections, which stay once a pairing ended;
  // a client without a section, or without a name in it, has none.
  const vorn::serve::ReadBack named =
      vorn::serve::ReadRegistryBack(dir + "/good", {"old"}, true, {"c2", "c5", "c9", "", "c1", "c2"});
  EXPECT_EQ(named.gone, std::vector<std::string>({"old"}));
  EXPECT_EQ(named.names, (std::map<std::string, std::string>{{"c1", "alpha"}, {"c2", "beta"}}));
  // The client each share belongs to, as read before a release empties it.
  EXPECT_EQ(vorn::serve::ShareOwners(dir + "/good", {"docs", "half", "old", "free", "nosuch", "", "c1"}),
            (std::map<std::string, std::string>{{"docs", "c1"}, {"half", "c4"}, {"old", "c2"}}));
  EXPECT_TRUE(vorn::serve::ShareOwners(dir + "/bad", {"docs"}).empty());
  EXPECT_TRUE(vorn::serve::ShareOwners(dir + "/none", {"docs"}).empty());
}

// A journal on a full disk: nothing is lost or torn. The lines wait in
// memory while the disk refuses them, a line that got only partly onto the
// disk is taken back, and once there is room they are all written, whole
// and in order; the log says so with the counts.
TEST(AuditJournal, OnAFullDiskLinesWaitAndAreWrittenWholeLater) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string dir = vorn::test::MakeTempDir() + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mount("qelaudit", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
  const std::string journal = dir + "/audit.log";
  Server server({"--audit-log", journal});
  ASSERT_TRUE(server.running());
  // Fill the disk, then give back one page: room for a few lines and a part.
  const std::string filler = dir + "/filler";
  {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_EQ(ftruncate(fd, st.st_size - 4096), 0);
    close(fd);
  }
  constexpr int kDeletes = 12;
  for (int i = 0; i < kDeletes; ++i) {
    EXPECT_EQ(Post(server, Fields(kApi, "delete", {{"id", "c" + std::to_string(i)}, {"id_type", "client"}}),
                   server.Bearer())
                  .status,
              200);
  }
  for (auto give_up = Clock::now() + std::chrono::seconds(10);
       server.err().find("lines wait in memory") == std::string::npos && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(server.err().find("cannot write to the audit log " + journal + ": No space left on device"),
            std::string::npos)
      << server.err();
  const std::string on_full = vorn::test::ReadFile(journal);
  EXPECT_TRUE(on_full.empty() || on_full.back() == '\n') << "a line cut short";
  const size_t written = JournalLines(journal).size();
  EXPECT_GT(written, 0u) << "the page given back took some lines, and a part of the next";
  EXPECT_LT(written, 2u * kDeletes);
  EXPECT_GT(ScrapeMetrics(server, server.Bearer())["vorn_webapi_audit_lines_waiting{}"], 0);
  // The page still shows every call.
  EXPECT_EQ(Take(server.Client().Get("/webapi/audit?limit=100", server.Bearer())).body["data"]["entries"].size(),
            static_cast<unsigned>(kDeletes));

  ASSERT_EQ(unlink(filler.c_str()), 0);
  std::vector<Json::Value> lines = WaitForLines(journal, 2 * kDeletes);
  ASSERT_EQ(lines.size(), 2u * kDeletes) << vorn::test::ReadFile(journal);
  for (int i = 0; i < kDeletes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[2 * i]["phase"], "started");
    EXPECT_EQ(lines[2 * i + 1]["phase"], "ended");
    EXPECT_EQ(lines[2 * i]["call"], lines[2 * i + 1]["call"]);
    EXPECT_EQ(lines[2 * i + 1]["ids"][0], "c" + std::to_string(i));
  }
  for (auto give_up = Clock::now() + std::chrono::seconds(10);
       server.err().find("can be written again") == std::string::npos && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(server.err().find("can be written again: " + std::to_string(2 * kDeletes - written) +
                              " lines written late, 0 lines dropped meanwhile"),
            std::string::npos)
      << server.err();
  EXPECT_EQ(ScrapeMetrics(server, server.Bearer())["vorn_webapi_audit_lines_waiting{}"], 0);
  server.Stop();
  ASSERT_EQ(umount(dir.c_str()), 0);
}

// A set of the registry's key that another user made first, with a mode of
// its own, keeps the workers from the lock: the server names its owner at
// start, and the journal says that the delete could not take the lock.
TEST(AuditJournal, ADeleteThatCouldNotTakeTheLockIsNotCountedAReleaseAndTheSetsOwnerIsNamed) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  semctl(semget(VORN_QEL::registry::kLockKey, 1, 0), 0, IPC_RMID);  // a set of an earlier test
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(12345, 12345, 12345) != 0 || setresuid(12345, 12345, 12345) != 0) _exit(1);
    const int sem = semget(VORN_QEL::registry::kLockKey, 1, IPC_CREAT | IPC_EXCL | 0600);
    struct sembuf free_it = {0, 1, 0};
    _exit(sem >= 0 && semop(sem, &free_it, 1) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  const std::string journal = vorn::test::MakeTempDir() + "/audit.log";
  // The workers take the identity of a user of their own, as the service's do.
  Server server({"--audit-log", journal, "--user", "nobody"});
  ASSERT_TRUE(server.running());
  const std::string named = "the registry semaphore (key " + std::to_string(VORN_QEL::registry::kLockKey) +
                            ") belongs to uid 12345 with mode 0600, not to root with mode 0666";
  EXPECT_NE(server.err().find("serve: " + named), std::string::npos) << server.err();
  EXPECT_EQ(Post(server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), server.Bearer()).status, 200);
  std::vector<Json::Value> lines = WaitForLines(journal, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["lock_failed"], true) << lines[1];
  EXPECT_EQ(lines[1]["still_paired"], vorn::test::ParseJson(R"(["c1"])"));
  EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kRegistry);
  EXPECT_NE(server.err().find("could not take the registry lock; what it named is not released by it: " + named),
            std::string::npos)
      << server.err();
  semctl(semget(VORN_QEL::registry::kLockKey, 1, 0), 0, IPC_RMID);
}

// A read-only token's refused calls cost the journal a bounded line each, at
// most so many a minute: they can neither fill the disk nor push the calls
// that ran out of the page's view.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(AuditJournal, RefusedCallsGetBoundedLinesAtABoundedRate) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  const std::string journal = dir + "/audit.log";
  Server server({"--audit-log", journal, "--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server.running());
  const size_t kId = vorn::serve::AuditJournal::kRefusedIdBytes;
  const size_t kText = vorn::serve::AuditJournal::kRefusedTextBytes;
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]";
  const struct Row {
    const char* what;
    std::string method;
    httplib::Params params;
    unsigned total;     // ids named
    unsigned kept;      // ids in the line
    size_t first_size;  // bytes of the first id kept
    bool cut;
  } rows[] = {
      {"one small id", "delete", {{"id", "c1"}}, 1, 1, 2, false},
      {"a body of bytes that are not UTF-8", "delete", {{"id", std::string(20000, '\xff')}}, 1, 1, kId, true},
      {"an id cut before a character that would not fit", "delete", {{"id", "x" + Repeat("\u20ac", 50)}}, 1, 1,
       127, true},
      {"a thousand ids", "delete", {{"id", many}}, 1000, 8, 1, true},
      {"ids that are not texts", "delete", {{"id", "[" + many + "]"}}, 1, 1, kId, true},
      {"a long method name", std::string(10000, 'm'), {{"id", "c1"}}, 1, 1, 2, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Post(server, Fields(kApi, r.method, r.params), read_only).status, 403);
  }
  std::vector<Json::Value> lines = WaitForLines(journal, std::size(rows));
  ASSERT_EQ(lines.size(), std::size(rows));
  std::istringstream file(vorn::test::ReadFile(journal));
  std::string text;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(std::getline(file, text));
    EXPECT_LT(text.size(), 8192u);
    Json::Value line = vorn::test::ParseJson(text);
    VORN::RestoreStrayBytes(&line);
    EXPECT_EQ(line["refused"], true);
    EXPECT_EQ(line["ids_total"].asUInt(), r.total) << text.substr(0, 300);
    ASSERT_EQ(line["ids"].size(), r.kept);
    EXPECT_EQ(line["ids"][0].asString().size(), r.first_size);
    EXPECT_LE(line["method"].asString().size(), kText);
    EXPECT_EQ(line.isMember("cut"), r.cut);
  }
  // Past the rate, refusals are counted and not written; a release of the
  // token is written and shows among the calls that ran.
  const int rate = vorn::serve::AuditJournal::kRefusalsPerMinute;
  for (int i = static_cast<int>(std::size(rows)); i < rate + 5; ++i) {
    EXPECT_EQ(Post(server, Fields(kApi, "delete", {{"id", "c2"}}), read_only).status, 403);
  }
  EXPECT_EQ(Post(server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", "client"}}), server.Bearer()).status, 200);
  lines = WaitForLines(journal, rate + 2);
  ASSERT_EQ(lines.size(), static_cast<size_t>(rate + 2)) << "the 5 refusals past the rate are not written";
  EXPECT_EQ(lines.back()["gone"], vorn::test::ParseJson(R"(["c1"])"));
  EXPECT_EQ(ScrapeMetrics(server, server.Bearer())["vorn_webapi_audit_lines_total{result=suppressed}"], 5);
  EXPECT_NE(server.err().find("more than 20 refused calls of read-only:"), std::string::npos) << server.err();
  const struct {
    const char* query;
    size_t entries;
    bool refused;
  } views[] = {{"/webapi/audit?only=ran", 1, false}, {"/webapi/audit?only=refused&limit=100", size_t(rate), true},
               {"/webapi/audit?limit=100", size_t(rate) + 1, false}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.query);
    Answer a = Take(server.Client().Get(v.query, server.Bearer()));
    ASSERT_EQ(a.status, 200) << a.text;
    ASSERT_EQ(a.body["data"]["entries"].size(), v.entries);
    EXPECT_EQ(a.body["data"]["entries"][0]["refused"].asBool(), v.refused) << "newest first";
  }
  EXPECT_EQ(Take(server.Client().Get("/webapi/audit?only=other", server.Bearer())).status, 400);
}

// A journal file that takes nothing (a pipe nobody reads) holds at most the
// queue's bytes, and neither a reopen nor the journal's end waits for it.
TEST(AuditJournal, AFileThatTakesNothingHoldsNoMoreThanTheQueueAndNoStop) {
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  vorn::UniqueFd reader(ends[0]);
  const std::string frame_id(60000, 'x');
  auto journal = std::make_unique<vorn::serve::AuditJournal>();
  journal->Open("a pipe", vorn::UniqueFd(ends[1]));
  Json::Value entry;
  entry["phase"] = "ended";
  entry["ids"].append(frame_id);
  const size_t line = vorn::serve::OneLine(entry).size() + 1;
  const size_t lines = 3 * vorn::serve::AuditJournal::kQueueBytes / line;
  for (size_t i = 0; i < lines; ++i) journal->Record(entry);
  const vorn::serve::AuditJournal::Counts held = journal->counts();
  EXPECT_LE(held.waiting_bytes, vorn::serve::AuditJournal::kQueueBytes);
  EXPECT_GT(held.dropped, lines / 2) << "beyond the queue's bytes lines are dropped";
  EXPECT_EQ(held.written + held.dropped + held.waiting, lines);

  // Each of these returns while the writer is held in its write.
  const auto returns = [](std::function<void()> step) {
    auto done = std::async(std::launch::async, std::move(step));
    return done.wait_for(vorn::serve::AuditJournal::kStopGrace + std::chrono::seconds(5)) ==
           std::future_status::ready;
  };
  EXPECT_TRUE(returns([&] { journal->Reopen(vorn::UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC))); }));
  EXPECT_TRUE(returns([&] { journal.reset(); })) << "the end waited for the pipe";
  // The writer let go of, once its write fails, ends on its own.
  reader.reset();
}

}  // namespace


namespace {

// A token change ends the sessions of that kind opened with the old token,
// and a login that began with the old token (its epoch) opens none after
// it; the other kind and logins with the new token are not touched.
TEST(SessionTable, ATokenChangeEndsTheOldTokensSessionsAndLoginsBegunWithIt) {
  using vorn::serve::SessionTable;
  SessionTable table(SessionTable::Options{});
  std::string old_full, read_only, label;
  ASSERT_TRUE(table.Create(SessionTable::Kind::kFull, 0, "127.0.0.1", &old_full, &label));
  ASSERT_TRUE(table.Create(SessionTable::Kind::kReadOnly, 0, "127.0.0.1", &read_only, &label));
  // The new token is in use (epoch 1) before the old one's sessions end.
  std::string early;
  ASSERT_TRUE(table.Create(SessionTable::Kind::kFull, 1, "127.0.0.1", &early, &label));
  table.EndKind(SessionTable::Kind::kFull, 1);
  std::string late;
  EXPECT_FALSE(table.Create(SessionTable::Kind::kFull, 0, "127.0.0.1", &late, &label)) << "begun with the old token";
  struct Case {
    const char* name;
    const std::string& cookie;
    bool open;
  } cases[] = {{"opened with the old token", old_full, false},
               {"read-only", read_only, true},
               {"opened with the new token", early, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionTable::Kind kind;
    EXPECT_EQ(table.Use(c.cookie, "127.0.0.1", &kind, &label), c.open);
  }
  EXPECT_EQ(table.List().size(), 2u);
}

}  // namespace
