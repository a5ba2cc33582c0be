// The fleet console's rounds against real vorn-webapi serve processes on
// loopback, as ratios to baselines of the same run, at least 7 alternating
// rounds, min and median. Two tables:
//   process  the whole `vorn-webapi fleet` process as operators run it
//            (--refresh 1, its HTTP routes, its /metrics), timed from outside
//   library  the same rounds through the core library in this process, and
//            the raw fan-out of 304s beneath them
// Rows (each against its baseline):
//   idle     one refresh round of K unchanged servers (every answer a 304) /
//            one full "list" of one server (10^4 shares)
//   change   a change of one server's registry until /fleet/v1/clients shows
//            it / one refresh period + one full "list" of that server
//   release  one client released on each of 20 servers / one on one server
//   deadline a round with 2 servers unreachable and 1 hung / the deadline
//   query    search, sort by name and a page of 50 over 10^6 merged records /
//            one full "list" at 10^4; and the console's resident memory /
//            the JSON of the servers' answers
// Each server is a whole serve process with a registry of its own
// (storage_server.h). The registries live in TMPDIR (default /tmp, where a
// delete's fsync costs what the disk costs; all servers share that one
// disk, which the release row's "durable floor" measures).
//   build/bench/fleet_refresh_bench [--gtest_filter=...]
//   FLEET_SERVERS=K (idle row, default 50), FLEET_ROUNDS=N (default 7),
//   FLEET_MILLION=0 skips the 10^6 rows.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "fleet/console.h"
#include "storage_server.h"
#include "test_support.h"

namespace vorn::fleet {
namespace {

using vorn::test::PairedClient;
using vorn::test::StorageServer;
using Seconds = std::chrono::duration<double>;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

const int kRounds = std::max(7, EnvInt("FLEET_ROUNDS", 7));
constexpr int kReleaseServers = 20;

std::vector<PairedClient> Clients(int clients, int shares_each, const std::string& prefix = "") {
  std::vector<PairedClient> out;
  for (int i = 0; i < clients; ++i) {
    PairedClient c{"c" + std::to_string(100000 + i), prefix + "Workstation " + std::to_string(i), {}};
    for (int k = 0; k < shares_each; ++k) c.shares.push_back("share-" + std::to_string(i) + "-" + std::to_string(k));
    out.push_back(c);
  }
  return out;
}

// Min and median of a row's rounds.
struct Figure {
  double min = 0, median = 0;
};
Figure Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

template <typename F>
double Time(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// One line of a table: the row, its figures and its baseline's, in ms, and
// the ratio of the medians (and of the minima) against `limit`; with
// `every`, the verdict is on the slowest round (a bound each round keeps).
void Row(const char* table, const std::string& row, const std::vector<double>& rounds,
         const std::string& baseline, const std::vector<double>& base, double limit, bool every = false) {
  const Figure f = Of(rounds), b = Of(base);
  const double slowest = *std::max_element(rounds.begin(), rounds.end());
  const double ratio = (every ? slowest : f.median) / b.median;
  std::printf("%-8s %-62s min %9.2f  median %9.2f  max %9.2f ms | %-36s min %8.2f  median %8.2f ms | %s %6.3fx "
              "(min %.3fx)  limit %.2fx  %s\n",
              table, row.c_str(), f.min * 1e3, f.median * 1e3, slowest * 1e3, baseline.c_str(), b.min * 1e3,
              b.median * 1e3, every ? "max" : "median", ratio, f.min / b.min, limit, ratio <= limit ? "ok" : "OVER");
  std::fflush(stdout);
}

std::string FirstLineOf(const std::string& path) {
  std::string text = vorn::test::ReadFile(path);
  return text.substr(0, text.find('\n'));
}

// The inventory of `servers` (named s100, s101, ...) and of `closed`
// entries at ports where nothing listens, in `dir`/fleet.json.
std::vector<std::string> WriteInventory(const std::string& dir, const std::vector<std::unique_ptr<StorageServer>>& servers,
                                        int closed = 0) {
  Json::Value list(Json::arrayValue);
  std::vector<std::string> names;
  const size_t n = servers.size() + static_cast<size_t>(closed);
  for (size_t i = 0; i < n; ++i) {
    const StorageServer& tokens = *servers[i < servers.size() ? i : 0];
    const std::string name = i < servers.size() ? "s" + std::to_string(100 + i) : "closed" + std::to_string(i);
    Json::Value g;
    g["targets"].append(i < servers.size() ? servers[i]->target()
                                           : "127.0.0.1:" + std::to_string(vorn::test::ClosedPort()));
    g["labels"]["server"] = name;
    g["labels"]["__scheme__"] = "http";
    g["labels"]["__vorn_read_token_file"] = tokens.read_token_file();
    g["labels"]["__vorn_token_file"] = tokens.token_file();
    list.append(g);
    names.push_back(name);
  }
  vorn::test::WriteFile(dir + "/fleet.json", Json::FastWriter().write(list));
  return names;
}

std::vector<std::unique_ptr<StorageServer>> StartServers(int n, const std::vector<PairedClient>& clients) {
  std::vector<std::unique_ptr<StorageServer>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<StorageServer>(clients));
  return out;
}

// One full "list" of one server as a client of it runs it: GET with its
// read-only token, no tag, on a kept connection.
class FullList {
 public:
  explicit FullList(const StorageServer& server) {
    fanout_.SetEndpoints({{"http://" + server.target(), "", ""}});
    list_.target = ListTarget();
    list_.token = FirstLineOf(server.read_token_file());
    Run();  // the connection, once
  }
  // serve closes a connection idle past its receive timeout (10 s): a
  // section that waited longer runs one unmeasured list first.
  void Warm() { fanout_.Run({list_}); }
  size_t Run() {
    const Response r = fanout_.Run({list_})[0];
    EXPECT_EQ(r.http, 200);
    return r.body.size();
  }

 private:
  Fanout fanout_;
  Request list_;
};

// A durable write as a delete makes one: the registry's text written to a
// new file, fsync, rename over the old one, fsync of the directory.
void DurableWrite(const std::string& dir, const std::string& text) {
  const std::string tmp = dir + "/registry.new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fsync(fd);
  close(fd);
  ASSERT_EQ(rename(tmp.c_str(), (dir + "/registry").c_str()), 0);
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(d);
  close(d);
}

// CPU time of every thread of process `pid` so far, in ns (schedstat).
double CpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (in >> run) ns += run;
    }
    closedir(d);
  }
  return ns;
}

// The same for `pid` and every process beneath it (serve's zygote and
// workers run a delete).
double TreeCpuNs(pid_t pid) {
  double ns = CpuNs(pid);
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/children");
      pid_t child;
      while (in >> child) ns += TreeCpuNs(child);
    }
    closedir(d);
  }
  return ns;
}

// ---- the whole `vorn-webapi fleet` process ----

class FleetProcess {
 public:
  FleetProcess(const std::string& dir, const std::string& inventory, int server_timeout) : dir_(dir) {
    port_ = vorn::test::ClosedPort();
    vorn::test::WritePrivate(dir + "/console.token", "bench-console-token-" + std::to_string(getpid()) + "\n");
    std::vector<std::string> argv = {vorn::test::HostPath(), "fleet", "--listen",
                                     "127.0.0.1:" + std::to_string(port_), "--token-file", dir + "/console.token",
                                     "--inventory", inventory, "--refresh", "1", "--parallel", "64",
                                     "--server-timeout", std::to_string(server_timeout), "--log-file",
                                     dir + "/console.log"};
    pid_ = vorn::test::StartWithOutput(argv, dir + "/console.out");
    token_ = FirstLineOf(dir + "/console.token");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && !Client().Get("/fleet/v1/servers", Bearer())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FleetProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_keep_alive(true);
    return c;
  }
  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + token_}}; }
  pid_t pid() const { return pid_; }

  // Waits until every one of `n` servers is current.
  bool WaitCurrent(size_t n, std::chrono::seconds wait = std::chrono::seconds(60)) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && waitpid(pid_, nullptr, WNOHANG) == 0) {
      auto r = Client().Get("/fleet/v1/servers", Bearer());
      if (r && r->status == 200) {
        size_t current = 0;
        const Json::Value answer = vorn::test::ParseJson(r->body);
        for (const Json::Value& s : answer["servers"]) current += s["state"].asString() == "current" ? 1 : 0;
        if (current == n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto r = Client().Get("/fleet/v1/servers", Bearer());
    const std::string log = vorn::test::ReadFile(dir_ + "/console.log");
    ADD_FAILURE() << "not every server current: " << (r ? r->body.substr(0, 2000) : "no answer") << "\n"
                  << vorn::test::ReadFile(dir_ + "/console.out") << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    return false;
  }
  // A sample of its /metrics ("" samples as 0).
  double Metric(const std::string& sample) const {
    auto r = Client().Get("/metrics", Bearer());
    if (!r) return 0;
    const std::string key = "\n" + sample + " ";
    const std::string text = "\n" + r->body;
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size());
  }
  // The duration of the next whole refresh round, from the process's own
  // summary (vorn_fleet_refresh_round_seconds).
  double NextRound() const {
    const double count = Metric("vorn_fleet_refresh_round_seconds_count");
    const double sum = Metric("vorn_fleet_refresh_round_seconds_sum");
    double c = count;
    while (c == count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c = Metric("vorn_fleet_refresh_round_seconds_count");
    }
    return (Metric("vorn_fleet_refresh_round_seconds_sum") - sum) / (c - count);
  }
  // POST /fleet/v1/release of `items`; each outcome.
  std::vector<std::string> Release(const std::vector<std::pair<std::string, std::string>>& items) const {
    Json::Value body(Json::objectValue);
    for (const auto& [server, id] : items) {
      Json::Value item;
      item["server"] = server;
      item["id"] = id;
      body["items"].append(item);
    }
    auto r = Client().Post("/fleet/v1/release", Bearer(), Json::FastWriter().write(body), "application/json");
    std::vector<std::string> out;
    if (!r) return out;
    const Json::Value answer = vorn::test::ParseJson(r->body);
    for (const Json::Value& i : answer["items"]) {
      out.push_back(i["outcome"].asString() + " " + i["reason"].asString());
    }
    return out;
  }
  long RssKib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

 private:
  std::string dir_, token_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::string ClientsPath(const std::string& query) { return "/fleet/v1/clients?" + query; }

class FleetBench : public ::testing::Test {
 protected:
  void SetUp() override {
    clients_ = Clients(5000, 2);  // 10^4 shares
    dir_ = vorn::test::MakeTempDir();
    inventory_ = dir_ + "/inventory";
    mkdir(inventory_.c_str(), 0755);
  }
  std::unique_ptr<Console> Open(double deadline) {
    ConsoleOptions options;
    options.fanout.deadline = std::chrono::milliseconds(static_cast<long>(deadline * 1000));
    options.fanout.max_parallel = 64;
    auto console = std::make_unique<Console>(options);
    Inventory inv;
    std::vector<InventoryError> errors;
    EXPECT_TRUE(LoadInventory(inventory_, &inv, &errors)) << (errors.empty() ? "" : errors[0].Text());
    console->SetInventory(inv);
    return console;
  }

  std::vector<PairedClient> clients_;
  std::string dir_, inventory_;
};

TEST_F(FleetBench, IdleChangeAndRelease) {
  const int k = std::max(EnvInt("FLEET_SERVERS", 50), kReleaseServers);
  auto servers = StartServers(k, clients_);
  const std::vector<std::string> names = WriteInventory(inventory_, servers);
  usleep(2100 * 1000);  // serve tags no answer of a registry changed in the last 2 s
  FullList full_list(*servers[0]);

  {
    FleetProcess fleet(dir_, inventory_, 5);
    ASSERT_TRUE(fleet.WaitCurrent(names.size()));
    full_list.Warm();
    std::vector<double> idle, full;
    for (int r = 0; r < kRounds; ++r) {
      full.push_back(Time([&] { full_list.Run(); }));
      idle.push_back(fleet.NextRound());
    }
    Row("process", "idle refresh round of " + std::to_string(k) + " servers at 10^4 shares", idle,
        "one full list of one server", full, 0.05);

    // A new client on server 1 until the console's merged list shows it.
    std::vector<double> shown, period;
    for (int r = 0; r < kRounds; ++r) {
      std::vector<PairedClient> changed = clients_;
      const std::string id = "cnew" + std::to_string(r);
      changed.push_back({id, "Fresh " + std::to_string(r), {"fresh-share-" + std::to_string(r)}});
      const double one = Time([&] { full_list.Run(); });
      period.push_back(1.0 + one);
      httplib::Client c = fleet.Client();
      shown.push_back(Time([&] {
        servers[1]->SetClients(changed);
        for (;;) {
          auto a = c.Get(ClientsPath("q=" + id + "&limit=50"), fleet.Bearer());
          if (a && a->status == 200 && vorn::test::ParseJson(a->body)["total"].asInt() > 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }));
    }
    Row("process", "a change of one server until the merged list shows it", shown,
        "refresh period (1 s) + one full list", period, 1.0);

    // One client on one server, against one client on each of 20; every
    // round releases clients not yet released. A release makes its servers
    // due for a full fetch once their registries settled (2.5 s after): each
    // release waits for that fetch to end first, so that it meets a settled
    // console. The third: a release on one server right after the one on
    // 20 (the page's next batch), before those fetches.
    std::vector<double> one, many, next;
    auto settled = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2700));
      fleet.NextRound();
    };
    for (int r = 0; r < kRounds; ++r) {
      const std::string single_id = clients_[10 + r].id, many_id = clients_[100 + r].id;
      std::vector<std::string> out;
      settled();
      one.push_back(Time([&] { out = fleet.Release({{names[2], single_id}}); }));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].rfind("released", 0), 0u) << out[0];
      settled();
      std::vector<std::pair<std::string, std::string>> items;
      for (int s = 0; s < kReleaseServers; ++s) items.push_back({names[static_cast<size_t>(s)], many_id});
      many.push_back(Time([&] { out = fleet.Release(items); }));
      ASSERT_EQ(out.size(), static_cast<size_t>(kReleaseServers));
      for (const std::string& o : out) EXPECT_EQ(o.rfind("released", 0), 0u) << o;
      next.push_back(Time([&] { out = fleet.Release({{names[3], clients_[30 + r].id}}); }));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].rfind("released", 0), 0u) << out[0];
    }
    Row("process", "release on one server right after one on 20 servers", next, "one client on one server", one, 1.5);
    Row("process", "release of one client on each of 20 servers", many, "one client on one server", one, 1.5);
  }

  // What a script would run instead of the console: each server's own
  // "delete" of one client and its outcome, straight to the server, by one
  // thread per server, on 20 servers at once against one. The servers
  // share this machine's cores and disk, as the console's release does.
  {
    auto direct = [&](size_t s, const std::string& id) {
      httplib::Client c("127.0.0.1", servers[s]->port());
      const httplib::Headers bearer = {{"Authorization", "Bearer " + servers[s]->token()},
                                       {"X-Request-Id", "bench-" + std::to_string(s) + "-" + id}};
      auto d = c.Post("/webapi/entry.cgi", bearer,
                      "api=VORN.QEL.Server.Pair&version=1&method=delete&id_type=client&id=" + UrlEncode("[\"" + id + "\"]"),
                      "application/x-www-form-urlencoded");
      EXPECT_TRUE(d && d->status == 200 && d->body.find("\"success\":true") != std::string::npos);
      auto o = c.Get("/webapi/outcome?request_id=bench-" + std::to_string(s) + "-" + id, bearer);
      EXPECT_TRUE(o && o->status == 200) << (o ? o->body : "no answer");
    };
    std::vector<double> one, many;
    for (int r = 0; r < kRounds; ++r) {
      one.push_back(Time([&] { direct(2, clients_[300 + r].id); }));
      many.push_back(Time([&] {
        std::vector<std::thread> threads;
        for (int s = 0; s < kReleaseServers; ++s) threads.emplace_back([&, s] { direct(static_cast<size_t>(s), clients_[400 + r].id); });
        for (std::thread& t : threads) t.join();
      }));
    }
    Row("floor", "each server's own delete and outcome, 20 servers at once by 20 threads", many, "on one server", one, 1.5);
  }

  // The floor beneath a release: the durable write of a registry of 10^4
  // shares, in 20 directories at once on the same disk, against one.
  {
    const std::string text = vorn::test::RegistryText(clients_);
    std::vector<std::string> dirs;
    for (int s = 0; s < kReleaseServers; ++s) dirs.push_back(vorn::test::MakeTempDir());
    std::vector<double> one, many;
    for (int r = 0; r < kRounds; ++r) {
      one.push_back(Time([&] { DurableWrite(dirs[0], text); }));
      many.push_back(Time([&] {
        std::vector<std::thread> threads;
        for (const std::string& d : dirs) threads.emplace_back([&, d] { DurableWrite(d, text); });
        for (std::thread& t : threads) t.join();
      }));
    }
    Row("floor", "durable write of a registry in 20 directories at once", many, "in one directory", one, 1.5);
  }

  // The same through the library in this process.
  for (auto& s : servers) s->SetClients(clients_);
  usleep(2100 * 1000);
  auto console = Open(30);
  console->RefreshAll();
  for (const ServerStatus& s : console->Servers()) ASSERT_EQ(s.state, State::kCurrent) << s.server << s.error;
  // The raw fan-out of 304s beneath a refresh: the same requests on a
  // Fanout of its own, with the tags the console holds.
  Fanout raw(FanoutOptions{64, std::chrono::milliseconds(30000)});
  std::vector<Endpoint> endpoints;
  std::vector<Request> conditional;
  {
    const std::vector<ServerData> data = console->Data();
    for (size_t i = 0; i < servers.size(); ++i) {
      endpoints.push_back({"http://" + servers[i]->target(), "", ""});
      Request q;
      q.server = i;
      q.target = ListTarget();
      q.token = FirstLineOf(servers[i]->read_token_file());
      q.if_none_match = data[i].etag;
      conditional.push_back(q);
    }
  }
  raw.SetEndpoints(endpoints);
  full_list.Warm();
  std::vector<double> idle, fanned, full;
  // The console's round and the raw fan-out take turns coming first after
  // the full list: the second of the two meets servers that just woke.
  for (int r = 0; r < kRounds; ++r) {
    full.push_back(Time([&] { full_list.Run(); }));
    auto round = [&] { idle.push_back(Time([&] { console->RefreshAll(); })); };
    auto fan = [&] {
      fanned.push_back(Time([&] {
        for (const Response& a : raw.Run(conditional)) ASSERT_EQ(a.http, 304);
      }));
    };
    if (r % 2 == 0) {
      round();
      fan();
    } else {
      fan();
      round();
    }
  }
  for (const ServerStatus& s : console->Servers()) ASSERT_EQ(s.state, State::kCurrent);
  // Where an idle round's time goes: the CPU this process (the console) and
  // the serve front ends spend per round, against the round's wall time.
  {
    const int kSampled = EnvInt("FLEET_SAMPLED_ROUNDS", 50);
    auto servers_cpu = [&] {
      double ns = 0;
      for (const auto& s : servers) ns += CpuNs(s->pid());
      return ns;
    };
    const double serve0 = servers_cpu(), self0 = CpuNs(getpid());
    const double wall = Time([&] {
      for (int r = 0; r < kSampled; ++r) console->RefreshAll();
    });
    const double self = (CpuNs(getpid()) - self0) / kSampled;
    const double serve = (servers_cpu() - serve0) / kSampled;
    std::printf("library  an idle round of %d servers, mean of %d: wall %.2f ms; CPU of the console %.2f ms, of the %d "
                "serve front ends %.2f ms (%.1f us per 304)\n",
                k, kSampled, wall / kSampled * 1e3, self / 1e6, k, serve / 1e6, serve / k / 1e3);
  }
  Row("library", "idle refresh of " + std::to_string(k) + " servers (Console::RefreshAll)", idle,
      "one full list of one server", full, 0.05);
  Row("library", "raw fan-out of " + std::to_string(k) + " 304s (Fanout::Run)", fanned, "one full list of one server",
      full, 0.05);

  std::vector<double> all, single;
  // Where a release's time goes: the CPU of this process and of the
  // servers' whole process trees (front end, zygote, workers) per release.
  double self_one = 0, self_all = 0, serve_one = 0, serve_all = 0;
  auto servers_cpu = [&] {
    double ns = 0;
    for (int s = 0; s < kReleaseServers; ++s) ns += TreeCpuNs(servers[static_cast<size_t>(s)]->pid());
    return ns;
  };
  for (int r = 0; r < kRounds; ++r) {
    ReleaseRequest one_server;
    one_server.items = {{names[2], clients_[1000 + r].id}};
    // (The servers' CPU is read outside the console's interval: reading
    // /proc costs this process CPU of its own.)
    double serve0 = servers_cpu(), self0 = CpuNs(getpid());
    single.push_back(Time([&] { console->Release(one_server); }));
    self_one += CpuNs(getpid()) - self0;
    serve_one += servers_cpu() - serve0;
    ReleaseRequest every;
    for (int s = 0; s < kReleaseServers; ++s) every.items.push_back({names[static_cast<size_t>(s)], clients_[1100 + r].id});
    std::vector<ItemOutcome> out;
    serve0 = servers_cpu();
    self0 = CpuNs(getpid());
    all.push_back(Time([&] { out = console->Release(every); }));
    self_all += CpuNs(getpid()) - self0;
    serve_all += servers_cpu() - serve0;
    for (const ItemOutcome& o : out) ASSERT_EQ(o.outcome, Outcome::kReleased) << o.item.server << " " << o.reason;
  }
  std::printf("library  CPU per release, mean of %d: on one server: console %.2f ms, servers %.2f ms; on 20: console "
              "%.2f ms, servers %.2f ms (%.2f ms each); the machine has %ld cores, load %s\n",
              kRounds, self_one / kRounds / 1e6, serve_one / kRounds / 1e6, self_all / kRounds / 1e6,
              serve_all / kRounds / 1e6, serve_all / kRounds / 1e6 / kReleaseServers, sysconf(_SC_NPROCESSORS_ONLN),
              vorn::test::ReadFile("/proc/loadavg").substr(0, 14).c_str());
  Row("library", "release of one client on each of 20 servers (Console::Release)", all, "one client on one server",
      single, 1.5);
}

TEST_F(FleetBench, RoundsWithUnreachableAndHungServers) {
  auto servers = StartServers(4, clients_);
  const std::vector<std::string> names = WriteInventory(inventory_, servers, 2);
  const double deadline = 2.0;
  usleep(2100 * 1000);
  std::vector<double> deadlines(static_cast<size_t>(kRounds), deadline);
  {
    FleetProcess fleet(dir_, inventory_, static_cast<int>(deadline));
    ASSERT_TRUE(fleet.WaitCurrent(4));
    servers[3]->Freeze(true);
    std::vector<double> rounds, releases;
    for (int r = 0; r < kRounds; ++r) {
      rounds.push_back(fleet.NextRound());
      // A release that names a good server and the hung one: it ends when
      // the hung server's deadline ends (the hung one is refused once the
      // console sees it unreachable).
      releases.push_back(Time([&] { fleet.Release({{names[0], clients_[200 + r].id}, {names[3], clients_[200 + r].id}}); }));
    }
    servers[3]->Freeze(false);
    Row("process", "refresh round, 2 of 7 unreachable and 1 hung", rounds, "the deadline (--server-timeout 2)",
        deadlines, 1.1, true);
    Row("process", "release on a good server and the hung one (refused)", releases,
        "the deadline (--server-timeout 2)", deadlines, 1.1, true);
  }
  auto console = Open(deadline);
  console->RefreshAll();
  servers[3]->Freeze(true);
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) rounds.push_back(Time([&] { console->RefreshAll(); }));
  servers[3]->Freeze(false);
  Row("library", "refresh round, 2 of 7 unreachable and 1 hung (RefreshAll)", rounds, "the deadline (2 s)", deadlines,
      1.1, true);
  // A release round on a good server and one that hangs while the console
  // still holds it current: the delete to it runs into the deadline.
  std::vector<double> releases;
  for (int r = 0; r < kRounds; ++r) {
    console->RefreshAll();
    ASSERT_EQ(console->Servers()[3].state, State::kCurrent);
    servers[3]->Freeze(true);
    ReleaseRequest both;
    both.items = {{names[0], clients_[300 + r].id}, {names[3], clients_[300 + r].id}};
    releases.push_back(Time([&] { console->Release(both); }));
    servers[3]->Freeze(false);
  }
  Row("library", "release round on a good server and a hung one (Release)", releases, "the deadline (2 s)", deadlines,
      1.1, true);
}

// 10^6 merged records: 20 servers of 5 x 10^4 clients of one share each,
// and one server of 10^4 shares for the baseline.
TEST_F(FleetBench, MillionRecords) {
  if (EnvInt("FLEET_MILLION", 1) == 0) GTEST_SKIP() << "FLEET_MILLION=0";
  auto servers = StartServers(20, Clients(50000, 1));
  const std::vector<std::string> names = WriteInventory(inventory_, servers);
  StorageServer baseline(clients_);
  usleep(2100 * 1000);
  FullList full_list(baseline);
  size_t json = 0;
  for (const auto& s : servers) json += FullList(*s).Run();
  FleetProcess fleet(dir_, inventory_, 30);
  ASSERT_TRUE(fleet.WaitCurrent(servers.size()));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a round or two more: the first answers' buffers freed
  const long rss = fleet.RssKib();
  std::printf("process  resident memory of the console at 10^6 records: %.1f MB; the servers' answers: %.1f MB; %.2fx  "
              "limit 2x  %s\n",
              rss * 1024 / 1e6, json / 1e6, rss * 1024.0 / json, rss * 1024.0 <= 2.0 * json ? "ok" : "OVER");
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"search, sort by name, page of 50 (q matches 1/9)", "q=workstation%201&sort_by=name&offset=100&limit=50"},
      {"sort by name, page of 50 (no search)", "sort_by=name&offset=100&limit=50"},
      {"sort by id descending, page of 50 (no search)", "sort_by=id&sort_direction=desc&offset=100&limit=50"},
      {"search that matches one record, sorted", "q=c149999&sort_by=name&limit=50"},
  };
  httplib::Client c = fleet.Client();
  full_list.Warm();
  for (const auto& [row, query] : queries) {
    std::vector<double> asked, full;
    for (int r = 0; r < kRounds; ++r) {
      full.push_back(Time([&] { full_list.Run(); }));
      asked.push_back(Time([&] {
        auto a = c.Get(ClientsPath(query), fleet.Bearer());
        ASSERT_TRUE(a && a->status == 200);
        ASSERT_FALSE(vorn::test::ParseJson(a->body)["clients"].empty());
      }));
    }
    Row("process", row + " of 10^6", asked, "one full list at 10^4", full, 1.0);
  }
}

}  // namespace
}  // namespace vorn::fleet
