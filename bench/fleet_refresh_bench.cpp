// The fleet console's rounds against real vorn-webapi serve processes, as
// ratios to baselines of the same run, 7 alternating rounds, medians:
//   idle     one refresh of K unchanged servers (every answer a 304) / one full "list" of one server
//   release  one client released on each of K servers / one client released on one server
//   deadline a refresh round with 2 servers unreachable and 1 hung / the deadline
// and through the `vorn-webapi fleet` process as operators run it (HTTP on loopback):
//   page     a search, a sort by name and a page of 50 over the K servers' merged clients
//            / one full "list" of one server
//   change   a server's registry changed until the console's answer shows it
//            / one refresh period + one full "list" of that server
// The servers are whole processes (each its own registry of 10^4 shares);
// the console is the library in this process (the fleet command serves it
// later). Run: build/bench/fleet_refresh_bench [--gtest_filter=...]; FLEET_SERVERS=K (default 20).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fleet/console.h"
#include "storage_server.h"
#include "test_support.h"

namespace vorn::fleet {
namespace {

using vorn::test::PairedClient;
using vorn::test::StorageServer;
using Seconds = std::chrono::duration<double>;

constexpr int kRounds = 7;

std::vector<PairedClient> Clients(int clients, int shares_each) {
  std::vector<PairedClient> out;
  for (int i = 0; i < clients; ++i) {
    PairedClient c{"c" + std::to_string(100000 + i), "Workstation " + std::to_string(i), {}};
    for (int k = 0; k < shares_each; ++k) c.shares.push_back("share-" + std::to_string(i) + "-" + std::to_string(k));
    out.push_back(c);
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double Time(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

class FleetBench : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* k = std::getenv("FLEET_SERVERS");
    servers_ = k ? std::atoi(k) : 20;
    clients_ = Clients(5000, 2);  // 10^4 shares
    inventory_ = vorn::test::MakeTempDir();
  }

  // Entry i has server i's tokens (the first server's past the end: closed ports).
  void Write(const std::vector<std::pair<std::string, std::string>>& entries,
             const std::vector<std::unique_ptr<StorageServer>>& servers) {
    Json::Value list(Json::arrayValue);
    for (size_t i = 0; i < entries.size(); ++i) {
      const StorageServer& tokens = *servers[i < servers.size() ? i : 0];
      Json::Value g;
      g["targets"].append(entries[i].second);
      g["labels"]["server"] = entries[i].first;
      g["labels"]["__scheme__"] = "http";
      g["labels"]["__vorn_read_token_file"] = tokens.read_token_file();
      g["labels"]["__vorn_token_file"] = tokens.token_file();
      list.append(g);
    }
    vorn::test::WriteFile(inventory_ + "/fleet.json", Json::FastWriter().write(list));
  }

  std::unique_ptr<Console> Open(double deadline, size_t parallel = 64) {
    ConsoleOptions options;
    options.fanout.deadline = std::chrono::milliseconds(static_cast<long>(deadline * 1000));
    options.fanout.max_parallel = parallel;
    auto console = std::make_unique<Console>(options);
    Inventory inv;
    std::vector<InventoryError> errors;
    EXPECT_TRUE(LoadInventory(inventory_, &inv, &errors)) << (errors.empty() ? "" : errors[0].Text());
    console->SetInventory(inv);
    return console;
  }

  int servers_ = 0;
  std::vector<PairedClient> clients_;
  std::string inventory_;
};

std::vector<std::unique_ptr<StorageServer>> StartServers(int n, const std::vector<PairedClient>& clients,
                                                          std::vector<std::pair<std::string, std::string>>* entries) {
  std::vector<std::unique_ptr<StorageServer>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<StorageServer>(clients));
  for (int i = 0; i < n; ++i) entries->push_back({"s" + std::to_string(100 + i), out[i]->target()});
  return out;
}

TEST_F(FleetBench, IdleRefreshAndRelease) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto servers = StartServers(servers_, clients_, &entries);
  Write(entries, servers);
  usleep(2100 * 1000);  // serve tags no answer of a registry changed in the last 2 s
  auto console = Open(30);
  console->RefreshAll();
  for (const ServerStatus& s : console->Servers()) ASSERT_EQ(s.state, State::kCurrent) << s.server << s.error;

  // One full "list" of one server, through the same fan-out (no tag).
  Fanout one;
  one.SetEndpoints({{"http://" + servers[0]->target(), "", ""}});
  Request list;
  list.target = ListTarget();
  list.token = vorn::test::ReadFile(servers[0]->read_token_file());
  list.token.resize(list.token.find('\n'));
  std::vector<double> idle, full;
  for (int r = 0; r < kRounds; ++r) {
    full.push_back(Time([&] { ASSERT_EQ(one.Run({list})[0].http, 200); }));
    idle.push_back(Time([&] { console->RefreshAll(); }));
  }
  for (const ServerStatus& s : console->Servers()) ASSERT_EQ(s.state, State::kCurrent);
  std::printf("idle refresh of %d servers at 10^4 shares: median %.2f ms; one full list: median %.2f ms; "
              "ratio %.3fx\n",
              servers_, Median(idle) * 1e3, Median(full) * 1e3, Median(idle) / Median(full));

  // Releasing one client on each server against one client on one server;
  // every server's registry is put back between rounds.
  std::vector<double> all, single;
  for (int r = 0; r < kRounds; ++r) {
    for (auto& s : servers) s->SetClients(clients_);
    console->RefreshAll();
    ReleaseRequest one_server;
    one_server.items = {{entries[0].first, clients_[r].id}};
    single.push_back(Time([&] { console->Release(one_server); }));
    ReleaseRequest every;
    for (const auto& e : entries) every.items.push_back({e.first, clients_[kRounds + r].id});
    std::vector<ItemOutcome> out;
    all.push_back(Time([&] { out = console->Release(every); }));
    for (const ItemOutcome& o : out) ASSERT_EQ(o.outcome, Outcome::kReleased) << o.item.server << " " << o.reason;
  }
  std::printf("release of one client on each of %d servers: median %.1f ms; on one server: median %.1f ms; "
              "ratio %.2fx\n",
              servers_, Median(all) * 1e3, Median(single) * 1e3, Median(all) / Median(single));
}

TEST_F(FleetBench, RoundWithUnreachableAndHungServers) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto servers = StartServers(4, clients_, &entries);
  entries.push_back({"closed1", "127.0.0.1:" + std::to_string(vorn::test::ClosedPort())});
  entries.push_back({"closed2", "127.0.0.1:" + std::to_string(vorn::test::ClosedPort())});
  Write(entries, servers);
  const double deadline = 2.0;
  auto console = Open(deadline);
  console->RefreshAll();
  servers[3]->Freeze(true);
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) rounds.push_back(Time([&] { console->RefreshAll(); }));
  servers[3]->Freeze(false);
  std::printf("refresh round with 2 unreachable and 1 hung of %zu, deadline %.1f s: median %.3f s, slowest %.3f s; "
              "ratio to the deadline %.3fx\n",
              entries.size(), deadline, Median(rounds), *std::max_element(rounds.begin(), rounds.end()),
              Median(rounds) / deadline);
}

// `vorn-webapi fleet` over the inventory of `dir`, refreshing every second,
// on a free loopback port; ended with its object.
class ConsoleProcess {
 public:
  explicit ConsoleProcess(const std::string& inventory) {
    const std::string dir = vorn::test::MakeTempDir();
    port_ = vorn::test::ClosedPort();
    std::vector<std::string> argv = {vorn::test::HostPath(), "fleet", "--listen", "127.0.0.1:" + std::to_string(port_),
                                     "--token-file", dir + "/token", "--inventory", inventory, "--refresh", "1",
                                     "--server-timeout", "30", "--log-file", dir + "/console.log"};
    pid_ = vorn::test::Spawn([&] {
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      return 127;
    });
    for (int i = 0; i < 200 && token_.empty(); ++i) {
      usleep(50 * 1000);
      token_ = vorn::test::ReadFile(dir + "/token");
      token_ = token_.substr(0, token_.find('\n'));
    }
  }
  ~ConsoleProcess() {
    kill(pid_, SIGTERM);
    vorn::test::Wait(pid_);
  }
  // GET `path`'s body; "" without a 200.
  std::string Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto r = c.Get(path, {{"Authorization", "Bearer " + token_}});
    return r && r->status == 200 ? r->body : "";
  }
  bool AllCurrent(int servers) const {
    for (int i = 0; i < 600; ++i) {
      const std::string body = Get("/fleet/v1/servers");
      size_t n = 0;
      for (size_t at = body.find("\"current\""); at != std::string::npos; at = body.find("\"current\"", at + 1)) ++n;
      if (n == static_cast<size_t>(servers)) return true;
      usleep(100 * 1000);
    }
    return false;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

TEST_F(FleetBench, ThroughTheConsoleProcess) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto servers = StartServers(servers_, clients_, &entries);
  Write(entries, servers);
  usleep(2100 * 1000);
  ConsoleProcess console(inventory_);
  ASSERT_TRUE(console.AllCurrent(servers_));
  httplib::Client server("127.0.0.1", servers[0]->port());
  server.set_read_timeout(60, 0);
  std::string read_token = vorn::test::ReadFile(servers[0]->read_token_file());
  read_token.resize(read_token.find('\n'));
  const auto full_list = [&] {
    auto r = server.Get(ListTarget(), {{"Authorization", "Bearer " + read_token}});
    ASSERT_TRUE(r && r->status == 200);
  };
  std::vector<double> page, full;
  for (int r = 0; r < kRounds; ++r) {
    full.push_back(Time(full_list));
    page.push_back(Time([&] {
      ASSERT_NE(console.Get("/fleet/v1/clients?q=workstation%2012&sort_by=name&limit=50").find("\"clients\""),
                std::string::npos);
    }));
  }
  std::printf("through vorn-webapi fleet, %d servers of 10^4 shares: search, sort by name and a page of 50 of the "
              "%d merged clients: median %.2f ms; one full list of one server: median %.2f ms; ratio %.3fx\n",
              servers_, servers_ * static_cast<int>(clients_.size()), Median(page) * 1e3, Median(full) * 1e3,
              Median(page) / Median(full));

  // A client dropped from (and given back to) the first server's registry,
  // until the console's count of that server's clients says so.
  std::vector<double> shows;
  std::vector<PairedClient> fewer(clients_.begin() + 1, clients_.end());
  const std::string count = "/fleet/v1/clients?server=" + entries[0].first + "&limit=0";
  for (int r = 0; r < kRounds; ++r) {
    const bool drop = r % 2 == 0;
    const std::string expected = "\"total\":" + std::to_string(drop ? fewer.size() : clients_.size());
    shows.push_back(Time([&] {
      servers[0]->SetClients(drop ? fewer : clients_);
      for (int i = 0; i < 1000 && console.Get(count).find(expected) == std::string::npos; ++i) usleep(5 * 1000);
    }));
    ASSERT_NE(console.Get(count).find(expected), std::string::npos);
  }
  std::printf("a change of one server's registry shown by the console: median %.0f ms, slowest %.0f ms; one refresh "
              "period (1 s) + one full list: %.0f ms; ratio %.2fx\n",
              Median(shows) * 1e3, *std::max_element(shows.begin(), shows.end()) * 1e3, (1 + Median(full)) * 1e3,
              Median(shows) / (1 + Median(full)));
}

}  // namespace
}  // namespace vorn::fleet
