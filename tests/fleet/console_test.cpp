// The console against real vorn-webapi serve instances on loopback ports.
#include "fleet/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>

#include "storage_server.h"
#include "test_support.h"

namespace vorn::fleet {
namespace {

using vorn::test::PairedClient;
using vorn::test::StorageServer;

// A fleet under test: an inventory directory written from its servers, and
// a console that reads it.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vorn::test::MakeTempDir();
    inventory_dir_ = dir_ + "/fleet.d";
    mkdir(inventory_dir_.c_str(), 0755);
  }

  // An inventory entry; read_token/token: paths ("" for none); `tls`:
  // further labels for https (none: plain http).
  void Entry(const std::string& name, const std::string& target, const std::string& read_token,
             const std::string& token, const std::map<std::string, std::string>& tls = {}) {
    Json::Value group(Json::objectValue);
    group["targets"].append(target);
    group["labels"]["server"] = name;
    group["labels"]["site"] = "here";
    if (tls.empty()) group["labels"]["__scheme__"] = "http";
    for (const auto& [label, value] : tls) group["labels"][label] = value;
    group["labels"]["__vorn_read_token_file"] = read_token;
    if (!token.empty()) group["labels"]["__vorn_token_file"] = token;
    entries_.append(group);
    vorn::test::WriteFile(inventory_dir_ + "/fleet.json", Json::FastWriter().write(entries_));
  }
  void Entry(const std::string& name, const StorageServer& s) {
    Entry(name, s.target(), s.read_token_file(), s.token_file());
  }
  std::string PrivateFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    vorn::test::WritePrivate(path, text + "\n");
    return path;
  }

  Console& Start(double deadline_seconds = 5) {
    ConsoleOptions options;
    options.fanout.deadline = std::chrono::milliseconds(static_cast<long>(deadline_seconds * 1000));
    console_ = std::make_unique<Console>(options);
    Inventory inventory;
    std::vector<InventoryError> errors;
    EXPECT_TRUE(LoadInventory(inventory_dir_, &inventory, &errors)) << (errors.empty() ? "" : errors[0].Text());
    console_->SetInventory(inventory);
    return *console_;
  }

  // Each server named is in the state named, with an error when it failed.
  void ExpectStates(const std::map<std::string, std::string>& expected) {
    std::map<std::string, ServerStatus> st = States();
    for (const auto& [server, state] : expected) {
      SCOPED_TRACE(server);
      EXPECT_EQ(StateName(st[server].state), state) << st[server].error;
      if (state != "never_seen") {
        EXPECT_EQ(st[server].error.empty(), state == "current");
      }
    }
  }

  std::map<std::string, ServerStatus> States() {
    std::map<std::string, ServerStatus> out;
    for (const ServerStatus& s : console_->Servers()) out[s.server] = s;
    return out;
  }

  std::string dir_, inventory_dir_;
  Json::Value entries_{Json::arrayValue};
  std::unique_ptr<Console> console_;
};

// The merged answer as a client of the console reads it (escapes and all).
Json::Value AsRead(const Json::Value& answer) { return vorn::test::ParseJson(AnswerText(answer)); }

// Waits until a registry written just now is old enough for serve to tag
// its answers (it gives no tag for a file changed in the last 2 seconds).
void WaitForTags() { usleep(2100 * 1000); }

std::set<std::string> Union(const std::map<std::string, const StorageServer*>& servers) {
  std::set<std::string> rows;
  for (const auto& [name, server] : servers) {
    for (Json::Value c : server->List()["data"]["clients"]) {
      c["server"] = name;
      rows.insert(Json::FastWriter().write(c));
    }
  }
  return rows;
}

std::set<std::string> Merged(const ClientsPage& page) {
  std::set<std::string> rows;
  for (const Json::Value& c : AsRead(page.answer)["clients"]) rows.insert(Json::FastWriter().write(c));
  return rows;
}

TEST_F(FleetTest, WithEveryServerCurrentTheMergedListIsTheUnionOfTheirLists) {
  // The same ids on every server, a name that is not UTF-8, a share named "".
  StorageServer a({{"c1", "Alice PC", {"docs", "photos"}}, {"c2", "Bob", {"projects"}}});
  StorageServer b({{"c1", "Other Alice", {"music"}}, {"c9", "n\xff\xfe", {"x\xed\xb3\xbf"}}});
  StorageServer c({{"c1", "Third", {"scratch"}}});
  Entry("a", a);
  Entry("b", b);
  Entry("c", c);
  Console& console = Start();
  const Clock::time_point round = Clock::now();
  console.RefreshAll(round);
  for (const auto& [name, st] : States()) {
    EXPECT_EQ(StateName(st.state), std::string("current")) << name << ": " << st.error;
    EXPECT_TRUE(st.can_release);
    // Confirmed as its answer came, due again with the others of the round.
    EXPECT_GE(st.freshness.confirmed, round) << name;
    EXPECT_EQ(st.freshness.next_attempt, round + StateRules().refresh) << name;
  }
  const ClientsPage page = console.Clients({});
  EXPECT_FALSE(page.answer["partial"].asBool());
  EXPECT_TRUE(page.answer["missing"].empty());
  EXPECT_EQ(page.answer["total"].asInt(), 5);
  EXPECT_EQ(Merged(page), Union({{"a", &a}, {"b", &b}, {"c", &c}}));

  // A reload of the same inventory keeps every server's data and state; a
  // server whose address changes starts again as never seen.
  Inventory same;
  std::vector<InventoryError> errors;
  ASSERT_TRUE(LoadInventory(inventory_dir_, &same, &errors));
  same.servers[2].base_url = "http://127.0.0.1:1";
  console.SetInventory(same);
  ExpectStates({{"a", "current"}, {"b", "current"}, {"c", "never_seen"}});
  ASSERT_TRUE(LoadInventory(inventory_dir_, &same, &errors));
  console.SetInventory(same);
  console.RefreshAll();

  // A change on one server shows after the next refresh; the union holds.
  b.SetClients({{"c1", "Other Alice", {"music", "films"}}});
  console.RefreshAll();
  EXPECT_EQ(Merged(console.Clients({})), Union({{"a", &a}, {"b", &b}, {"c", &c}}));
}

// A refresh revalidates with If-None-Match: with the workers stopped the
// front end still answers 304 on its own, so the data stays current; once
// the registry changes, the full answer fails and the server is degraded.
TEST_F(FleetTest, RevalidationKeepsDataCurrentAndAFailingFullAnswerIsDegraded) {
  StorageServer a({{"c1", "Alice", {"docs"}}}, {"--timeout", "1"});
  Entry("a", a);
  WaitForTags();
  Console& console = Start();
  console.RefreshAll();
  ASSERT_EQ(StateName(States()["a"].state), std::string("current")) << States()["a"].error;
  a.FreezeWorkers(true);
  console.RefreshAll();
  EXPECT_EQ(StateName(States()["a"].state), std::string("current")) << States()["a"].error;
  EXPECT_LT(States()["a"].age, 1.0);
  a.SetClients({{"c1", "Alice", {"docs"}}, {"c2", "Bob", {"music"}}});
  console.RefreshAll();
  const ServerStatus st = States()["a"];
  EXPECT_EQ(StateName(st.state), std::string("degraded")) << st.error;
  EXPECT_NE(st.error, "");
  EXPECT_FALSE(st.can_release);
  // Its old clients are shown, and the view says they are not current.
  const ClientsPage page = console.Clients({});
  EXPECT_EQ(page.answer["total"].asInt(), 1);
  EXPECT_TRUE(page.answer["partial"].asBool());
  EXPECT_EQ(AnswerText(page.answer["stale"]), R"(["a"])");
  a.FreezeWorkers(false);
}

TEST_F(FleetTest, AReleaseAcrossTwoServersIsRefusedWhereTheViewChanged) {
  StorageServer a({{"c1", "Alice", {"docs"}}, {"c2", "Bob", {"music"}}});
  StorageServer b({{"c1", "Carol", {"films"}}, {"c3", "Dan", {"maps"}}});
  Entry("a", a);
  Entry("b", b);
  Console& console = Start();
  console.RefreshAll();
  const ClientsPage view = console.Clients({});
  // The operator looks; meanwhile b's clients change (a new pairing).
  b.SetClients({{"c1", "Carol", {"films"}}, {"c3", "Dan", {"maps"}}, {"c4", "Eve", {"new"}}});
  ReleaseRequest request;
  request.items = {{"a", "c1"}, {"b", "c1"}, {"a", "c9"}};
  request.view = view.etag;
  request.dry_run = true;
  std::vector<ItemOutcome> dry = console.Release(request);
  ASSERT_EQ(dry.size(), 3u);
  EXPECT_STREQ(OutcomeName(dry[0].outcome), "would_release");
  EXPECT_STREQ(OutcomeName(dry[1].outcome), "refused");
  EXPECT_NE(dry[1].reason.find("view changed"), std::string::npos) << dry[1].reason;
  EXPECT_STREQ(OutcomeName(dry[2].outcome), "not_listed");
  EXPECT_EQ(a.List()["data"]["clients"].size(), 2u);  // a dry run changes nothing

  request.dry_run = false;
  request.items = {{"a", "c1"}, {"b", "c1"}};
  const Clock::time_point released_at = Clock::now();
  const std::vector<ItemOutcome> done = console.Release(request);
  EXPECT_STREQ(OutcomeName(done[0].outcome), "released") << done[0].reason;
  EXPECT_STREQ(OutcomeName(done[1].outcome), "refused");
  EXPECT_EQ(vorn::test::ParseJson(R"([{"additional":{"sync_shares":["music"]},"id":"c2","name":"Bob"}])"),
            a.List()["data"]["clients"]);
  EXPECT_EQ(b.List()["data"]["clients"].size(), 3u);
  // The console's copy shows the release at once, before any refresh.
  ClientQuery only_a;
  only_a.labels["server"] = {"a"};
  const Json::Value shown = AsRead(console.Clients(only_a).answer)["clients"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["id"], "c2");
  // a's own list is fetched once its registry has settled, not at once.
  EXPECT_GE(console.NextDue(), released_at + std::chrono::milliseconds(2500));
  EXPECT_LE(console.NextDue(), Clock::now() + std::chrono::milliseconds(2500));

  // Without a view, the release acts on the server's state now; shares by name.
  request.view = "";
  request.id_type = "sync_share";
  request.items = {{"b", "films"}, {"b", "maps"}, {"b", "nothing-such"}};
  const std::vector<ItemOutcome> shares = console.Release(request);
  EXPECT_STREQ(OutcomeName(shares[0].outcome), "released") << shares[0].reason;
  EXPECT_STREQ(OutcomeName(shares[1].outcome), "released");
  EXPECT_STREQ(OutcomeName(shares[2].outcome), "failed");  // the server's read-back: never paired
  EXPECT_NE(shares[2].reason.find("never paired"), std::string::npos) << shares[2].reason;
  EXPECT_EQ(b.List()["data"]["clients"].size(), 1u);
  // A server restarted since the view ends every tag it gave; the same
  // clients are no change.
  const ClientsPage seen = console.Clients({});
  a.Restart();
  request.view = seen.etag;
  request.id_type = "";
  request.items = {{"a", "c2"}};
  const std::vector<ItemOutcome> after_restart = console.Release(request);
  EXPECT_STREQ(OutcomeName(after_restart[0].outcome), "released") << after_restart[0].reason;

  // A view tag the console never gave refuses every item.
  request.view = "\"fleet-nonsense\"";
  request.items = {{"b", "c4"}};
  EXPECT_STREQ(OutcomeName(console.Release(request)[0].outcome), "refused");
}

// Data that is only stale (not confirmed within the stale time, as while a
// round waited on another server) is confirmed again by a release's view
// check; a release without a view cannot confirm it and is refused.
TEST_F(FleetTest, AStaleServerIsConfirmedByTheViewsCheck) {
  StorageServer a({{"c1", "Alice", {"docs"}}, {"c2", "Bob", {"music"}}});
  Entry("a", a);
  Console& console = Start();
  console.RefreshAll();
  const ClientsPage view = console.Clients({});
  const StateRules rules;
  const Clock::time_point later = Clock::now() + rules.refresh * (rules.stale_periods + 1);
  ASSERT_EQ(console.Servers(later)[0].state, State::kStale);
  ReleaseRequest request;
  request.items = {{"a", "c1"}};
  const ItemOutcome bare = console.Release(request, later)[0];
  EXPECT_STREQ(OutcomeName(bare.outcome), "refused");
  EXPECT_NE(bare.reason.find("stale"), std::string::npos) << bare.reason;
  request.view = view.etag;
  const ItemOutcome seen = console.Release(request, later)[0];
  EXPECT_STREQ(OutcomeName(seen.outcome), "released") << seen.reason;
  EXPECT_EQ(a.List()["data"]["clients"].size(), 1u);
}

// A closed port and a stopped server (SIGSTOP: its kernel still accepts the
// connection) end within the deadline; the round is not held by them.
TEST_F(FleetTest, UnreachableAndHungServersAreBoundedByTheDeadline) {
  StorageServer live({{"c1", "Alice", {"docs"}}});
  StorageServer hung({{"c2", "Bob", {"music"}}});
  Entry("live", live);
  Entry("closed", "127.0.0.1:" + std::to_string(vorn::test::ClosedPort()), live.read_token_file(), live.token_file());
  Entry("hung", hung);
  Console& console = Start(1.0);
  console.RefreshAll();  // the hung one answers once, so that it has data
  hung.Freeze(true);
  const auto start = std::chrono::steady_clock::now();
  console.RefreshAll();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 1.0 * 1.1 + 0.2);
  std::map<std::string, ServerStatus> st = States();
  EXPECT_STREQ(StateName(st["live"].state), "current");
  EXPECT_STREQ(StateName(st["closed"].state), "unreachable");
  EXPECT_STREQ(StateName(st["hung"].state), "unreachable");
  EXPECT_NE(st["hung"].error.find("timed out"), std::string::npos) << st["hung"].error;
  EXPECT_GE(st["hung"].age, 0);  // its data is kept, with its age
  const ClientsPage page = console.Clients({});
  EXPECT_TRUE(page.answer["partial"].asBool());
  EXPECT_EQ(AnswerText(page.answer["missing"]), R"(["closed"])");
  EXPECT_EQ(AnswerText(page.answer["stale"]), R"(["hung"])");
  EXPECT_EQ(page.answer["total"].asInt(), 2);
  // /fleet/v1/servers: a server without data has no count and no age.
  const Json::Value servers = console.ServersAnswer()["servers"];
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0]["server"], "closed");
  EXPECT_TRUE(servers[0]["clients"].isNull());
  EXPECT_TRUE(servers[0]["age"].isNull());
  EXPECT_TRUE(servers[0]["error"].isString());
  EXPECT_EQ(servers[1]["server"], "hung");
  EXPECT_EQ(servers[1]["clients"].asInt(), 1);
  EXPECT_EQ(servers[2]["state"], "current");
  EXPECT_TRUE(servers[2]["can_release"].asBool());
  ReleaseRequest request;
  request.items = {{"hung", "c2"}, {"closed", "c1"}};
  const std::vector<ItemOutcome> out = console.Release(request);
  EXPECT_EQ(out[0].reason, "refused: the server is unreachable");
  EXPECT_EQ(out[1].reason, "refused: the server is unreachable");
  // A failing server backs off: the next round does not ask it at once.
  const auto again = std::chrono::steady_clock::now();
  console.Refresh();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 0.5);
  hung.Freeze(false);
}

// With the workers stopped the front end still vouches for unchanged data
// (304), so the server is current; its delete runs past the deadline (504,
// it goes on), no outcome is finished and the console's own read-back finds
// no worker either: the item's outcome is unknown, never a guess.
TEST_F(FleetTest, AReleaseWhoseDeleteAndReadBackTimeOutIsUnknown) {
  StorageServer a({{"c1", "Alice", {"docs"}}, {"c2", "Bob", {"music"}}}, {"--timeout", "1"});
  Entry("a", a);
  WaitForTags();
  Console& console = Start();
  console.RefreshAll();
  a.FreezeWorkers(true);
  console.RefreshAll();
  ASSERT_STREQ(StateName(States()["a"].state), "current");
  ReleaseRequest request;
  request.items = {{"a", "c1"}};
  const std::vector<ItemOutcome> out = console.Release(request);
  EXPECT_STREQ(OutcomeName(out[0].outcome), "unknown") << out[0].reason;
  EXPECT_NE(out[0].reason.find("HTTP 504"), std::string::npos) << out[0].reason;
  EXPECT_NE(out[0].reason.find("the read-back failed"), std::string::npos) << out[0].reason;
  // The delete went on once the workers ran again; the next round shows it.
  a.FreezeWorkers(false);
  for (int i = 0; i < 100 && a.List()["data"]["clients"].size() != 1; ++i) usleep(50 * 1000);
  console.Refresh();
  const Json::Value shown = AsRead(console.Clients({}).answer)["clients"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["id"], "c2");
}

// Faults that an answer shows: each server one row, one round.
TEST_F(FleetTest, WrongTokenGarbageAndAReadOnlyTokenForReleases) {
  StorageServer good({{"c1", "Alice", {"docs"}}});
  vorn::test::GarbageServer garbage;
  Entry("good", good);
  Entry("wrong", good.target(), PrivateFile("wrong", "not-the-token"), "");
  Entry("garbage", "127.0.0.1:" + std::to_string(garbage.port()), good.read_token_file(), "");
  // The two tokens swapped: the full one reads, the read-only one is refused a delete.
  Entry("swapped", good.target(), good.token_file(), good.read_token_file());
  Entry("readonly", good.target(), good.read_token_file(), "");
  Console& console = Start();
  console.RefreshAll();
  ExpectStates({{"good", "current"}, {"wrong", "unauthorized"}, {"garbage", "incompatible"},
                {"swapped", "current"}, {"readonly", "current"}});
  std::map<std::string, ServerStatus> st = States();
  EXPECT_TRUE(st["good"].can_release);
  EXPECT_TRUE(st["swapped"].can_release);  // as far as the console can tell before a delete
  EXPECT_FALSE(st["readonly"].can_release);
  EXPECT_FALSE(st["wrong"].can_release);
  ReleaseRequest request;
  request.items = {{"swapped", "c1"}, {"readonly", "c1"}, {"wrong", "c1"}};
  const std::vector<ItemOutcome> out = console.Release(request);
  EXPECT_STREQ(OutcomeName(out[0].outcome), "failed");
  EXPECT_NE(out[0].reason.find("107"), std::string::npos) << out[0].reason;
  EXPECT_STREQ(OutcomeName(out[1].outcome), "refused");
  EXPECT_NE(out[1].reason.find("view-only"), std::string::npos);
  EXPECT_EQ(out[2].reason, "refused: the server is unauthorized");
  EXPECT_EQ(good.List()["data"]["clients"].size(), 1u);

  // vorn-webapi fleet check --probe finds the same, and the swapped tokens.
  const CheckReport report = Check(inventory_dir_, true, 5);
  ASSERT_EQ(report.probes.size(), 5u);
  EXPECT_FALSE(report.ok());
  std::map<std::string, ProbeResult> probes;
  for (const ProbeResult& p : report.probes) probes[p.server] = p;
  EXPECT_EQ(probes["good"].state + " " + probes["good"].full_token, "current ok");
  EXPECT_EQ(probes["wrong"].state, "unauthorized");
  EXPECT_EQ(probes["garbage"].state, "incompatible");
  EXPECT_EQ(probes["readonly"].state + " " + probes["readonly"].full_token, "current none");
  EXPECT_NE(probes["swapped"].full_token.find("may only read"), std::string::npos) << probes["swapped"].full_token;
  EXPECT_NE(CheckText(report).find("5 server(s), failed\n"), std::string::npos) << CheckText(report);
}

// HTTPS is verified: against the CA file, or the pinned key, never neither.
TEST_F(FleetTest, HttpsIsVerifiedByTheCaFileOrThePin) {
  const vorn::test::Certificate mine = vorn::test::MakeCertificate(dir_, "server");
  const vorn::test::Certificate other = vorn::test::MakeCertificate(dir_, "other");
  StorageServer s({{"c1", "Alice", {"docs"}}}, {"--tls-cert", mine.cert, "--tls-key", mine.key});
  const std::string r = s.read_token_file(), t = s.token_file();
  Entry("ca", s.target(), r, t, {{"__vorn_ca_file", mine.cert}});
  Entry("wrong-ca", s.target(), r, t, {{"__vorn_ca_file", other.cert}});
  Entry("system-cas", s.target(), r, t, {{"__scheme__", "https"}});
  Entry("pin-and-ca", s.target(), r, t, {{"__vorn_ca_file", mine.cert}, {"__vorn_pinned_key", mine.pin}});
  Entry("wrong-pin", s.target(), r, t, {{"__vorn_ca_file", mine.cert}, {"__vorn_pinned_key", other.pin}});
  Console& console = Start();
  console.RefreshAll();
  ExpectStates({{"ca", "current"}, {"wrong-ca", "unreachable"}, {"system-cas", "unreachable"},
                {"pin-and-ca", "current"}, {"wrong-pin", "unreachable"}});
  EXPECT_EQ(console.Clients({}).answer["total"].asInt(), 2);
  // The release over HTTPS, on its own connection.
  ReleaseRequest request;
  request.items = {{"ca", "c1"}};
  EXPECT_STREQ(OutcomeName(console.Release(request)[0].outcome), "released");
}

}  // namespace
}  // namespace vorn::fleet
