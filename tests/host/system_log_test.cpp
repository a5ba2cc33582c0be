// The server's lines to the system log: their form, a system log that is
// gone, restarted or takes a stream, and the copy on stderr.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logs/host_log.h"
#include "logs/system_log.h"
#include "test_support.h"

namespace vorn::serve {
namespace {

// A system log of the test: a socket bound at `path` that keeps what comes.
class TestSystemLog {
 public:
  explicit TestSystemLog(std::string path, int type = SOCK_DGRAM) : path_(std::move(path)), type_(type) { Bind(); }
  ~TestSystemLog() { Unbind(); }

  // Gone: nothing listens at the path any more.
  void Unbind() {
    if (fd_ >= 0) close(fd_);
    if (accepted_ >= 0) close(accepted_);
    fd_ = accepted_ = -1;
    unlink(path_.c_str());
  }
  // There (again): a new socket at the path, as a restarted system log makes.
  void Bind() {
    Unbind();
    fd_ = socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (type_ == SOCK_STREAM) ASSERT_EQ(listen(fd_, 4), 0);
  }
  // What came since the last call: datagrams, or the stream's bytes.
  std::vector<std::string> Take() {
    std::vector<std::string> got;
    char buffer[65536];
    if (type_ == SOCK_STREAM) {
      if (accepted_ < 0) accepted_ = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      std::string bytes;
      for (ssize_t n; accepted_ >= 0 && (n = recv(accepted_, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, n);
      if (!bytes.empty()) got.push_back(bytes);
      return got;
    }
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) got.emplace_back(buffer, n);
    return got;
  }

 private:
  const std::string path_;
  const int type_;
  int fd_ = -1;
  int accepted_ = -1;
};

std::string Stamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%h %e %T", &local);
  return text;
}

TEST(SystemLogSocket, SendsOneLineAsSyslogDoesAndFollowsTheSystemLog) {
  const std::string path = vorn::test::MakeTempDir() + "/log";
  const time_t when = 1798761600;  // a fixed time: the stamp is the caller's
  const std::string line = "<14>" + Stamp(when) + " vorn-webapi[42]: access: 127.0.0.1 GET / http=200";
  SystemLogSocket socket(path);
  {
    TestSystemLog log(path);
    ASSERT_TRUE(socket.Send(14, "vorn-webapi", 42, "access: 127.0.0.1 GET / http=200", when));
    EXPECT_EQ(log.Take(), std::vector<std::string>{line});
    // Restarted: the next line finds it at once.
    log.Bind();
    ASSERT_TRUE(socket.Send(14, "vorn-webapi", 42, "access: 127.0.0.1 GET / http=200", when));
    EXPECT_EQ(log.Take(), std::vector<std::string>{line});
    // Gone: lines are lost, and it is not looked for at each of them.
    log.Unbind();
    EXPECT_FALSE(socket.Send(14, "vorn-webapi", 42, "lost", when));
    log.Bind();
    EXPECT_FALSE(socket.Send(14, "vorn-webapi", 42, "lost too", when)) << "looked for again within kRetry";
    std::this_thread::sleep_for(SystemLogSocket::kRetry + std::chrono::milliseconds(50));
    EXPECT_TRUE(socket.Send(14, "vorn-webapi", 42, "back", when));
    EXPECT_EQ(log.Take(), std::vector<std::string>{"<14>" + Stamp(when) + " vorn-webapi[42]: back"});
  }
  // A system log that takes a stream gets each line ended by a NUL byte.
  TestSystemLog stream(path, SOCK_STREAM);
  SystemLogSocket to_stream(path);
  ASSERT_TRUE(to_stream.Send(11, "vorn-webapi", 42, "one", when));
  ASSERT_TRUE(to_stream.Send(11, "vorn-webapi", 42, "two", when));
  const std::string head = "<11>" + Stamp(when) + " vorn-webapi[42]: ";
  EXPECT_EQ(stream.Take(), std::vector<std::string>{head + "one" + '\0' + head + "two" + '\0'});
}

// The server's lines: one datagram each, a copy on stderr in the form the C
// library's LOG_PERROR gives, masked levels dropped; a child of fork logs
// through syslog() again (in a worker, that is its module log).
TEST(HostLog, EachLineIsOneDatagramAndOneCopyOnStderr) {
  const std::string dir = vorn::test::MakeTempDir();
  TestSystemLog log(dir + "/log");
  const std::string err_path = dir + "/stderr";
  const int saved = dup(STDERR_FILENO);
  std::FILE* err = std::fopen(err_path.c_str(), "w");
  ASSERT_NE(err, nullptr);
  dup2(fileno(err), STDERR_FILENO);
  const time_t before = time(nullptr);
  OpenHostLog("vorn-test", true, dir + "/log");
  LogAccess("access: 127.0.0.1 GET /webapi/entry.cgi http=304 ms=0");
  LogEvent(LOG_WARNING, "serve: 100% of a warning");
  const int mask = setlogmask(LOG_UPTO(LOG_NOTICE));
  LogAccess("access: masked");
  setlogmask(mask);
  vorn::test::SyslogCapture capture;
  const pid_t child = fork();
  if (child == 0) {
    LogEvent(LOG_ERR, "serve: from a child");
    _exit(0);
  }
  ASSERT_EQ(vorn::test::Wait(child), 0);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(err);

  const std::string pid = std::to_string(getpid());
  const std::vector<std::string> datagrams = log.Take();
  ASSERT_EQ(datagrams.size(), 2u);
  const struct Row {
    std::string datagram;
    std::string priority;
    std::string text;
  } rows[] = {
      {datagrams[0], "<14>", "access: 127.0.0.1 GET /webapi/entry.cgi http=304 ms=0"},
      {datagrams[1], "<12>", "serve: 100% of a warning"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string tail = " vorn-test[" + pid + "]: " + r.text;
    ASSERT_GT(r.datagram.size(), r.priority.size() + tail.size());
    EXPECT_EQ(r.datagram.substr(0, r.priority.size()), r.priority);
    EXPECT_EQ(r.datagram.substr(r.datagram.size() - tail.size()), tail);
    const std::string stamp = r.datagram.substr(r.priority.size(), r.datagram.size() - r.priority.size() - tail.size());
    EXPECT_TRUE(stamp == Stamp(before) || stamp == Stamp(before + 1) || stamp == Stamp(before + 2)) << stamp;
  }
  EXPECT_EQ(vorn::test::ReadFile(err_path),
            "vorn-test[" + pid + "]: access: 127.0.0.1 GET /webapi/entry.cgi http=304 ms=0\n"
            "vorn-test[" + pid + "]: serve: 100% of a warning\n");
  EXPECT_EQ(capture.Texts(), std::vector<std::string>{"serve: from a child"});
}

}  // namespace
}  // namespace vorn::serve
