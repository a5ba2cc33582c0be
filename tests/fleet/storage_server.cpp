/*
 * Runs the servers the fleet tests talk to. A storage server is a forked child that gets private
 * mount and IPC namespaces, binds its own directory over the registry's and then executes serve;
 * the parent learns the port from the line the child prints. Tests then swap its registry, stop
 * and continue its processes or restart it on the same port. The garbage and counting servers are
 * threads inside the test process, ended by a stop flag that their loops check between short
 * polls.
 */
#include "storage_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace vorn::test {

void WritePrivate(const std::string& path, const std::string& text) {
  vorn::test::WriteFile(path, text, 0600);
  // A mode given at creation is cut by the umask and does not apply to a file that already exists;
  // chmod sets exactly 0600 in both cases.
  chmod(path.c_str(), 0600);
}

// The registry and status files must be in place before Launch, which binds their directory for
// the child. Port 0 lets the kernel pick a free port, which Launch then stores in port_.
StorageServer::StorageServer(const std::vector<PairedClient>& clients, const std::vector<std::string>& options) {
  dir_ = MakeTempDir();
  mkdir((dir_ + "/etc").c_str(), 0755);
  token_file_ = dir_ + "/token";
  read_token_file_ = dir_ + "/read-token";
  SetClients(clients);
  WriteFile(dir_ + "/etc/vornQEL.status", "[Status]\nClientID=\nClientName=\n");
  options_ = options;
  Launch("127.0.0.1:0");
}

// Kill leaves port_ and the token file paths as they are, so the new run gets the same address and
// the same files.
void StorageServer::Restart() {
  Kill();
  Launch("127.0.0.1:" + std::to_string(port_));
}

void StorageServer::Launch(const std::string& listen) {
  std::vector<std::string> argv = {HostPath(), "serve", "--module", ModulePath(), "--listen", listen,
                                   "--token-file", token_file_, "--read-only-token-file", read_token_file_,
                                   "--workers", "2"};
  argv.insert(argv.end(), options_.begin(), options_.end());
  unlink((dir_ + "/out").c_str());  // a restart must not read the last run's line
  const std::string etc = std::string(VORN_ROOT) + "/etc";
  const std::string mine = dir_ + "/etc";
  // fork copies unflushed stdio buffers into the child, where they could be written a second time.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  if (pid_ == 0) {
    // A registry and a registry lock of its own.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // Without the right to make namespaces the child ends here, and the parent reports that
      // serve did not start.
      _exit(120);
    }
    mkdir(etc.c_str(), 0755);
    // The root was made private first, so this bind stays inside the child's namespace and does
    // not spread to the host. Binding the directory rather than a file lets a later rename in it
    // show through.
    if (mount(mine.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(121);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    vorn::test::Exec(argv);
  }
  const std::string marker = "://127.0.0.1:";
  // Looks every 20 ms, for at most 20 s, for the port, an early exit of the child, or neither.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < give_up;) {
    const std::string text = ReadFile(dir_ + "/out");
    size_t at = text.find("listening on http");
    if (at != std::string::npos) at = text.find(marker, at);
    // The newline shows that the line is complete; without this check a half-written port could be
    // read as a shorter number.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + marker.size());
      return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused; -1 keeps Kill from signalling a
      // stranger.
      pid_ = -1;
      ADD_FAILURE() << "serve did not start: " << ReadFile(dir_ + "/err");
      return;
    }
    usleep(20000);
  }
  ADD_FAILURE() << "serve did not start in 20 s: " << ReadFile(dir_ + "/err");
}

StorageServer::~StorageServer() { Kill(); }

void StorageServer::Kill() {
  if (pid_ <= 0) return;
  // Has to come before the kill, because the workers are found through the children of pid_.
  FreezeWorkers(false);
  kill(pid_, SIGCONT);
  kill(pid_, SIGKILL);
  int status;
  // Waits until the process is gone, so that Restart does not start a second front end beside it.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The certificate needs the subjectAltName entry because clients match an IP address against that,
// not against the CN. The pin is the base64 of the SHA-256 of the public key in DER form, with the
// sha256// prefix curl expects.
Certificate MakeCertificate(const std::string& dir, const std::string& name) {
  Certificate c{dir + "/" + name + ".pem", dir + "/" + name + ".key", ""};
  const std::string made = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + c.key + " -out " + c.cert + " 2>/dev/null";
  EXPECT_EQ(std::system(made.c_str()), 0);
  const std::string pin_file = dir + "/" + name + ".pin";
  const std::string pin = "openssl x509 -in " + c.cert + " -pubkey -noout | openssl pkey -pubin -outform der | "
                          "openssl dgst -sha256 -binary | base64 >" + pin_file;
  EXPECT_EQ(std::system(pin.c_str()), 0);
  c.pin = ReadFile(pin_file);
  c.pin = "sha256//" + c.pin.substr(0, c.pin.find('\n'));
  return c;
}

std::string StorageServer::token() const {
  std::string t = ReadFile(token_file_);
  return t.substr(0, t.find('\n'));
}

// The new text is written beside the registry and renamed over it, so a reader sees the old or the
// new file, never half of one. Both names are in one directory, as rename cannot cross file
// systems.
void StorageServer::SetClients(const std::vector<PairedClient>& clients) {
  const std::string path = dir_ + "/etc/vornQEL.info";
  WriteFile(path + ".new", RegistryText(clients));
  EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

Json::Value StorageServer::List() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(20, 0);
  // The encoded value of `additional` is the JSON array ["sync_shares"].
  auto r = client.Get("/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list&limit=-1&additional="
                      "%5B%22sync_shares%22%5D",
                      {{"Authorization", "Bearer " + token()}});
  if (!r || r->status != 200) {
    ADD_FAILURE() << "list failed";
    return Json::Value();
  }
  return ParseJson(r->body);
}

namespace {

// The children of `pid`, and with `all` theirs too.
std::vector<pid_t> Descendants(pid_t pid, bool all = true) {
  // Walks the process tree with a stack of pids still to be looked at. A process that has ended
  // has no file to open and adds nothing.
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::ifstream in("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    pid_t child;
    while (in >> child) {
      out.push_back(child);
      if (all) todo.push_back(child);
    }
  }
  return out;
}

}  // namespace

// A stopped process keeps its listening socket, so the kernel still completes connections and
// clients wait for an answer instead of being refused.
void StorageServer::Freeze(bool frozen) { kill(pid_, frozen ? SIGSTOP : SIGCONT); }

void StorageServer::FreezeWorkers(bool frozen) {
  // The zygote's children: the zygote itself keeps running, so that a
  // worker killed at the deadline is reaped (and replaced by one that runs).
  for (pid_t zygote : Descendants(pid_, false)) {
    for (pid_t worker : Descendants(zygote, false)) kill(worker, frozen ? SIGSTOP : SIGCONT);
  }
}

namespace {

// The zeroed address asks for port 0; getsockname then tells which port the kernel chose. On
// failure the test fails, -1 is returned and `port` is left alone.
int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int ClosedPort() {
  int port = 0;
  close(ListenLoopback(&port));
  return port;
}

GarbageServer::GarbageServer() {
  fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms at a time, so the destructor's stop flag is seen soon.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // Takes in the request first, waiting up to 1 s: closing a socket with unread input can
      // reset the connection, and the client might then lose the garbage.
      if (poll(&q, 1, 1000) > 0) (void)!read(c, buf, sizeof buf);
      const char garbage[] = "\x16\x03\x01 this is no HTTP at all\r\n\r\n";
      (void)!write(c, garbage, sizeof garbage - 1);
      close(c);
    }
  });
}

GarbageServer::~GarbageServer() {
  // The thread uses fd_ until it is joined, so the socket is closed last.
  stop_ = true;
  thread_.join();
  close(fd_);
}

CountingHttpServer::CountingHttpServer(int delay_ms) : delay_ms_(delay_ms) {
  fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] {
    struct Conn {
      int fd;
      std::string in;
      std::chrono::steady_clock::time_point answer_at{};  // a request waits for its answer until then
      bool waiting = false;
    };
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      // The 5 ms limit also serves answers that fall due while no socket has news.
      poll(fds.data(), fds.size(), 5);
      if (fds[0].revents & POLLIN) {
        // Non-blocking, since each pass reads from every connection whether or not poll reported
        // it; one idle client would otherwise hold up all the others.
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
          conns.push_back({c, ""});
          accepted_++;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < conns.size();) {
        Conn& c = conns[i];
        char buf[4096];
        const ssize_t n = read(c.fd, buf, sizeof buf);
        // Zero means that the peer closed. With -1, nothing to read, the code goes on, because an
        // answer may be due.
        if (n == 0) {
          close(c.fd);
          // The next connection moves into slot i, so i is not advanced.
          conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (n > 0) c.in.append(buf, static_cast<size_t>(n));
        const size_t end = c.in.find("\r\n\r\n");
        // One request at a time per connection: bytes of a following one stay in `in` until the
        // present answer is written.
        if (!c.waiting && end != std::string::npos) {
          size_t body = 0;
          const size_t cl = c.in.find("Content-Length: ");
          // Skips the 16 characters of "Content-Length: ". A match past the end of the headers
          // belongs to the body and is ignored.
          if (cl != std::string::npos && cl < end) body = std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
          // With the blank line found at 50 and a body of 10, the request is complete at 50 + 4 +
          // 10 = 64 bytes.
          if (c.in.size() >= end + 4 + body) {
            {
              // lines() copies the vector from the test's thread; the counters are atomic and need
              // no lock.
              std::lock_guard<std::mutex> lock(mutex_);
              lines_.push_back(c.in.substr(0, c.in.find("\r\n")));
            }
            c.in.erase(0, end + 4 + body);
            c.waiting = true;
            c.answer_at = now + std::chrono::milliseconds(delay_ms_);
            requests_++;
            int held = 0;
            // This request is already marked as waiting, so it is counted too: a lone request
            // gives 1.
            for (const Conn& o : conns) held += o.waiting;
            if (held > most_at_once_) most_at_once_ = held;
          }
        }
        if (c.waiting && now >= c.answer_at) {
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
          (void)!write(c.fd, answer, sizeof answer - 1);
          c.waiting = false;
        }
        ++i;
      }
    }
    for (const Conn& c : conns) close(c.fd);
  });
}

CountingHttpServer::~CountingHttpServer() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::vector<std::string> CountingHttpServer::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace vorn::test
