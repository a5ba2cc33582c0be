// Conditional answers of "list" and "get": the tag of the registry's state, answered 304
// without a worker while it is current, and ended by every kind of change.
#include "tool_api_support.h"

#include "front_end/conditional.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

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
