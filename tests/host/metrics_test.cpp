// /metrics of vorn-webapi serve: the counts of requests, workers, refusals and
// the registry, under labels from a closed set.
#include "tool_api_support.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

TEST(Metrics, CountRequestsWorkersRefusalsAndTheRegistry) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  Server server({"--workers", "2", "--read-only-token-file", dir + "/read-only", "--audit-log", "/dev/full"});
  ASSERT_TRUE(server.running());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(server, ListFields(), server.Bearer()).status, 200);
  EXPECT_EQ(Get(server, ListFields(), {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(Post(server, Fields(kApi, "delete", {{"id", "c9"}, {"id_type", "client"}}), read_only).status, 403);
  EXPECT_EQ(Get(server, Fields("Test.Crash", "segv"), server.Bearer()).status, 500);
  EXPECT_EQ(Take(server.Client().Get("/metrics")).status, 401);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the audit writer's failure

  std::map<std::string, double> m = ScrapeMetrics(server, read_only);
  struct Row {
    const char* sample;
    double value;
  } rows[] = {
      {"vorn_webapi_requests_total{code=0,method=list,status=200}", 3},
      {"vorn_webapi_requests_total{code=105,method=-,status=401}", 1},
      {"vorn_webapi_requests_total{code=107,method=delete,status=403}", 1},
      {"vorn_webapi_requests_total{code=100,method=other,status=500}", 1},  // a method the server does not know
      {"vorn_webapi_refused_requests_total{reason=unauthorized}", 2},  // the request and the scrape without a token
      {"vorn_webapi_refused_requests_total{reason=read_only}", 1},
      {"vorn_webapi_refused_connections_total{reason=connection_limit}", 0},
      {"vorn_webapi_refused_connections_total{reason=client_limit}", 0},
      {"vorn_webapi_worker_restarts_total{}", 1},
      {"vorn_webapi_workers{state=busy}", 0},
      {"vorn_webapi_workers{state=idle}", 2},
      // The refused delete's line failed; it and the crash's two lines wait to be tried again.
      {"vorn_webapi_audit_lines_total{result=failed}", 1},
      {"vorn_webapi_audit_lines_total{result=written}", 0},
      {"vorn_webapi_audit_lines_waiting{}", 3},
      {"vorn_registry_size_bytes{}", static_cast<double>(kRegistry.size())},
      {"vorn_registry_sections{}", 5},
      {"vorn_webapi_request_duration_seconds_count{}", 7},
      {"vorn_webapi_request_duration_seconds_bucket{le=+Inf}", 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sample);
    ASSERT_EQ(m.count(r.sample), 1u);
    EXPECT_EQ(m[r.sample], r.value);
  }
  struct stat st;
  ASSERT_EQ(stat(vorn::test::RegistryPath().c_str(), &st), 0);
  EXPECT_NEAR(m["vorn_registry_last_change_timestamp_seconds{}"], st.st_ctim.tv_sec + st.st_ctim.tv_nsec / 1e9, 1e-3);
  // A change of the registry shows in the next scrape.
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry + "[SHARE_more]\nRunningID=c1\nCompleteID=c1\n");
  m = ScrapeMetrics(server, server.Bearer());
  EXPECT_EQ(m["vorn_registry_sections{}"], 6);

  Server limited({"--max-connections-per-client", "1"});
  ASSERT_TRUE(limited.running());
  EXPECT_NE(OverTheLimit(limited.port(), 1).find("503"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the held connection is seen to close
  EXPECT_EQ(ScrapeMetrics(limited, limited.Bearer())["vorn_webapi_refused_connections_total{reason=client_limit}"], 1);
}

// Whatever a request names as its method, the series it counts in has one
// of the server's own labels, and the text stays valid for the parser (it
// reads it as UTF-8).
TEST(Metrics, LabelsComeFromAClosedSetWhateverTheRequestNames) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  Server server;
  ASSERT_TRUE(server.running());
  const struct Row {
    std::string method;  // as the request names it
    const char* series;  // where it counts
  } rows[] = {
      {"delete\t200\t0", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"\xff", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"list\n", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"li\"st\\", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"\xed\xb3\xbf", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"method-33", "vorn_webapi_requests_total{code=103,method=other,status=200}"},
      {"list", "vorn_webapi_requests_total{code=0,method=list,status=200}"},
      {"get", "vorn_webapi_requests_total{code=0,method=get,status=200}"},
  };
  std::map<std::string, double> expected;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    httplib::Params fields = Fields(kApi, r.method, {{"id", R"(["c1"])"}});
    EXPECT_EQ(Get(server, fields, server.Bearer()).status, 200);
    ++expected[r.series];
  }
  // A request is counted once its answer is sent: the last may come a
  // moment after its client has it. The scrapes count as route "metrics".
  std::map<std::string, double> requests;
  for (auto give_up = Clock::now() + std::chrono::seconds(5); requests != expected && Clock::now() < give_up;) {
    requests.clear();
    for (const auto& [name, value] : ScrapeMetrics(server, server.Bearer())) {
      if (name.rfind("vorn_webapi_requests_total{", 0) == 0 && name.find("method=metrics") == std::string::npos) {
        requests[name] = value;
      }
    }
    if (requests != expected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(requests, expected);
}

}  // namespace
