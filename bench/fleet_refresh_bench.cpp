// The fleet console's rounds against real vorn-webapi serve processes, as
// ratios to baselines of the same run, 7 alternating rounds, medians:
//   idle     one refresh of K unchanged servers (every answer a 304) / one full "list" of one server
//   release  one client released on each of K servers / one client released on one server
//   deadline a refresh round with 2 servers unreachable and 1 hung / the deadline
// The servers are whole processes (each its own registry of 10^4 shares);
// the console is the library in this process (the fleet command serves it
// later). Run: build/bench/fleet_refresh_bench [--gtest_filter=...]; FLEET_SERVERS=K (default 20).
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace vorn::fleet
