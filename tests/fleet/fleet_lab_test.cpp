// The fleet lab itself: each server answers with its own data and tokens
// over its own link, keeps its registry and /run to itself, each fault does
// to a client what it should (and to that server alone), and nothing is
// left behind, not even when the test process dies.
#include "fleet_lab.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

namespace vorn::test::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The ids and shares of a "list" answer, sorted by id.
std::vector<std::pair<std::string, std::vector<std::string>>> Listed(const Fetched& f) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const Json::Value body = f.json();
  EXPECT_TRUE(body["success"].asBool()) << f.body;
  for (const Json::Value& c : body["data"]["clients"]) {
    std::vector<std::string> shares;
    for (const Json::Value& s : c["additional"]["sync_shares"]) shares.push_back(s.asString());
    std::sort(shares.begin(), shares.end());
    out.emplace_back(c["id"].asString(), shares);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Expected(const FleetServer& s) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const PairedClient& c : s.clients()) {
    std::vector<std::string> shares = c.shares;
    std::sort(shares.begin(), shares.end());
    out.emplace_back(c.id, shares);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ExpectListsItsOwn(const FleetServer& s) {
  SCOPED_TRACE(s.name());
  const Fetched f = s.List();
  ASSERT_EQ(f.curl_exit, 0) << f.error;
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(Listed(f), Expected(s));
}

ino_t OwnNetNamespace() { return NamespaceOf(getpid(), "net"); }

std::string FirstLineOf(const std::string& path) {
  const std::string text = ReadFile(path);
  return text.substr(0, text.find('\n'));
}

// Ended: no such process, or one that only waits to be reaped (a zombie
// holds no namespace, no socket, no file).
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The machine's /run, less what container managers keep there for machines
// started meanwhile by others (systemd-nspawn's locks and mount propagation).
std::vector<std::string> MachineRun() {
  std::vector<std::string> tree = TreeBelow("/run");
  tree.erase(std::remove_if(tree.begin(), tree.end(),
                            [](const std::string& p) { return p.rfind("/run/systemd/nspawn/", 0) == 0; }),
             tree.end());
  return tree;
}

LabOptions Options(int servers, bool tls, RegistrySeed seed = {}) {
  LabOptions o;
  o.servers = servers;
  o.tls = tls;
  o.seed = seed;
  return o;
}

// Waits up to 10 s for every pid and network namespace to be gone.
void ExpectAllGone(const std::vector<pid_t>& pids, const std::vector<ino_t>& namespaces) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  auto all_gone = [&] {
    return std::all_of(pids.begin(), pids.end(), Gone) &&
           std::none_of(namespaces.begin(), namespaces.end(), NetNamespaceInUse);
  };
  while (!all_gone() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(20));
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid)) << "pid " << pid << " lives on";
  for (ino_t ns : namespaces) EXPECT_FALSE(NetNamespaceInUse(ns)) << "network namespace " << ns << " lives on";
}

// Every process and namespace of a lab, for telling that they are gone.
struct LabTraces {
  std::vector<pid_t> pids;
  std::vector<ino_t> namespaces;
};
LabTraces TracesOf(const FleetLab& lab) {
  LabTraces t;
  for (int i = 0; i < lab.size(); ++i) {
    const FleetServer& s = lab.server(i);
    t.pids.push_back(s.keeper());
    t.pids.push_back(s.front_end());
    for (pid_t w : s.workers()) t.pids.push_back(w);
    t.namespaces.push_back(s.net_namespace());
  }
  return t;
}

TEST(FleetLab, EachServerAnswersItsOwnListWithItsOwnTokens) {
  FleetLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_EQ(lab.size(), 3);
  std::set<std::string> tokens;
  for (int i = 0; i < lab.size(); ++i) {
    const FleetServer& s = lab.server(i);
    ExpectListsItsOwn(s);
    tokens.insert(s.token());
    tokens.insert(s.read_token());
  }
  EXPECT_EQ(tokens.size(), 6u) << "every server has tokens of its own";

  const FleetServer& s1 = lab.server(0);
  const FleetServer& s2 = lab.server(1);
  const std::string list = "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list";
  const std::string del = "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=delete&id=" +
                          s1.clients().front().id + "&id_type=client";
  EXPECT_EQ(s1.Get(list, s1.read_token()).status, 200);
  EXPECT_EQ(s1.Get(list, s2.token()).status, 401) << "another server's token";
  EXPECT_EQ(s1.Get(list, FirstLineOf(lab.wrong_token_file())).status, 401);
  EXPECT_EQ(s1.Get(del, s1.read_token()).status, 403) << "the read-only token cannot release";
  const Fetched stranger = s1.Get(list, s1.token(), seconds(10), lab.stranger_ca_file());
  EXPECT_EQ(stranger.curl_exit, 60) << "a CA that signed nothing of the lab: " << stranger.error;
  ExpectListsItsOwn(s1);  // nothing was released

  const std::string inventory = lab.dir() + "/fleet.json";
  lab.WriteInventory(inventory);
  const Json::Value written = ParseJson(ReadFile(inventory));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1]["targets"][0].asString(), "10.77.2.2:" + std::to_string(kPort));
  EXPECT_EQ(written[1]["labels"]["server"].asString(), "s2");
  EXPECT_EQ(ReadFile(written[1]["labels"]["__vorn_read_token_file"].asString()), s2.read_token() + "\n");
  EXPECT_EQ(ReadFile(written[1]["labels"]["__vorn_token_file"].asString()), s2.token() + "\n");
  EXPECT_EQ(written[1]["labels"]["__vorn_ca_file"].asString(), lab.ca_file());
}

TEST(FleetLab, RegistryAndRunArePrivateToEachServer) {
  const std::vector<std::string> machine_run = MachineRun();
  {
    FleetLab lab(Options(2, true));
    ASSERT_TRUE(lab.ok());
    EXPECT_FALSE(FileExists(RegistryPath())) << "the test's own mount namespace has no registry";
    const FleetServer& s1 = lab.server(0);
    const FleetServer& s2 = lab.server(1);
    for (const char* kind : {"net", "mnt", "ipc", "pid"}) {
      SCOPED_TRACE(kind);
      const std::set<ino_t> distinct = {NamespaceOf(getpid(), kind), NamespaceOf(s1.keeper(), kind),
                                        NamespaceOf(s2.keeper(), kind), NamespaceOf(s1.front_end(), kind)};
      EXPECT_EQ(distinct.size(), 3u) << "the test's, s1's (its keeper's and its serve's) and s2's";
      EXPECT_EQ(NamespaceOf(s1.front_end(), kind), NamespaceOf(s1.keeper(), kind));
    }
    EXPECT_EQ(s1.RegistryFileText(), RegistryText(s1.clients()));
    EXPECT_EQ(s2.RegistryFileText(), RegistryText(s2.clients()));
    EXPECT_NE(s1.RegistryFileText(), s2.RegistryFileText());
    ASSERT_EQ(s1.RunInside({"/bin/sh", "-c", "echo here > /run/vorn-lab-mark"}).status, 0);
    EXPECT_EQ(s1.RunInside({"/bin/cat", "/run/vorn-lab-mark"}).out, "here\n");
    EXPECT_NE(s2.RunInside({"/bin/cat", "/run/vorn-lab-mark"}).status, 0) << "another server's /run";
    EXPECT_FALSE(FileExists("/run/vorn-lab-mark")) << "the machine's /run";
  }
  EXPECT_FALSE(FileExists(RegistryPath()));
  EXPECT_EQ(MachineRun(), machine_run) << "nothing is left in the machine's /run";
}

// One fault on s2: what a client sees while it lasts, and that s1 goes on
// answering and s2 answers again once the fault is undone.
struct FaultCase {
  const char* name;
  std::function<void(FleetServer&)> inject;
  std::function<void(FleetServer&)> undo;
  std::set<int> curl_exits;  // what curl may end with while the fault lasts
  bool hangs;                // the request takes the whole deadline
};

TEST(FleetLab, EachFaultHitsItsServerAlone) {
  FleetLab lab(Options(2, true));
  ASSERT_TRUE(lab.ok());
  const FaultCase cases[] = {
      // No route: refused at once, not at the deadline.
      {"link down, no route", [](FleetServer& s) { s.LinkDown(FleetServer::Link::kNoRoute); },
       [](FleetServer& s) { s.LinkUp(); }, {7}, false},
      // Packets lost: the connection hangs to the deadline.
      {"link down, silent", [](FleetServer& s) { s.LinkDown(FleetServer::Link::kSilent); },
       [](FleetServer& s) { s.LinkUp(); }, {28}, true},
      {"front end stopped", [](FleetServer& s) { s.StopFrontEnd(); }, [](FleetServer& s) { s.ContinueFrontEnd(); },
       {28}, true},
      {"workers stopped", [](FleetServer& s) { s.StopWorkers(); }, [](FleetServer& s) { s.ContinueWorkers(); }, {28},
       true},
      // A TLS client reading no TLS: a handshake failure (35) or a closed
      // connection (56), never an answer.
      {"garbage", [](FleetServer& s) { s.AnswerGarbage(); }, [](FleetServer& s) { s.Restart(); }, {35, 56}, false},
  };
  const milliseconds deadline(1500);
  FleetServer& s1 = lab.server(0);
  FleetServer& s2 = lab.server(1);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject(s2);
    const Fetched f = s2.List(deadline);
    EXPECT_TRUE(c.curl_exits.count(f.curl_exit)) << f.curl_exit << " " << f.error;
    EXPECT_EQ(f.status, 0);
    if (c.hangs) {
      EXPECT_GE(f.took, deadline - milliseconds(100));
    } else {
      EXPECT_LT(f.took, deadline);
    }
    ExpectListsItsOwn(s1);
    c.undo(s2);
    ExpectListsItsOwn(s2);
  }

  // A restart with its workers stopped: the same tokens and data, a new process.
  const pid_t before = s2.front_end();
  const std::string token = s2.token();
  s2.StopWorkers();
  s2.Restart();
  EXPECT_NE(s2.front_end(), before);
  EXPECT_EQ(s2.token(), token);
  ExpectListsItsOwn(s2);
}

TEST(FleetLab, MovedShareShowsOnItsServerOnly) {
  FleetLab lab(Options(2, true, RegistrySeed{3, 2, /*same_ids=*/true, false, 1}));
  ASSERT_TRUE(lab.ok());
  FleetServer& s2 = lab.server(1);
  const std::string share = s2.MoveShare("c0001", "c0002");
  ASSERT_FALSE(share.empty());
  ExpectListsItsOwn(s2);
  const auto listed = Listed(s2.List());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(std::count(listed[1].second.begin(), listed[1].second.end(), share), 1) << "c0002 has it now";
  ExpectListsItsOwn(lab.server(0));  // the same ids elsewhere keep their shares
}

TEST(FleetLab, SeedsGiveTheSameIdsAndNamesThatAreNotUtf8) {
  FleetLab lab(Options(2, false, RegistrySeed{2, 1, /*same_ids=*/true, /*non_utf8_names=*/true, 1}));
  ASSERT_TRUE(lab.ok());
  EXPECT_EQ(lab.server(0).ClientIds(), lab.server(1).ClientIds());
  EXPECT_NE(lab.server(0).clients()[0].name, lab.server(1).clients()[0].name);
  for (int i = 0; i < lab.size(); ++i) {
    const FleetServer& s = lab.server(i);
    SCOPED_TRACE(s.name());
    EXPECT_EQ(s.origin().rfind("http://", 0), 0u);
    ExpectListsItsOwn(s);
    EXPECT_NE(s.RegistryFileText().find("caf\xe9"), std::string::npos) << "the raw byte is in the registry";
  }
}

TEST(FleetLab, EndingLeavesNothing) {
  const std::vector<std::string> machine_run = MachineRun();
  const ino_t home = OwnNetNamespace();
  LabTraces traces;
  {
    FleetLab lab(Options(2, false));
    ASSERT_TRUE(lab.ok());
    EXPECT_NE(OwnNetNamespace(), home) << "the test runs in a network namespace of its own";
    lab.server(0).StopFrontEnd();  // a stopped server is ended too
    lab.server(1).StopWorkers();
    traces = TracesOf(lab);
  }
  EXPECT_EQ(OwnNetNamespace(), home);
  ExpectAllGone(traces.pids, traces.namespaces);
  EXPECT_EQ(MachineRun(), machine_run);
}

TEST(FleetLab, DyingTestProcessLeavesNothing) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = Spawn([&] {
    close(report[0]);
    FleetLab lab(Options(2, false));
    const LabTraces t = TracesOf(lab);
    const size_t counts[2] = {t.pids.size(), t.namespaces.size()};
    if (!lab.ok() || write(report[1], counts, sizeof counts) != sizeof counts ||
        write(report[1], t.pids.data(), t.pids.size() * sizeof(pid_t)) < 0 ||
        write(report[1], t.namespaces.data(), t.namespaces.size() * sizeof(ino_t)) < 0) {
      return 1;
    }
    raise(SIGKILL);  // no destructor runs
    return 0;
  });
  close(report[1]);
  size_t counts[2] = {0, 0};
  ASSERT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  LabTraces t;
  t.pids.resize(counts[0]);
  t.namespaces.resize(counts[1]);
  ASSERT_GT(read(report[0], t.pids.data(), counts[0] * sizeof(pid_t)), 0);
  ASSERT_GT(read(report[0], t.namespaces.data(), counts[1] * sizeof(ino_t)), 0);
  close(report[0]);
  EXPECT_EQ(Wait(child), 128 + SIGKILL);
  ExpectAllGone(t.pids, t.namespaces);
}

}  // namespace
}  // namespace vorn::test::fleet
