// A fleet of storage servers on one machine, for the tests of the console
// that watches many of them.
//
// A FleetLab holds K servers. Each server lives in namespaces of its own: a
// keeper process, made by clone() with new PID, network, mount and IPC
// namespaces, is the PID 1 of them all. Before anything runs there the
// keeper mounts a private tmpfs on /run (so no file a program writes there
// reaches the machine's /run) and one on VORN_ROOT/etc, where the server's
// registry, status file and registry semaphore (in its IPC namespace) live:
// the registry path is written inside that namespace only, never seen by
// the test nor by another server. Each server's programs (its `vorn-webapi
// serve`, the registry tool, a garbage answerer) are forked into the keeper's
// namespaces; killing the keeper ends every one of them, and with the last
// process the namespaces themselves go.
//
// The test process itself moves into a network namespace of its own while
// the lab lives (and back into the one it came from when the lab ends), so
// nothing touches the machine's network: server N is reached over a veth
// pair, the lab's end "vornlabN" 10.77.N.1/30 in the test's namespace, the
// server's end "eth0" 10.77.N.2/30, the server listening on 10.77.N.2:kPort.
// The interfaces die with the namespaces.
//
// What a server needs that a console must read (its token, read-only token,
// the lab's CA, the inventory) lies in the lab's directory below the test's
// private tmp/, reachable from the test and, as the console would find them,
// by path. The registry is made from a seed (RegistrySeed) written straight
// into the server's namespace; MoveShare rewrites it with qel-registry run
// inside that namespace, under the server's own registry lock.
//
// Cleanup is total on every path: the destructor kills each keeper (so
// every process of its namespaces) and the helper processes, and waits for
// them; should the test process die without it, every keeper and helper
// holds PR_SET_PDEATHSIG SIGKILL and goes with it.
//
// A console started by the test (a child of the test process) is in the
// test's network namespace and reaches every server. A test of a fault:
//
//   FleetLab lab;                                   // 3 servers over HTTPS
//   ASSERT_TRUE(lab.ok());
//   std::vector<InventoryTarget> targets = lab.Targets();
//   targets[1].token_file = lab.server(1).read_token_file();  // s2: read-only token for a release
//   targets[2].ca_file = lab.stranger_ca_file();              // s3: the wrong CA
//   WriteInventory(dir + "/fleet.json", targets);
//   lab.server(0).StopFrontEnd();                   // s1 hangs
//   ... start the console on dir, ask it, compare with server(i).clients() ...
//
// Needs root (namespaces, veth). Not thread-safe: one thread drives a lab,
// and a test process holds one lab at a time (each takes the process into
// a network namespace of its own).
// Failures to set a lab up are reported as GoogleTest failures
// (ADD_FAILURE) and leave the lab with fewer working parts; the
// constructor's caller checks ok().
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorn::test::fleet {

// The port every server listens on (each in its own network namespace).
constexpr int kPort = 5443;
// Server N has 10.77.N.0/30: at most this many in a lab.
constexpr int kMaxServers = 254;

// What a server's registry holds when it starts.
struct RegistrySeed {
  int clients = 3;            // paired clients per server
  int shares_per_client = 2;  // shares of each client
  bool same_ids = false;      // every server pairs the same ids and shares (c0001, ...), under names of its own
  bool non_utf8_names = false;  // client names hold bytes that are not UTF-8
  unsigned seed = 1;          // varies the names
};

// The clients that `seed` gives server number `index` (1-based).
std::vector<PairedClient> SeedClients(const RegistrySeed& seed, int index);

struct LabOptions {
  int servers = 3;
  bool tls = true;  // HTTPS with a certificate of the lab's CA for 10.77.N.2
  int workers = 2;
  RegistrySeed seed;
  std::vector<std::string> serve_options;  // further options of every serve
};

// One target of a file_sd inventory, as a test may alter it (a wrong token
// file, another CA) before writing it.
struct InventoryTarget {
  std::string target;           // "10.77.N.2:PORT"
  std::string server;           // the "server" label, "sN"
  std::string read_token_file;  // "" leaves the label out
  std::string token_file;       // "" leaves the label out (a view-only server)
  std::string ca_file;          // "" leaves the label out
  Json::Value labels = Json::Value(Json::objectValue);  // further labels
};
// Writes `targets` to `path` as a file_sd JSON list, mode 0644.
void WriteInventory(const std::string& path, const std::vector<InventoryTarget>& targets);

// The result of one HTTP request made with curl from the test's namespace.
struct Fetched {
  int curl_exit = -1;  // 0 when an HTTP answer came; 7 could not connect, 28 deadline passed, ...
  int status = 0;      // the HTTP status, 0 without an answer
  std::string body;
  std::string error;   // curl's message when it failed
  std::chrono::milliseconds took{0};
  Json::Value json() const;  // the body parsed; null when it is not JSON
};

class FleetLab;

// One server of a lab. Owned by its lab; lives as long as the lab.
class FleetServer {
 public:
  FleetServer(const FleetServer&) = delete;
  FleetServer& operator=(const FleetServer&) = delete;
  ~FleetServer();

  int index() const { return index_; }             // 1..K
  std::string name() const;                        // "sN", its inventory label
  std::string address() const;                     // "10.77.N.2"
  std::string lab_address() const;                 // "10.77.N.1", the test's end
  std::string target() const;                      // "10.77.N.2:5443"
  std::string origin() const;                      // "https://10.77.N.2:5443" (http:// without TLS)
  const std::string& token() const { return token_; }
  const std::string& read_token() const { return read_token_; }
  const std::string& token_file() const { return token_file_; }
  const std::string& read_token_file() const { return read_token_file_; }
  const std::string& ca_file() const;              // the lab's CA; "" without TLS
  // What the registry holds, as the lab wrote it (kept up by MoveShare).
  const std::vector<PairedClient>& clients() const { return clients_; }
  // The ids that the registry pairs, sorted: what its "list" must show.
  std::vector<std::string> ClientIds() const;

  // The serve front end's pid as the test sees it; -1 when serve is not running.
  pid_t front_end() const { return serve_pid_; }
  // The pids of its workers (the children of its zygote).
  std::vector<pid_t> workers() const;
  // The keeper (PID 1 of the server's namespaces).
  pid_t keeper() const { return keeper_; }
  // The inode of the server's network namespace (to tell that it is gone).
  ino_t net_namespace() const { return net_ns_; }
  bool serving() const { return serve_pid_ > 0; }
  std::string serve_err() const;  // serve's stderr so far

  // ---- faults. Each returns once the fault is in place.
  // The link down. kNoRoute takes the lab's end down: new connections fail
  // at once (no route to the server), packets of open ones are not sent.
  // kSilent takes the server's end down, as a cable pulled at the server:
  // the lab's end still routes to it (its neighbour entry is permanent) and
  // every packet is dropped, so a connection or request hangs to its
  // deadline. LinkUp restores both ends.
  enum class Link { kNoRoute, kSilent };
  void LinkDown(Link how = Link::kNoRoute);
  void LinkUp();
  // SIGSTOP / SIGCONT of the serve front end: connections are accepted by
  // the kernel, nothing answers.
  void StopFrontEnd();
  void ContinueFrontEnd();
  // SIGSTOP / SIGCONT of the workers: the front end answers what it answers
  // itself, requests that need a worker wait.
  void StopWorkers();
  void ContinueWorkers();
  // Ends serve (or the garbage answerer) and starts serve again with the same
  // options, tokens and registry; returns once it listens.
  void Restart();
  // Ends serve and listens on its address with a TCP server that answers
  // every connection with bytes that are no HTTP (nor TLS) and closes it.
  // Restart brings serve back.
  void AnswerGarbage();
  // Pairs the first share of client `from` with client `to` (under its
  // name) through qel-registry inside the server's namespaces; the share's
  // name, or "" (and a test failure) when it could not.
  std::string MoveShare(const std::string& from, const std::string& to);

  // Runs `argv` inside the server's namespaces (nsenter).
  RunResult RunInside(const std::vector<std::string>& argv) const;
  // The registry file as the server sees it ("" when missing).
  std::string RegistryFileText() const;

  // GET `path_and_query` from the test's namespace with `token` as Bearer
  // ("" for none), verifying TLS with `ca_file` ("": the lab's CA), giving
  // up after `deadline`.
  Fetched Get(const std::string& path_and_query, const std::string& token,
              std::chrono::milliseconds deadline = std::chrono::seconds(10), const std::string& ca_file = "") const;
  // "list" of every client with their shares, with the full token.
  Fetched List(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  friend class FleetLab;
  FleetServer(FleetLab* lab, int index) : lab_(lab), index_(index) {}
  bool Create();            // keeper, veth, registry, certificate
  bool StartServe();        // serve, waiting until it listens
  void StopListener();      // ends serve or the garbage answerer
  void Kill();              // every process of the server, then the keeper
  void SignalWorkers(int sig);
  std::string link() const;      // the lab's end, "vornlabN"
  std::string mac(int end) const;
  bool KnowServerMac();
  bool SetServerEnd(const char* state);  // "up" or "down"

  FleetLab* lab_;
  int index_;
  std::string dir_;  // the server's files the test may see: tokens, cert, serve's output
  std::string token_file_, read_token_file_, cert_file_, key_file_;
  std::string token_, read_token_;
  std::vector<PairedClient> clients_;
  pid_t keeper_ = -1;
  ino_t net_ns_ = 0;
  pid_t serve_pid_ = -1;     // in the keeper's namespaces
  pid_t serve_parent_ = -1;  // the test's child that waits for it
  pid_t garbage_pid_ = -1;
  pid_t garbage_parent_ = -1;
};

class FleetLab {
 public:
  explicit FleetLab(const LabOptions& options = {});
  ~FleetLab();
  FleetLab(const FleetLab&) = delete;
  FleetLab& operator=(const FleetLab&) = delete;

  // Whether every server was set up and listens.
  bool ok() const { return ok_; }
  const LabOptions& options() const { return options_; }
  int size() const { return static_cast<int>(servers_.size()); }
  FleetServer& server(int i) { return *servers_.at(i); }  // 0-based
  const FleetServer& server(int i) const { return *servers_.at(i); }

  const std::string& dir() const { return dir_; }
  // The CA that signed every server's certificate ("" without TLS).
  const std::string& ca_file() const { return ca_file_; }
  // A CA that signed none of them (for the wrong-CA fault).
  const std::string& stranger_ca_file() const { return stranger_ca_file_; }
  // A token file holding a token no server accepts.
  const std::string& wrong_token_file() const { return wrong_token_file_; }

  // One target per server, with its token files and the lab's CA.
  std::vector<InventoryTarget> Targets() const;
  // Writes Targets() to `path`.
  void WriteInventory(const std::string& path) const;

 private:
  friend class FleetServer;
  bool MakeCertificates();

  LabOptions options_;
  bool ok_ = false;
  int home_net_ = -1;  // the test's network namespace before the lab
  std::string dir_;
  std::string ca_file_, ca_key_, stranger_ca_file_, wrong_token_file_;
  std::vector<std::unique_ptr<FleetServer>> servers_;
};

// Every file and directory below `root` (paths), sorted; for telling that
// nothing was left in the machine's /run.
std::vector<std::string> TreeBelow(const std::string& root);

// The inode of process `pid`'s namespace of `kind` ("net", "mnt", "ipc",
// "pid"); 0 when there is no such process.
ino_t NamespaceOf(pid_t pid, const char* kind);
// Whether any process still has the network namespace of inode `ns`.
bool NetNamespaceInUse(ino_t ns);

}  // namespace vorn::test::fleet
