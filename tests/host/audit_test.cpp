// The audit journal of vorn-webapi serve: one line per call that may change
// the registry, its labels, its writes when the disk is full or the file
// takes nothing, and its bounds on refused calls.
#include "tool_api_support.h"

#include "api/audit.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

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
