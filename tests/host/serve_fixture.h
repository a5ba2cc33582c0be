// vorn-webapi serve as a child process on a free loopback port, and the
// requests the serve tests send it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <vorn/unique_fd.h>

#include "test_support.h"

namespace vorn::test {

using Clock = std::chrono::steady_clock;

// One vorn-webapi serve process with the test modules loaded.
class Server {
 public:
  // With `passed` a listening socket, the server is started as a service
  // manager starts it: the socket as descriptor 3, LISTEN_FDS=1 and
  // LISTEN_PID its pid.
  explicit Server(const std::vector<std::string>& options = {}, std::string token_file = "", int passed = -1)
      : passed_(passed) {
    dir_ = vorn::test::MakeTempDir();
    token_file_ = token_file.empty() ? dir_ + "/token" : token_file;
    // The test modules' methods that only read, as the pairing API's "list" and "get" do.
    std::vector<std::string> argv = {vorn::test::HostPath(), "serve",          "--module",   TEST_MODULE_PATH,
                                     "--module",          CRASH_MODULE_PATH, "--module", vorn::test::ModulePath(),
                                     "--read-method",     "Test.Crash:get",  "--read-method", "Test.Crash:list",
                                     "--read-method",     "Test.Echo:echo",
                                     "--token-file", token_file_};
    if (std::find(options.begin(), options.end(), "--listen") == options.end()) {
      argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    Start(argv);
  }
  ~Server() {
    if (pid_ > 0) Stop(SIGKILL);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The exit status of a server that did not start; -1 otherwise.
  int exit_status() const { return exit_status_; }
  const std::string& token() const { return token_; }
  const std::string& token_file() const { return token_file_; }
  std::string out() const { return vorn::test::ReadFile(dir_ + "/out"); }
  std::string err() const { return vorn::test::ReadFile(dir_ + "/err"); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    return client;
  }
  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + token_}}; }

  // Sends `sig` and waits for the exit; the exit status, or 128 + signal.
  int Stop(int sig = SIGTERM) {
    kill(pid_, sig);
    return WaitForExit(std::chrono::seconds(60));
  }

  // Waits up to `limit` for the server to exit by itself: its exit status,
  // or 128 + signal; -1 (and the server killed) when it did not exit.
  int WaitForExit(std::chrono::milliseconds limit) {
    int status = 0;
    for (auto give_up = Clock::now() + limit; waitpid(pid_, &status, WNOHANG) == 0;) {
      if (Clock::now() >= give_up) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void Start(const std::vector<std::string>& argv) {
    std::fflush(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int moved = passed_ >= 0 ? fcntl(passed_, F_DUPFD, 100) : -1;
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (moved >= 0) {
        dup2(moved, 3);
        close(moved);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      }
      vorn::test::Exec(argv);
    }
    const std::string marker = "://127.0.0.1:";
    for (auto give_up = Clock::now() + std::chrono::seconds(20); Clock::now() < give_up;) {
      std::string text = out();
      size_t at = text.find("listening on http");
      if (at != std::string::npos) at = text.find(marker, at);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + marker.size());
        token_ = vorn::test::ReadFile(token_file_);
        token_ = token_.substr(0, token_.find('\n'));
        return;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the server did not start: " << err();
  }

  std::string dir_;
  std::string token_file_;
  int passed_ = -1;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int port_ = 0;
  std::string token_;
};

// The answer of one request, with its body parsed when it is JSON.
struct Answer {
  int status = 0;
  Json::Value body;
  std::string text;
  httplib::Headers headers;
};

inline Answer Take(const httplib::Result& result) {
  Answer a;
  if (!result) {
    ADD_FAILURE() << "no HTTP answer: " << httplib::to_string(result.error());
    return a;
  }
  a.status = result->status;
  a.text = result->body;
  a.headers = result->headers;
  if (result->get_header_value("Content-Type") == "application/json") a.body = vorn::test::ParseJson(a.text);
  return a;
}

constexpr char kEntry[] = "/webapi/entry.cgi";

// A registry with one share of c1, and the same after its release.
constexpr char kDocsPaired[] =
    "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
    "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n";
constexpr char kDocsReleased[] =
    "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
    "[SHARE_docs]\nRunningID=\nCompleteID=\n";

inline httplib::Params Fields(const std::string& api, const std::string& method, httplib::Params params = {},
                       const std::string& version = "1") {
  params.emplace("api", api);
  params.emplace("version", version);
  params.emplace("method", method);
  return params;
}

inline Answer Get(const Server& server, const httplib::Params& fields, const httplib::Headers& headers) {
  return Take(server.Client().Get(kEntry, fields, headers));
}
inline Answer Post(const Server& server, const httplib::Params& fields, const httplib::Headers& headers) {
  return Take(server.Client().Post(kEntry, headers, fields));
}

// Logs in through the printed URL; the session cookie ("NAME=VALUE").
inline std::string LogIn(const Server& server) {
  Answer a = Take(server.Client().Get("/?token=" + server.token()));
  EXPECT_EQ(a.status, 303);
  std::string cookie;
  for (const auto& [name, value] : a.headers) {
    if (name == "Set-Cookie") cookie = value;
    if (name == "Location") {
      EXPECT_EQ(value, "/");
    }
  }
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  return cookie.substr(0, cookie.find(';'));
}

inline Json::Value Envelope(const std::string& text) { return vorn::test::ParseJson(text); }
inline Json::Value ErrorEnvelope(int code) {
  return Envelope(R"({"success":false,"error":{"code":)" + std::to_string(code) + "}}");
}

// Sends `bytes` on a new connection from `source` (a loopback address) to
// the server, then reads until the server closes or `wait` passes; what it
// answered ("" when nothing). With `close_after` the sending side is not
// shut down first.
std::string Exchange(int port, const std::string& bytes, std::chrono::milliseconds wait = std::chrono::seconds(10),
                     const std::string& source = "127.0.0.1");

// A connection held open from `source`, for tests that need many at once.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& source = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // What arrives until the server closes or `wait` passes.
  std::string ReadUntilClosed(std::chrono::milliseconds wait);
  // One answer whose head and Content-Length body have arrived, or "" after `wait`.
  std::string ReadAnswer(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

// A listening socket on a free port of 127.0.0.1, as a service manager
// holds one for the server; -1 on failure. Its port in *port.
vorn::UniqueFd HeldListener(int* port);

// Whether process `pid` has descriptor `fd`'s socket open.
bool HoldsSocketOf(pid_t pid, int fd);

// The real, effective and saved user ids of process `pid` (from /proc).
std::vector<int> UserIds(pid_t pid);
// The pids whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid);

// What `command` prints on stdout.
std::string RunCommand(const std::string& command);

// A self-signed certificate for `name` (by default 127.0.0.1) and its key
// (RSA 2048, PEM), made by openssl in `dir`, for --tls-cert and --tls-key.
struct TlsFiles {
  std::string cert;
  std::string key;
};
TlsFiles MakeSelfSignedCertificate(const std::string& dir, const std::string& name = "127.0.0.1");

// Waits (up to 5 s) until the server's metrics show `busy` workers busy.
inline bool WaitForBusyWorkers(const Server& server, int busy) {
  const std::string sample = "vorn_webapi_workers{state=\"busy\"} " + std::to_string(busy) + "\n";
  for (auto give_up = Clock::now() + std::chrono::seconds(5); Clock::now() < give_up;) {
    if (Take(server.Client().Get("/metrics", server.Bearer())).text.find(sample) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vorn::test
