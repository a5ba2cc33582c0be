// The outcomes that vorn-webapi serve keeps of ended calls: a delete past its
// deadline runs on and its outcome shows, request identifiers, and how long
// outcomes are kept.
#include "tool_api_support.h"

#include "api/outcome.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

Json::Value Outcome(const Server& server, const std::string& id) {
  return Take(server.Client().Get("/webapi/outcome?request_id=" + id, server.Bearer())).body;
}

double Restarts(const Server& server) {
  return ScrapeMetrics(server, server.Bearer())["vorn_webapi_worker_restarts_total{}"];
}

// A delete that waits for the registry lock past --timeout: the caller is
// answered 504 at once and told where the outcome will be; the call runs on
// (its worker is not killed) and, once the lock is free, ends; its journal
// line and its outcome then say what is gone. A read past the deadline is
// still cut.
TEST(PastTheDeadline, ADeleteRunsOnToItsEndAndItsOutcomeShows) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string journal = vorn::test::MakeTempDir() + "/audit.log";
  Server server({"--timeout", "1", "--workers", "2", "--audit-log", journal});
  ASSERT_TRUE(server.running());
  const double restarts = Restarts(server);
  httplib::Headers headers = server.Bearer();
  headers.emplace("X-Request-Id", "late-delete-0001");
  HeldLock lock;
  const auto start = Clock::now();
  Answer late = Post(server, Fields(kApi, "delete", {{"id", R"(["c1","c9"])"}, {"id_type", "client"}}), headers);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body["success"], false);
  EXPECT_EQ(late.body["error"]["code"], 100);
  EXPECT_EQ(late.body["error"]["outcome"], "/webapi/outcome?request_id=late-delete-0001");
  EXPECT_NE(late.body["error"]["message"].asString().find("goes on"), std::string::npos) << late.text;
  EXPECT_EQ(HeaderOf(late, "X-Outcome-Location"), "/webapi/outcome?request_id=late-delete-0001");

  EXPECT_EQ(Outcome(server, "late-delete-0001"),
            vorn::test::ParseJson(R"({"success":true,"data":{"request_id":"late-delete-0001","finished":false}})"));
  std::vector<Json::Value> lines = WaitForLines(journal, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["phase"], "started");
  EXPECT_NE(server.err().find("ran past its deadline of 1 s"), std::string::npos) << server.err();
  // Meanwhile the other worker serves.
  EXPECT_EQ(Get(server, ListFields(), server.Bearer()).status, 200);

  lock.Release();
  Json::Value outcome;
  for (auto give_up = Clock::now() + std::chrono::seconds(10); Clock::now() < give_up;) {
    outcome = Outcome(server, "late-delete-0001")["data"];
    if (outcome["finished"].asBool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(outcome["finished"], true) << outcome;
  EXPECT_EQ(outcome["http"], 504);
  EXPECT_EQ(outcome["code"], 100);
  EXPECT_EQ(outcome["past_deadline"], true);
  EXPECT_EQ(outcome["final_code"], 0);
  EXPECT_EQ(outcome["ids"], vorn::test::ParseJson(R"(["c1","c9"])"));
  EXPECT_EQ(outcome["gone"], vorn::test::ParseJson(R"(["c1"])"));
  EXPECT_EQ(outcome["still_paired"], vorn::test::ParseJson("[]"));
  EXPECT_EQ(outcome["never_paired"], vorn::test::ParseJson(R"(["c9"])"));
  lines = WaitForLines(journal, 2);
  ASSERT_EQ(lines.size(), 2u);
  Json::Value ended = outcome;
  ended.removeMember("request_id");
  ended.removeMember("finished");
  EXPECT_EQ(lines[1], ended);
  EXPECT_EQ(lines[1]["call"], lines[0]["call"]);
  EXPECT_NE(server.err().find("past its deadline, ended after"), std::string::npos) << server.err();
  Answer left = Get(server, Fields(kApi, "get", {{"id", R"(["c1","c2"])"}}), server.Bearer());
  EXPECT_EQ(left.body["data"]["clients"].size(), 1u) << left.text;
  EXPECT_EQ(Restarts(server), restarts) << "the delete's worker was killed";

  // A read past the deadline is cut there, its worker replaced.
  Answer read = Get(server, Fields("Test.Crash", "get", {{"ms", "20000"}, {"die", "0"}, {"runs", "/dev/null"}}),
                    headers);
  EXPECT_EQ(read.status, 504);
  EXPECT_EQ(read.body, ErrorEnvelope(100));
  for (auto give_up = Clock::now() + std::chrono::seconds(10);
       Restarts(server) == restarts && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Restarts(server), restarts + 1);
}

TEST(RequestId, IsEightToSixtyFourOfTheUrlSafeCharacters) {
  const struct Row {
    std::string id;
    bool valid;
  } rows[] = {
      {"0123abcd", true}, {std::string(64, 'x'), true}, {"2f6c3e0e-5b1a-4c57-9a55-0f1d2b3c4d5e", true},
      {"A_b-C_d-", true}, {"0123abc", false}, {std::string(65, 'x'), false}, {"0123 abcd", false},
      {"0123abcd\n", false}, {"0123abc.", false}, {"0123abc%", false}, {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(vorn::serve::IsRequestId(r.id), r.valid) << r.id;
}

// Outcomes are kept 10 minutes from their end, the last 4096 of them; a
// call that still runs is not pushed out by newer ones.
TEST(OutcomeStore, KeepsEndedCallsTenMinutesAndTheNewestOnes) {
  using vorn::serve::OutcomeStore;
  const auto t0 = OutcomeStore::Clock::now();
  OutcomeStore store;
  Json::Value entry;
  entry["http"] = 200;
  Json::Value found;
  store.Begin("running-call", t0);
  EXPECT_TRUE(store.Find("running-call", &found, t0 + std::chrono::hours(5)));
  EXPECT_EQ(found["finished"], false);
  store.Begin("ended-call", t0);
  store.Finish("ended-call", entry, t0 + std::chrono::seconds(30));
  ASSERT_TRUE(store.Find("ended-call", &found, t0 + std::chrono::seconds(30) + OutcomeStore::kKeep -
                                                  std::chrono::seconds(1)));
  EXPECT_EQ(found["finished"], true);
  EXPECT_EQ(found["http"], 200);
  EXPECT_EQ(found["request_id"], "ended-call");
  EXPECT_FALSE(store.Find("ended-call", &found, t0 + std::chrono::seconds(30) + OutcomeStore::kKeep));
  EXPECT_FALSE(store.Find("never-sent", &found, t0));
  store.Finish("never-sent", entry, t0);  // an end without a start keeps nothing
  EXPECT_FALSE(store.Find("never-sent", &found, t0));

  // Past the bound the oldest ended call goes, though the running one is older.
  OutcomeStore full;
  full.Begin("running-call", t0);
  full.Begin("oldest-ended", t0);
  full.Finish("oldest-ended", entry, t0);
  for (size_t i = 0; i + 1 < OutcomeStore::kLimit; ++i) {
    const std::string id = "newer-" + std::to_string(i);
    full.Begin(id, t0);
    full.Finish(id, entry, t0);
  }
  EXPECT_FALSE(full.Find("oldest-ended", &found, t0));
  EXPECT_TRUE(full.Find("running-call", &found, t0));
  EXPECT_TRUE(full.Find("newer-0", &found, t0)) << "only as many as the bound asks go";
  EXPECT_TRUE(full.Find("newer-" + std::to_string(OutcomeStore::kLimit - 2), &found, t0));
  // The same id sent again stands for the new call.
  full.Begin("newer-0", t0);
  ASSERT_TRUE(full.Find("newer-0", &found, t0));
  EXPECT_EQ(found["finished"], false);
}

}  // namespace
