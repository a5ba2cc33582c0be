/*
 * Builds the servers of a test lab out of namespaces and drives faults into them. FleetLab moves
 * the calling process into a new network namespace, makes the CAs if TLS is on, then runs Create
 * on one FleetServer after another, which starts a keeper, wires a veth pair, writes the registry
 * and starts serve. Work inside a server goes two ways: SpawnInside forks long-lived programs or
 * in-process bodies there, while RunInside runs a command through nsenter. A server's pids are its
 * shared state: the fault methods signal them, and StopListener and Kill set them back to -1 so
 * that a later call finds nothing to end.
 */
#include "fleet_lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace vorn::test::fleet {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Str(int n) { return std::to_string(n); }

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The iproute2 program.
std::string IpPath() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "/usr/sbin/ip";
}

// Runs `argv`; a test failure naming it when it does not exit 0.
bool RunOk(const std::vector<std::string>& argv) {
  const RunResult r = Run(argv);
  if (r.status == 0) return true;
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  ADD_FAILURE() << line << "exited " << r.status << ": " << r.err;
  return false;
}

// Acts in the network namespace the test is in at the moment, so it configures the lab's ends of
// the veth pairs; the servers' ends are configured through RunInside.
bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {IpPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunOk(argv);
}

// Waits up to `limit` for `pid` (a child) to end: its status (128 + signal),
// or -1 when it did not, in which case it is killed and reaped.
int WaitChild(pid_t pid, milliseconds limit) {
  int status = 0;
  // The deadline is checked after the poll, so a child that has already ended yields its status
  // even with a limit of 0. A child ended by SIGKILL gives 128 + 9 = 137, which keeps -1 free for
  // a timeout or a failed waitpid.
  for (auto give_up = Clock::now() + limit;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0) return -1;
    if (Clock::now() >= give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// ------------------------------------------------------------- keeper

// The keeper: PID 1 of a server's namespaces. It makes the server's private
// /run and registry directory, says so on `ready`, and then reaps whatever
// ends in its PID namespace until it is killed. It dies with the test: by
// PR_SET_PDEATHSIG, and should the test have died before that was set, by
// finding no word from it on `go`.
struct KeeperArgs {
  int ready;
  int go[2];
};

int KeeperMain(void* arg) {
  const KeeperArgs* args = static_cast<const KeeperArgs*>(arg);
  // The keeper's own copy of the write end has to go first: while it is open, the read below could
  // never see end of file if the test is gone.
  close(args->go[1]);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char go = 0;
  if (read(args->go[0], &go, 1) != 1) _exit(1);
  close(args->go[0]);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  // SIGCHLD must be blocked before sigwaitinfo can collect it, and blocking it this early means a
  // child that ends before the loop is reached leaves the signal pending.
  sigprocmask(SIG_BLOCK, &children, nullptr);
  // The recursive switch to private comes first. Where the inherited mounts are shared, the two
  // tmpfs mounts after it would otherwise propagate back into the machine's mount namespace.
  const bool mounted =
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount("vornlabrun", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") == 0 &&
      mount("vornlabetc", VORN_ROOT "/etc", "tmpfs", 0, "mode=0755,size=256m") == 0;
  const char word = mounted ? '1' : '0';
  if (write(args->ready, &word, 1) != 1 || !mounted) _exit(1);
  close(args->ready);
  for (;;) {
    sigwaitinfo(&children, nullptr);
    // Pending SIGCHLDs merge into one, so a single wakeup may stand for several ended children;
    // the loop reaps until none is left.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// Starts a keeper; its pid, or -1 (and a test failure).
pid_t StartKeeper() {
  int ready[2];
  KeeperArgs args{};
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(args.go, O_CLOEXEC) != 0) {
    ADD_FAILURE() << ErrnoText("pipe");
    return -1;
  }
  args.ready = ready[1];
  std::vector<char> stack(256 * 1024);
  // Empties the stdio buffers so that the new process does not start with a copy of output the
  // test has yet to write.
  std::fflush(nullptr);
  // The stack grows downwards, so clone gets the end of the buffer. Without CLONE_VM the keeper
  // runs on its own copy of the memory, which is why `stack` and `args` may go out of scope here
  // while it lives on.
  const pid_t pid = clone(KeeperMain, stack.data() + stack.size(),
                          CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC | SIGCHLD, &args);
  // With the test's copy of the write end closed, a keeper that dies early turns the read below
  // into end of file (n is 0) instead of a hang.
  close(ready[1]);
  close(args.go[0]);
  const ssize_t told = pid < 0 ? 0 : write(args.go[1], "g", 1);
  (void)told;  // a keeper that did not hear it ends, and says nothing on `ready`
  close(args.go[1]);
  if (pid < 0) {
    close(ready[0]);
    ADD_FAILURE() << ErrnoText("clone of a keeper");
    return -1;
  }
  char word = 0;
  const ssize_t n = read(ready[0], &word, 1);
  close(ready[0]);
  if (n != 1 || word != '1') {
    ADD_FAILURE() << "a keeper could not make its mounts";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Forks a process that joins the keeper's namespaces and there forks the
// one that runs `body` (so that it is in the keeper's PID namespace and
// dies with it). The first waits for the second and exits with its status;
// its pid (the test's child) goes to *parent, the second's to the result
// (-1 on failure).
pid_t SpawnInside(pid_t keeper, const std::function<int()>& body, pid_t* parent) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  const pid_t outer = fork();
  if (outer == 0) {
    close(report[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The files of /proc are looked up by the keeper's pid even after "mnt" is joined. That works
    // because the keeper's mount namespace is a copy that still has the test's /proc, where the
    // keeper goes by this pid. 126 marks a failure to get inside, as opposed to a status of the
    // body.
    for (const char* ns : {"ipc", "net", "mnt", "pid"}) {
      const int fd = open(("/proc/" + Str(keeper) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, 0) != 0) _exit(126);
      close(fd);
    }
    // Joining a PID namespace affects only children made afterwards, so it takes this second fork
    // to put a process inside it. The outer process stays in the test's PID namespace, so the pid
    // that fork returns here is one the test can signal.
    const pid_t inner = fork();
    if (inner == 0) {
      close(report[1]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      _exit(body());
    }
    // Sent even when the fork failed, so the test reads -1. If the outer process exits before this
    // line, the test reads end of file and takes that as -1 too.
    const ssize_t ignored = write(report[1], &inner, sizeof inner);
    (void)ignored;
    close(report[1]);
    if (inner < 0) _exit(126);
    int status = 0;
    waitpid(inner, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  close(report[1]);
  pid_t inner = -1;
  if (outer < 0 || read(report[0], &inner, sizeof inner) != sizeof inner) inner = -1;
  close(report[0]);
  *parent = outer;
  return inner;
}

// Ends a process started by SpawnInside: SIGTERM (and SIGCONT, should it be
// stopped), SIGKILL after `grace`; reaps its waiting parent.
void EndInside(pid_t* inner, pid_t* parent, milliseconds grace) {
  // A stopped process keeps SIGTERM pending, so SIGCONT follows to let it act on it. The wait is
  // on the outer process, which exits once the inner one has; if the grace runs out, WaitChild has
  // killed the outer one and the inner one is killed directly.
  if (*inner > 0) {
    kill(*inner, SIGTERM);
    kill(*inner, SIGCONT);
  }
  if (*parent > 0 && WaitChild(*parent, grace) < 0 && *inner > 0) kill(*inner, SIGKILL);
  *inner = -1;
  *parent = -1;
}

// Whether a TCP connection to address:port is accepted within `limit`.
bool WaitForListener(const std::string& address, int port, milliseconds limit) {
  for (auto give_up = Clock::now() + limit; Clock::now() < give_up;) {
    // A fresh socket for each try, since the state of a socket after a failed connect is not
    // specified by POSIX.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// The body of the garbage answerer: listens on address:port and answers
// every connection with bytes that are neither HTTP nor TLS.
int AnswerGarbageOn(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  // The answerer binds the address serve has just left; without this, connections of serve still
  // in TIME_WAIT could make the bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 64) != 0) return 1;
  static const char kGarbage[] = "\x7f\x00\xffGARBAGE \xfe\xfd not a protocol at all\r\n\r\n{]";
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    // The length comes from sizeof because the bytes include a NUL at which strlen would stop; the
    // 1 taken off is the literal's own terminator. MSG_NOSIGNAL keeps a peer that has already
    // closed from ending the answerer with SIGPIPE.
    const ssize_t ignored = send(c, kGarbage, sizeof kGarbage - 1, MSG_NOSIGNAL);
    (void)ignored;
    close(c);
  }
}

// `n` counts hex digits, not bytes.
std::string RandomHex(size_t n) {
  std::random_device device;
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) out += kDigits[device() % 16];
  return out;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Reads the child list of the process's main thread, so children forked by its other threads do
// not appear.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(ReadFile("/proc/" + Str(pid) + "/task/" + Str(pid) + "/children"));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

}  // namespace

// ------------------------------------------------------------- seeds

std::vector<PairedClient> SeedClients(const RegistrySeed& seed, int index) {
  // The names differ from server to server even where the ids are the same,
  // so that a record shown with another server's name gives itself away.
  std::mt19937 random(seed.seed * 7919u + static_cast<unsigned>(index));
  static const char* const kWords[] = {"Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi"};
  std::vector<PairedClient> clients;
  for (int c = 1; c <= seed.clients; ++c) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", c);
    PairedClient client;
    // For server 2 and c = 3 the id is "s2-c0003" and its first share "s2-share0003-1"; with
    // same_ids they are "c0003" and "share0003-1" on every server.
    client.id = (seed.same_ids ? "c" : "s" + Str(index) + "-c") + number;
    client.name = std::string(kWords[random() % 8]) + " " + number + " at s" + Str(index);
    // Latin-1 bytes, a lone continuation byte and an overlong form: no UTF-8.
    if (seed.non_utf8_names) client.name += c % 2 ? " caf\xe9" : " \x80\xc0\xaf";
    for (int s = 1; s <= seed.shares_per_client; ++s) {
      client.shares.push_back((seed.same_ids ? std::string() : "s" + Str(index) + "-") + "share" + number + "-" +
                              Str(s));
    }
    clients.push_back(client);
  }
  return clients;
}

void WriteInventory(const std::string& path, const std::vector<InventoryTarget>& targets) {
  Json::Value list(Json::arrayValue);
  for (const InventoryTarget& t : targets) {
    // Each target becomes an entry of its own because labels apply to a whole entry, and the token
    // and CA files may differ from target to target.
    Json::Value entry;
    entry["targets"].append(t.target);
    Json::Value labels = t.labels;
    // Set after the copy of t.labels, so `server` wins over a label of that name among the further
    // ones; the file labels below do the same when they are not empty.
    labels["server"] = t.server;
    if (!t.read_token_file.empty()) labels["__vorn_read_token_file"] = t.read_token_file;
    if (!t.token_file.empty()) labels["__vorn_token_file"] = t.token_file;
    if (!t.ca_file.empty()) labels["__vorn_ca_file"] = t.ca_file;
    entry["labels"] = labels;
    list.append(entry);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  WriteFile(path, Json::writeString(builder, list) + "\n", 0644);
}

Json::Value Fetched::json() const {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A failed parse may leave `value` partly filled, so a new null value is returned in its place.
  if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) return Json::Value();
  return value;
}

// ------------------------------------------------------------- server

FleetServer::~FleetServer() { Kill(); }

std::string FleetServer::name() const { return "s" + Str(index_); }
std::string FleetServer::address() const { return "10.77." + Str(index_) + ".2"; }
std::string FleetServer::lab_address() const { return "10.77." + Str(index_) + ".1"; }
std::string FleetServer::target() const { return address() + ":" + Str(kPort); }
std::string FleetServer::origin() const { return (lab_->options_.tls ? "https://" : "http://") + target(); }
const std::string& FleetServer::ca_file() const { return lab_->ca_file_; }
std::string FleetServer::serve_err() const { return ReadFile(dir_ + "/err"); }

std::vector<std::string> FleetServer::ClientIds() const {
  std::vector<std::string> ids;
  for (const PairedClient& c : clients_) ids.push_back(c.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Walks two levels of /proc: the children of the front end are taken as zygotes, and their
// children as the workers. The walk starts at the live front end, so the workers have to be looked
// up before that process is ended.
std::vector<pid_t> FleetServer::workers() const {
  std::vector<pid_t> out;
  if (serve_pid_ <= 0) return out;
  for (pid_t zygote : Children(serve_pid_)) {
    for (pid_t worker : Children(zygote)) out.push_back(worker);
  }
  return out;
}

bool FleetServer::Create() {
  dir_ = lab_->dir_ + "/" + name();
  if (mkdir(dir_.c_str(), 0700) != 0) {
    ADD_FAILURE() << ErrnoText("mkdir " + dir_);
    return false;
  }
  token_file_ = dir_ + "/token";
  read_token_file_ = dir_ + "/read-token";
  keeper_ = StartKeeper();
  if (keeper_ < 0) return false;
  // Noted while the keeper lives, so that a test can still ask NetNamespaceInUse about it after
  // the server is gone.
  net_ns_ = NamespaceOf(keeper_, "net");
  if (!Ip({"link", "add", link(), "address", mac(1), "type", "veth", "peer", "name", "eth0", "address", mac(2),
           "netns", Str(keeper_)}) ||
      !Ip({"addr", "add", lab_address() + "/30", "dev", link()}) || !Ip({"link", "set", link(), "up"}) ||
      !KnowServerMac()) {
    return false;
  }
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"}, {"addr", "add", address() + "/30", "dev", "eth0"}, {"link", "set", "eth0", "up"}}) {
    std::vector<std::string> argv = {IpPath()};
    argv.insert(argv.end(), step.begin(), step.end());
    const RunResult r = RunInside(argv);
    if (r.status != 0) {
      ADD_FAILURE() << name() << ": ip " << step[0] << " " << step[1] << ": " << r.err;
      return false;
    }
  }
  clients_ = SeedClients(lab_->options_.seed, index_);
  const std::string text = RegistryText(clients_);
  pid_t parent = -1;
  // The registry path has to be written from inside, since the tmpfs on it is mounted only in the
  // keeper's mount namespace. The inner pid is not needed: the exit status reaches WaitChild
  // through the outer process.
  SpawnInside(
      keeper_,
      [&text] {
        try {
          WriteFile(VORN_REGISTRY_PATH, text, 0644);
        } catch (...) {
          return 1;
        }
        return 0;
      },
      &parent);
  if (parent < 0 || WaitChild(parent, std::chrono::seconds(10)) != 0) {
    ADD_FAILURE() << name() << ": the registry could not be written";
    return false;
  }
  if (lab_->options_.tls) {
    cert_file_ = dir_ + "/cert.pem";
    key_file_ = dir_ + "/key.pem";
    // With -CA the certificate is signed by the lab's CA rather than by itself, so
    // MakeCertificates must have run before. The address is put in subjectAltName as an IP because
    // clients connect by address and check it there. -nodes leaves the key unencrypted, so no
    // passphrase is needed to read it.
    if (!RunOk({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", "/CN=" + address(), "-addext", "subjectAltName=IP:" + address(),
                "-CA", lab_->ca_file_, "-CAkey", lab_->ca_key_, "-keyout", key_file_, "-out", cert_file_})) {
      return false;
    }
  }
  return StartServe();
}

bool FleetServer::StartServe() {
  std::vector<std::string> argv = {HostPath(),       "serve",
                                   "--module",       ModulePath(),
                                   "--listen",       target(),
                                   "--token-file",   token_file_,
                                   "--read-only-token-file", read_token_file_,
                                   "--workers",      Str(lab_->options_.workers)};
  if (lab_->options_.tls) argv.insert(argv.end(), {"--tls-cert", cert_file_, "--tls-key", key_file_});
  argv.insert(argv.end(), lab_->options_.serve_options.begin(), lab_->options_.serve_options.end());
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  // Emptied before each start: after a Restart the "listening" line of the previous run would
  // otherwise be found at once. The error file is only appended to, so serve_err covers the
  // earlier runs as well.
  WriteFile(out, "");
  serve_pid_ = SpawnInside(
      keeper_,
      [&]() -> int {
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_APPEND);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        vorn::test::Exec(argv);
      },
      &serve_parent_);
  for (auto give_up = Clock::now() + std::chrono::seconds(20); Clock::now() < give_up;) {
    const std::string text = ReadFile(out);
    const size_t at = text.find("listening on http");
    // The line must be complete, newline included. Only then are the token files read; the lab
    // does not write them itself, and after a Restart they are read again.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      token_ = FirstLine(ReadFile(token_file_));
      read_token_ = FirstLine(ReadFile(read_token_file_));
      return true;
    }
    // Ends the wait early when serve has exited, rather than letting the full 20 seconds pass.
    if (waitpid(serve_parent_, nullptr, WNOHANG) == serve_parent_) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ADD_FAILURE() << name() << ": serve did not start: " << serve_err();
  EndInside(&serve_pid_, &serve_parent_, std::chrono::seconds(5));
  return false;
}

void FleetServer::StopListener() {
  // Stopped workers would neither end nor let go of what they hold.
  for (pid_t worker : workers()) kill(worker, SIGCONT);
  EndInside(&serve_pid_, &serve_parent_, std::chrono::seconds(10));
  EndInside(&garbage_pid_, &garbage_parent_, std::chrono::seconds(5));
}

// Also runs on a server whose Create stopped halfway, and a second call does nothing, since each
// pid is checked and then reset. The keeper is PID 1, so its end makes the kernel kill whatever is
// left in its PID namespace. The outer processes live outside that namespace; they exit when their
// inner ones are gone and are reaped last. SIGKILL works on stopped processes too, so no SIGCONT
// is needed.
void FleetServer::Kill() {
  if (serve_pid_ > 0) kill(serve_pid_, SIGKILL);
  if (garbage_pid_ > 0) kill(garbage_pid_, SIGKILL);
  if (keeper_ > 0) {
    kill(keeper_, SIGKILL);
    waitpid(keeper_, nullptr, 0);
    keeper_ = -1;
  }
  for (pid_t* parent : {&serve_parent_, &garbage_parent_}) {
    if (*parent > 0) WaitChild(*parent, std::chrono::seconds(5));
    *parent = -1;
  }
  serve_pid_ = garbage_pid_ = -1;
}

std::string FleetServer::link() const { return "vornlab" + Str(index_); }

// Link addresses of the lab's own (02:...: locally administered): end 1 the
// lab's, end 2 the server's.
std::string FleetServer::mac(int end) const {
  // Server 10 has 02:77:00:00:0a:01 on the lab's end and 02:77:00:00:0a:02 on its own. An index of
  // at most 254 fits the two hex digits.
  char text[32];
  std::snprintf(text, sizeof text, "02:77:00:00:%02x:%02x", index_, end);
  return text;
}

// The lab's end knows the server's link address without asking, so that
// packets keep going to a server whose end is down (and are lost there).
bool FleetServer::KnowServerMac() {
  // "replace" rather than "add", so that the call from LinkUp also succeeds when the entry is
  // still there.
  return Ip({"neigh", "replace", address(), "lladdr", mac(2), "dev", link(), "nud", "permanent"});
}

bool FleetServer::SetServerEnd(const char* state) {
  // nsenter reaches the server through the keeper's pid and not over the network, so the end can
  // be brought up again while the link is down.
  const RunResult r = RunInside({IpPath(), "link", "set", "eth0", state});
  EXPECT_EQ(r.status, 0) << name() << ": eth0 " << state << ": " << r.err;
  return r.status == 0;
}

void FleetServer::LinkDown(Link how) {
  if (how == Link::kNoRoute) {
    Ip({"link", "set", link(), "down"});
  } else {
    SetServerEnd("down");
  }
}

// Brings up both ends whichever way the link was taken down; setting an interface up that is up
// already changes nothing.
void FleetServer::LinkUp() {
  SetServerEnd("up");
  Ip({"link", "set", link(), "up"});
  KnowServerMac();  // taking the lab's end down dropped the entry
}
void FleetServer::StopFrontEnd() { EXPECT_EQ(kill(serve_pid_, SIGSTOP), 0) << name(); }
void FleetServer::ContinueFrontEnd() { EXPECT_EQ(kill(serve_pid_, SIGCONT), 0) << name(); }

void FleetServer::SignalWorkers(int sig) {
  const std::vector<pid_t> pids = workers();
  // A signal that reached no worker would leave the fault out of place and let the test pass for
  // the wrong reason. Stopped workers are still listed as children, so ContinueWorkers finds those
  // that StopWorkers stopped.
  EXPECT_FALSE(pids.empty()) << name() << ": no workers";
  for (pid_t pid : pids) kill(pid, sig);
}
void FleetServer::StopWorkers() { SignalWorkers(SIGSTOP); }
void FleetServer::ContinueWorkers() { SignalWorkers(SIGCONT); }

void FleetServer::Restart() {
  StopListener();
  StartServe();
}

void FleetServer::AnswerGarbage() {
  StopListener();
  const std::string at = address();
  garbage_pid_ = SpawnInside(keeper_, [&at] { return AnswerGarbageOn(at, kPort); }, &garbage_parent_);
  // Probed from the test's side of the veth pair, so the link must be up for this to succeed.
  EXPECT_TRUE(WaitForListener(at, kPort, std::chrono::seconds(5))) << name() << ": the garbage answerer";
}

std::string FleetServer::MoveShare(const std::string& from, const std::string& to) {
  auto find = [this](const std::string& id) {
    return std::find_if(clients_.begin(), clients_.end(), [&id](const PairedClient& c) { return c.id == id; });
  };
  auto source = find(from), dest = find(to);
  if (source == clients_.end() || dest == clients_.end() || source->shares.empty()) {
    ADD_FAILURE() << name() << ": no share of " << from << " to move to " << to;
    return "";
  }
  // Takes the first share and, once the tool has succeeded, appends it to the target's list:
  // moving from a client with shares A, B to one with C leaves B and C, A. A client that gives up
  // its last share stays in clients_ with none.
  const std::string share = source->shares.front();
  const RunResult r = RunInside({ToolPath(), "add", "--client", to, "--name", dest->name, "--share", share, "--force"});
  if (r.status != 0) {
    ADD_FAILURE() << name() << ": qel-registry add: " << r.err;
    return "";
  }
  // clients_ changes only after the tool exited 0, so a failed move leaves the record of the
  // registry as it was.
  source->shares.erase(source->shares.begin());
  dest->shares.push_back(share);
  return share;
}

RunResult FleetServer::RunInside(const std::vector<std::string>& argv) const {
  // "--" ends nsenter's own options, so those in `argv` go to the command. The program's path is
  // looked up in the server's mount namespace, and the keeper must be alive to be entered.
  std::vector<std::string> full = {"/usr/bin/nsenter", "-t", Str(keeper_), "-i", "-n", "-m", "-p", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full);
}

std::string FleetServer::RegistryFileText() const {
  const RunResult r = RunInside({"/bin/sh", "-c", "cat " VORN_REGISTRY_PATH " 2>/dev/null || true"});
  return r.out;
}

Fetched FleetServer::Get(const std::string& path_and_query, const std::string& token,
                         std::chrono::milliseconds deadline, const std::string& ca_file) const {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", deadline.count() / 1000.0);
  // curl writes the status on a line of its own after the body, and the split below is at the last
  // newline, so newlines within the body survive: output "{}\n\n200" gives the body "{}\n" and
  // 200. Without an answer curl prints 000, which becomes status 0. A deadline of 1500 ms is
  // passed as "1.500".
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", seconds, "-w", "\n%{http_code}"};
  if (lab_->options_.tls) argv.insert(argv.end(), {"--cacert", ca_file.empty() ? lab_->ca_file_ : ca_file});
  if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
  argv.push_back(origin() + path_and_query);
  const auto start = Clock::now();
  const RunResult r = Run(argv);
  Fetched f;
  // Includes the time to start curl, so it can come out slightly above the deadline.
  f.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  f.curl_exit = r.status;
  f.error = r.err;
  const size_t last = r.out.rfind('\n');
  if (last != std::string::npos) {
    f.body = r.out.substr(0, last);
    f.status = std::atoi(r.out.c_str() + last + 1);
  }
  return f;
}

Fetched FleetServer::List(std::chrono::milliseconds deadline) const {
  // The `additional` parameter is the URL-encoded JSON list ["sync_shares"].
  return Get("/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list&additional=%5B%22sync_shares%22%5D",
             token_, deadline);
}

// ---------------------------------------------------------------- lab

FleetLab::FleetLab(const LabOptions& options) : options_(options) {
  // Checked before anything is changed. This and each later early return leave ok_ false, and as
  // the constructor still completes, the destructor runs and undoes what was set up.
  if (options_.servers < 1 || options_.servers > kMaxServers) {
    ADD_FAILURE() << "a lab holds 1 to " << kMaxServers << " servers, not " << options_.servers;
    return;
  }
  // The open descriptor is the way back: the destructor hands it to setns to return to this
  // namespace.
  home_net_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_net_ < 0 || unshare(CLONE_NEWNET) != 0) {
    ADD_FAILURE() << ErrnoText("a network namespace for the test");
    return;
  }
  // Loopback starts out down in a new network namespace.
  if (!Ip({"link", "set", "lo", "up"})) return;
  dir_ = MakeTempDir();
  wrong_token_file_ = dir_ + "/wrong-token";
  if (options_.tls && !MakeCertificates()) return;
  for (int i = 1; i <= options_.servers; ++i) {
    // The server is in the list before Create runs, so one that fails halfway is still killed with
    // the lab. FleetServer's constructor is private to its friend FleetLab, which is why
    // std::make_unique cannot be used.
    servers_.push_back(std::unique_ptr<FleetServer>(new FleetServer(this, i)));
    if (!servers_.back()->Create()) return;
  }
  // The wrong token looks like the others but is none of them.
  const size_t length = servers_.empty() ? 43 : std::max<size_t>(servers_[0]->token().size(), 16);
  WriteFile(wrong_token_file_, RandomHex(length) + "\n", 0600);
  ok_ = true;
}

FleetLab::~FleetLab() {
  servers_.clear();  // each kills its keeper, and with it its namespaces' processes
  if (home_net_ >= 0) {
    // Naming CLONE_NEWNET makes the kernel refuse a descriptor of another kind of namespace. If
    // unshare had failed, this joins the namespace the test never left, which is harmless.
    if (setns(home_net_, CLONE_NEWNET) != 0) ADD_FAILURE() << ErrnoText("back to the test's network namespace");
    close(home_net_);
  }
}

bool FleetLab::MakeCertificates() {
  ca_file_ = dir_ + "/ca.pem";
  ca_key_ = dir_ + "/ca-key.pem";
  stranger_ca_file_ = dir_ + "/stranger-ca.pem";
  // Both CAs carry the same subject on purpose of the wrong-CA fault: a client given the stranger
  // finds an issuer of the right name, and only the signature check tells the two apart. The
  // stranger's key path is not kept, as nothing is signed with it.
  for (const auto& [cert, key, subject] : {std::tuple<std::string, std::string, std::string>{ca_file_, ca_key_, "/CN=vorn lab CA"},
                                           {stranger_ca_file_, dir_ + "/stranger-ca-key.pem", "/CN=vorn lab CA"}}) {
    if (!RunOk({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key, "-out", cert})) {
      return false;
    }
  }
  return true;
}

std::vector<InventoryTarget> FleetLab::Targets() const {
  std::vector<InventoryTarget> targets;
  for (const auto& s : servers_) {
    InventoryTarget t;
    t.target = s->target();
    t.server = s->name();
    t.read_token_file = s->read_token_file();
    t.token_file = s->token_file();
    // Empty without TLS, in which case WriteInventory leaves the label out.
    t.ca_file = ca_file_;
    targets.push_back(t);
  }
  return targets;
}

// The qualifier is needed because the member's name hides the free function of the same name.
void FleetLab::WriteInventory(const std::string& path) const { fleet::WriteInventory(path, Targets()); }

// -------------------------------------------------------------- checks

std::vector<std::string> TreeBelow(const std::string& root) {
  std::vector<std::string> out;
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened, perhaps because it has just gone, is skipped; its own
    // path is still in the result if it was listed by its parent.
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string path = dir + "/" + e->d_name;
      out.push_back(path);
      struct stat st {};
      // lstat does not follow symbolic links, so a link to a directory is listed but not entered,
      // and a loop of links cannot keep the walk going.
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) pending.push_back(path);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ino_t NamespaceOf(pid_t pid, const char* kind) {
  struct stat st {};
  // stat follows the entry to the namespace itself, so two processes in the same namespace give
  // the same number; lstat would give the inode of the link in /proc instead.
  return stat(("/proc/" + Str(pid) + "/ns/" + kind).c_str(), &st) == 0 ? st.st_ino : 0;
}

bool NetNamespaceInUse(ino_t ns) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    // Entries of /proc that are not processes, such as "meminfo", turn into 0 and are passed over.
    const pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && NamespaceOf(pid, "net") == ns) found = true;
  }
  closedir(proc);
  return found;
}

}  // namespace vorn::test::fleet
