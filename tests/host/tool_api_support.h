// What the tests of vorn-webapi serve's offers to tools share (tool_api_test):
// the registry they serve, the server whose files settle quickly, and the
// readers of its headers, journal and metrics.
#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <future>
#include <map>
#include <regex>
#include <sstream>

#include <quor/quor.h>
#include <vorn/webapi.h>

#include "registry/registry.h"
#include "serve_fixture.h"

namespace vorn::test::tool_api {

constexpr char kApi[] = "VORN.QEL.Server.Pair";

inline const std::string kRegistry =
    "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
    "[CLIENTID_c1]\nServerName=alpha\n[CLIENTID_c2]\nServerName=beta\n"
    "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n[SHARE_backup]\nRunningID=c2\nCompleteID=c2\n";

inline std::string HeaderOf(const Answer& a, const std::string& name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? "" : it->second;
}

// What a connection gets that goes over a per-client limit of `limit`: the
// connections before it are held open, each given time to be taken in.
inline std::string OverTheLimit(int port, int limit) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < limit; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RawConnection over(port);
  return over.ReadUntilClosed(std::chrono::seconds(5));
}

inline std::unique_ptr<Server> StartServer(const std::vector<std::string>& options = {}) {
  return std::make_unique<Server>(options);
}

inline Answer GetIf(const Server& server, const httplib::Params& fields, httplib::Headers headers, const std::string& tag) {
  if (!tag.empty()) headers.emplace("If-None-Match", tag);
  return Get(server, fields, headers);
}

inline httplib::Params ListFields() { return Fields(kApi, "list", {{"additional", R"(["sync_shares"])"}}); }

// Waits until the files of the tagged reads count as settled (2 s after
// their last change): until a "list" with `headers` answers a tag.
inline void Settle(const Server& server, const httplib::Headers& headers) {
  for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
    if (!HeaderOf(Get(server, ListFields(), headers), "ETag").empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no answer was tagged within 10 s";
}
inline void Settle(const Server& server) { Settle(server, server.Bearer()); }

inline std::vector<Json::Value> JournalLines(const std::string& path) {
  std::vector<Json::Value> lines;
  std::istringstream text(vorn::test::ReadFile(path));
  std::string line;
  while (std::getline(text, line)) lines.push_back(vorn::test::ParseJson(line));
  return lines;
}

// Waits until the journal at `path` has `count` lines.
inline std::vector<Json::Value> WaitForLines(const std::string& path, size_t count) {
  std::vector<Json::Value> lines;
  for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
    lines = JournalLines(path);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

// /metrics as Prometheus's own parser reads it: "name{k=v,...}" -> value,
// labels in name order. A text the parser refuses fails the test.
inline std::map<std::string, double> ScrapeMetrics(const Server& server, const httplib::Headers& headers) {
  Answer a = Take(server.Client().Get("/metrics", headers));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(HeaderOf(a, "Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  const std::string file = vorn::test::MakeTempDir() + "/metrics";
  vorn::test::WriteFile(file, a.text);
  vorn::test::RunResult parsed = vorn::test::Run(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "from prometheus_client.parser import text_string_to_metric_families\n"
       "out = {}\n"
       "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
       "    for s in family.samples:\n"
       "        labels = ','.join(f'{k}={v}' for k, v in sorted(s.labels.items()))\n"
       "        out[s.name + '{' + labels + '}'] = s.value\n"
       "print(json.dumps(out))\n",
       file});
  EXPECT_EQ(parsed.status, 0) << parsed.err << a.text;
  std::map<std::string, double> values;
  Json::Value json = vorn::test::ParseJson(parsed.out);
  for (const std::string& name : json.getMemberNames()) values[name] = json[name].asDouble();
  return values;
}

// The registry lock, held as another program of the product holds it.
class HeldLock {
 public:
  HeldLock() : sem_(QUORSemOpen(VORN_QEL::registry::kLockKey)) {
    EXPECT_GE(sem_, 0);
    EXPECT_EQ(QUORSemLock(sem_), 0);
  }
  ~HeldLock() {
    Release();
    QUORSemClose(sem_);
  }
  void Release() {
    if (std::exchange(held_, false)) EXPECT_EQ(QUORSemUnlock(sem_), 0);
  }

 private:
  int sem_;
  bool held_ = true;
};

}  // namespace vorn::test::tool_api
