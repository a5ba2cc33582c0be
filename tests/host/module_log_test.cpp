// vorn-webapi serve --module-log: the lines that the modules log, sent by the
// workers to the front end, appended to a file of the server in whole lines,
// notices and worse passed on to the system log; after a rotation in the new
// file; on a full disk held or counted, never holding up a request.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace vorn::test;

// 2026-12-24T14:57:00.123+0000 vorn-webapi[PID] FACILITY.LEVEL: TEXT
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} vorn-webapi\[(\d+)\] ([a-z0-9]+)\.([a-z]+): (.*))");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until `ready(text of path)` holds; that text.
std::string WaitFor(const std::string& path, const std::function<bool(const std::string&)>& ready) {
  std::string text;
  for (auto give_up = Clock::now() + std::chrono::seconds(20); Clock::now() < give_up;) {
    text = ReadFile(path);
    if (ready(text)) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "not in " << path << " in time; it holds " << text.size() << " bytes";
  return text;
}

// The system log as the server meets it: a datagram socket in a directory
// of the test, named to the server with --system-log.
class SystemLog {
 public:
  SystemLog() {
    const std::string dir = MakeTempDir();
    chmod(dir.c_str(), 0755);  // the front end has given up root
    path_ = dir + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(path_.c_str(), 0666);
  }
  ~SystemLog() { close(fd_); }
  const std::string& path() const { return path_; }
  // The datagrams that came since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> got;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) got.emplace_back(buffer, n);
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// `then`: "kill" or "exit" ends the worker right after its lines, which it
// writes `wait_ms` after the request came.
Answer LogLines(const Server& server, const std::string& text, int priority, int count = 1,
                const std::string& then = "", int wait_ms = 0) {
  return Get(server,
             Fields("Test.Echo", "log",
                    {{"text", text}, {"priority", std::to_string(priority)}, {"count", std::to_string(count)},
                     {"then", then}, {"wait_ms", std::to_string(wait_ms)}}),
             server.Bearer());
}

// The front end's descriptors and its mappings of the workers' rings.
size_t OpenFds(pid_t pid) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}
size_t RingMaps(pid_t pid) { return Count(ReadFile("/proc/" + std::to_string(pid) + "/maps"), "memfd:vorn-module-log"); }

// Every line of `text` is whole and of the module log's form; the count of
// those whose text is "test module: PREFIX N", by PREFIX, with each prefix's
// numbers in order from 1 and none twice.
std::map<std::string, int> CheckLines(const std::string& text) {
  std::map<std::string, int> last;
  constexpr char kModule[] = "test module: ";
  for (const std::string& line : Lines(text)) {
    // The head alone through the expression (the library's matcher recurses
    // once per character, too deep for a line of thousands of them).
    const std::string head = line.substr(0, 200);
    std::smatch m;
    if (!std::regex_match(head, m, kLine)) {
      ADD_FAILURE() << "not a whole line: " << line;
      continue;
    }
    const std::string body = line.substr(static_cast<size_t>(m.position(4)));
    // "test module: NAME N": each NAME's N counts up from 1.
    const size_t space = body.rfind(' ');
    if (m[2] != "auth" || body.rfind(kModule, 0) != 0 || space == std::string::npos || space < sizeof kModule - 1 ||
        space + 1 == body.size() || body.find_first_not_of("0123456789", space + 1) != std::string::npos) {
      continue;
    }
    int& seen = last[body.substr(sizeof kModule - 1, space - (sizeof kModule - 1))];
    const int n = std::stoi(body.substr(space + 1));
    EXPECT_EQ(n, seen + 1) << line;
    seen = n;
  }
  return last;
}

TEST(ModuleLogTest, LinesLandWholeInTheFileAndNoticesAndWorseReachTheSystemLogToo) {
  SystemLog system_log;
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/modules.log", serve_log = dir + "/serve.log";
  Server server({"--module-log", file, "--log-file", serve_log, "--workers", "4", "--system-log", system_log.path()});
  ASSERT_TRUE(server.running()) << server.err();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const struct {
    int priority;
    const char* label;  // facility.level in the file
    bool forwarded;     // also in the system log
  } cases[] = {
      {LOG_AUTH | LOG_INFO, "auth.info", false},       {LOG_ERR, "user.err", true},
      {LOG_LOCAL3 | LOG_NOTICE, "local3.notice", true}, {LOG_DEBUG, "user.debug", false},
      {LOG_AUTHPRIV | LOG_WARNING, "authpriv.warning", true}, {LOG_DAEMON | LOG_CRIT, "daemon.crit", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(LogLines(server, "case " + std::to_string(i) + " %m 100%", cases[i].priority).status, 200);
  }
  const std::string text = WaitFor(file, [&](const std::string& t) {
    return Count(t, "test module: case ") == std::size(cases);
  });
  const std::vector<std::string> forwarded = system_log.Take();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string wanted = "test module: case " + std::to_string(i) + " %m 100%";
    std::string line;
    for (const std::string& l : Lines(text)) {
      if (l.size() >= wanted.size() && l.compare(l.size() - wanted.size(), wanted.size(), wanted) == 0) line = l;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << text;
    EXPECT_EQ(m[2].str() + "." + m[3].str(), cases[i].label);
    EXPECT_EQ(m[4].str(), wanted);  // the text as the module wrote it
    EXPECT_NE(std::stol(m[1]), server.pid()) << "the worker's pid";
    // "<PRI>Mmm dd hh:mm:ss vorn-webapi[PID]: TEXT", as the worker would have sent it.
    // Without a facility the line is the program's own, LOG_USER.
    const int priority = (cases[i].priority & LOG_FACMASK) != 0 ? cases[i].priority : cases[i].priority | LOG_USER;
    const std::regex datagram("<" + std::to_string(priority) + R"(>\w{3} [ \d]\d \d\d:\d\d:\d\d vorn-webapi\[)" +
                              m[1].str() + R"(\]: test module: case )" + std::to_string(i) + " %m 100%");
    size_t seen = 0;
    for (const std::string& d : forwarded) seen += std::regex_match(d, datagram) ? 1 : 0;
    EXPECT_EQ(seen, cases[i].forwarded ? 1u : 0u);
  }

  // Many workers at once: every line whole, each worker's in its order.
  constexpr int kRequests = 8, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequests; ++t) {
    threads.emplace_back([&server, t] {
      EXPECT_EQ(LogLines(server, "burst" + std::to_string(t), LOG_AUTH | LOG_INFO, kEach).status, 200);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string all = WaitFor(file, [&](const std::string& t) {
    return Count(t, "test module: burst") == static_cast<size_t>(kRequests * kEach);
  });
  const std::map<std::string, int> counts = CheckLines(all);
  for (int t = 0; t < kRequests; ++t) EXPECT_EQ(counts.at("burst" + std::to_string(t)), kEach);
  // Only there: neither in the server's own log nor on stderr nor in the
  // system log.
  EXPECT_EQ(ReadFile(serve_log).find("test module"), std::string::npos);
  EXPECT_EQ(server.err().find("test module"), std::string::npos) << server.err();
  for (const std::string& d : system_log.Take()) EXPECT_EQ(d.find("test module"), std::string::npos) << d;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ModuleLogTest, ARotationPutsTheLinesInTheNewFileAndLosesNone) {
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/modules.log", serve_log = dir + "/serve.log";
  Server server({"--module-log", file, "--log-file", serve_log, "--workers", "2"});
  ASSERT_TRUE(server.running()) << server.err();
  // Lines flow while the file is moved away and the server told.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread flow([&] {
    for (int round = 0; !stop; ++round) {
      if (LogLines(server, "flow", LOG_AUTH | LOG_INFO, 200).status == 200) sent += 200;
    }
  });
  WaitFor(file, [](const std::string& t) { return Count(t, "test module: flow") >= 1000; });
  ASSERT_EQ(rename(file.c_str(), (file + ".1").c_str()), 0);
  const size_t before = Count(ReadFile(serve_log), "serve: reloaded");
  kill(server.pid(), SIGHUP);
  const std::string reloaded = WaitFor(serve_log, [&](const std::string& t) { return Count(t, "serve: reloaded") > before; });
  EXPECT_NE(reloaded.find("module log opened again"), std::string::npos) << reloaded;
  WaitFor(file, [](const std::string& t) { return Count(t, "test module: flow") >= 1000; });
  stop = true;
  flow.join();
  EXPECT_EQ(server.Stop(), 0);  // writes out what has come

  const std::string old_text = ReadFile(file + ".1"), new_text = ReadFile(file);
  // Each request's lines are numbered 1..200: count whole requests per file.
  const size_t in_old = Count(old_text, "test module: flow "), in_new = Count(new_text, "test module: flow ");
  EXPECT_GT(in_old, 0u);
  EXPECT_GT(in_new, 0u);
  EXPECT_EQ(in_old + in_new, static_cast<size_t>(sent.load()));
  for (const std::string& text : {old_text, new_text}) {
    for (const std::string& line : Lines(text)) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Fills the file system of `path` with `path`, all but about `room` bytes.
void FillAllBut(const std::string& path, off_t room) {
  const std::string block(1 << 16, 'x');
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  ASSERT_EQ(ftruncate(fd, size > room ? size - room : 0), 0);
  close(fd);
}

// A small disk of its own for the module log, in this test's mount
// namespace; gone with the object.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) : dir_(MakeTempDir() + "/disk") {
    EXPECT_EQ(mkdir(dir_.c_str(), 0755), 0);
    EXPECT_EQ(mount("modlogdisk", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()), 0);
  }
  ~SmallDisk() { umount2(dir_.c_str(), MNT_DETACH); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(ModuleLogTest, AFullDiskHoldsThenCountsTheLinesAndHoldsUpNoRequest) {
  SystemLog system_log;
  const SmallDisk disk("48m");
  const std::string serve_log = MakeTempDir() + "/serve.log";
  const std::string file = disk.dir() + "/modules.log", filler = disk.dir() + "/filler";
  Server server({"--module-log", file, "--log-file", serve_log, "--workers", "2", "--timeout", "20", "--system-log",
                 system_log.path()});
  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_EQ(LogLines(server, "before", LOG_AUTH | LOG_INFO, 100).status, 200);
  WaitFor(file, [](const std::string& t) { return Count(t, "test module: before") == 100; });

  // The disk fills up, all but a few pages: the next write goes in part.
  FillAllBut(filler, 10000);
  // Lines held in memory, then more than the memory holds; every request
  // is answered, and the notices still reach the system log.
  EXPECT_EQ(LogLines(server, "held", LOG_AUTH | LOG_INFO, 1000).status, 200);
  constexpr int kFlood = 300000;  // about 25 MB of lines, beyond what is held
  EXPECT_EQ(LogLines(server, "flood", LOG_AUTH | LOG_INFO, kFlood).status, 200);
  EXPECT_EQ(LogLines(server, "while full", LOG_ERR).status, 200);
  WaitFor(serve_log, [](const std::string& t) {
    return t.find("error: serve: cannot write the module log") != std::string::npos;
  });
  const std::string note = "the module log " + file + " could not be written";
  for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
    bool seen = false;
    for (const std::string& d : system_log.Take()) seen |= d.find("test module: while full") != std::string::npos;
    if (seen) break;
    ASSERT_LT(Clock::now() + std::chrono::milliseconds(50), give_up) << "the notice did not reach the system log";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Count(ReadFile(file), note), 0u);

  // Space comes back: the held lines go out, then what was dropped is told.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  const std::string text = WaitFor(file, [&](const std::string& t) { return t.find(note) != std::string::npos; });
  std::smatch m;
  const std::string body = text.substr(text.find(note));
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"(: (\d+) lines dropped)"))) << body.substr(0, 300);
  const long dropped = std::stol(m[1]);
  EXPECT_GT(dropped, 0);
  const std::map<std::string, int> counts = CheckLines(text);
  EXPECT_EQ(counts.at("before"), 100);
  EXPECT_EQ(counts.at("held"), 1000);
  // The flood's lines up to the bound are kept, in order; the rest counted,
  // with the error after them, which reached the system log all the same.
  EXPECT_EQ(counts.at("flood") + dropped, kFlood + 1);
  EXPECT_EQ(text.find("test module: while full"), std::string::npos);
  const std::string told = ReadFile(serve_log);
  EXPECT_NE(told.find("warning: serve: " + note), std::string::npos) << told.substr(told.size() > 2000 ? told.size() - 2000 : 0);
  // And the file takes lines again.
  EXPECT_EQ(LogLines(server, "after", LOG_AUTH | LOG_INFO, 10).status, 200);
  WaitFor(file, [](const std::string& t) { return Count(t, "test module: after") == 10; });
  EXPECT_EQ(server.Stop(), 0);
}

// A server that stops while the disk is full leaves whole lines only (a line
// the file took in part is taken back) and says how many it could not write.
TEST(ModuleLogTest, AStopOnAFullDiskLeavesWholeLinesAndTellsWhatWasLost) {
  const SmallDisk disk("8m");
  const std::string serve_log = MakeTempDir() + "/serve.log";
  const std::string file = disk.dir() + "/modules.log";
  Server server({"--module-log", file, "--log-file", serve_log, "--workers", "1"});
  ASSERT_TRUE(server.running()) << server.err();
  // Odd sizes of room, so that a write ends inside a line.
  FillAllBut(disk.dir() + "/filler", 4096 * 3 + 1000);
  EXPECT_EQ(LogLines(server, "last", LOG_AUTH | LOG_INFO, 20000).status, 200);
  WaitFor(serve_log, [](const std::string& t) { return t.find("cannot write the module log") != std::string::npos; });
  EXPECT_EQ(server.Stop(), 0);
  const std::string text = ReadFile(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::map<std::string, int> counts = CheckLines(text);
  const std::string told = ReadFile(serve_log);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(told, m, std::regex(R"(could not be written at the end: (\d+) lines lost)"))) << told;
  EXPECT_EQ(counts.count("last") ? counts.at("last") : 0, 20000 - std::stoi(m[1]));
}

// A worker that ends right after logging, by SIGKILL or by exit(), leaves
// every line in the file, in order: its ring outlives it and the front end
// drains it, then lets it go; many such restarts leave the front end no
// descriptor or mapping more.
TEST(ModuleLogTest, AWorkerThatEndsRightAfterLoggingLosesNoLineAndLeavesNothingBehind) {
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/modules.log";
  constexpr int kWorkers = 2;
  Server server({"--module-log", file, "--log-file", dir + "/serve.log", "--workers", std::to_string(kWorkers)});
  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_EQ(LogLines(server, "first", LOG_AUTH | LOG_INFO, 10).status, 200);
  WaitFor(file, [](const std::string& t) { return Count(t, "test module: first") == 10; });
  auto settled = [&](size_t fds) {
    for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
      if (OpenFds(server.pid()) == fds && RingMaps(server.pid()) == static_cast<size_t>(kWorkers)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(settled(OpenFds(server.pid()))) << RingMaps(server.pid()) << " rings mapped";
  const size_t fds = OpenFds(server.pid());

  // The front end stopped while a worker logs and is killed: every line is
  // still in the ring when the front end goes on.
  const std::vector<pid_t> zygote = ChildrenOf(server.pid());
  ASSERT_EQ(zygote.size(), 1u);
  const std::vector<pid_t> workers = ChildrenOf(zygote[0]);
  std::thread request([&] { (void)LogLines(server, "stopped", LOG_AUTH | LOG_INFO, kWorkers * 500, "kill", 300); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  bool gone = false;
  for (auto give_up = Clock::now() + std::chrono::seconds(5); !gone && Clock::now() < give_up;) {
    for (pid_t worker : workers) gone = gone || kill(worker, 0) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(server.pid(), SIGCONT);
  request.join();
  ASSERT_TRUE(gone);
  WaitFor(file, [](const std::string& t) { return Count(t, "test module: stopped ") == kWorkers * 500u; });

  constexpr int kRounds = 15, kEach = 2000;
  for (const char* end : {"kill", "exit"}) {
    SCOPED_TRACE(end);
    for (int round = 0; round < kRounds; ++round) {
      (void)LogLines(server, std::string(end) + std::to_string(round), LOG_AUTH | LOG_INFO, kEach, end);
    }
  }
  const std::string text = WaitFor(file, [&](const std::string& t) {
    return Count(t, "test module: kill") + Count(t, "test module: exit") == 2u * kRounds * kEach;
  });
  const std::map<std::string, int> counts = CheckLines(text);
  for (const char* end : {"kill", "exit"}) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string prefix = std::string(end) + std::to_string(round);
      EXPECT_EQ(counts.count(prefix) ? counts.at(prefix) : 0, kEach) << prefix;
    }
  }
  EXPECT_EQ(LogLines(server, "last", LOG_AUTH | LOG_INFO, 10).status, 200);
  EXPECT_TRUE(settled(fds)) << OpenFds(server.pid()) << " descriptors, " << fds << " before; "
                            << RingMaps(server.pid()) << " rings mapped";
  EXPECT_EQ(server.Stop(), 0);
}

// A ring that fills up sends the lines on the socket until the sink has
// caught up: none lost, each request's in its order, a line longer than the
// ring among them.
TEST(ModuleLogTest, AFullRingLosesAndReordersNoLine) {
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/modules.log";
  Server server({"--module-log", file, "--log-file", dir + "/serve.log", "--workers", "4", "--module-log-ring", "4"});
  ASSERT_TRUE(server.running()) << server.err();
  // A worker logs while the front end is stopped: its ring fills, then
  // the socket takes the rest; all in order when the front end goes on.
  constexpr int kStalled = 3000;
  std::thread stalled([&] {
    EXPECT_EQ(LogLines(server, "stalled", LOG_AUTH | LOG_INFO, kStalled, "", 200).status, 200);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  kill(server.pid(), SIGCONT);
  stalled.join();
  EXPECT_EQ(CheckLines(WaitFor(file, [](const std::string& t) {
              return Count(t, "test module: stalled ") == kStalled;
            })).at("stalled"),
            kStalled);
  constexpr int kRequests = 8, kEach = 5000;
  const std::string long_text(6000, 'y');
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequests; ++t) {
    threads.emplace_back([&, t] {
      const std::string prefix = "full" + std::to_string(t);
      EXPECT_EQ(LogLines(server, prefix + "a", LOG_AUTH | LOG_INFO, kEach).status, 200);
      EXPECT_EQ(LogLines(server, long_text + " " + prefix, LOG_AUTH | LOG_INFO).status, 200);
      EXPECT_EQ(LogLines(server, prefix + "b", LOG_AUTH | LOG_INFO, kEach).status, 200);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string text = WaitFor(file, [&](const std::string& t) {
    return Count(t, "test module: full") + Count(t, "test module: yyyy") == 2u * kRequests * kEach + kRequests;
  });
  const std::map<std::string, int> counts = CheckLines(text);
  for (int t = 0; t < kRequests; ++t) {
    for (const char* part : {"a", "b"}) {
      const std::string prefix = "full" + std::to_string(t) + part;
      EXPECT_EQ(counts.count(prefix) ? counts.at(prefix) : 0, kEach) << prefix;
    }
    EXPECT_NE(text.find("test module: " + long_text + " full" + std::to_string(t) + "\n"), std::string::npos);
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
