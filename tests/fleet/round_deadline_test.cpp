// A round of several requests to one server that answers slowly ends by
// the round's end: the request running then is cut off, the ones after it
// are not sent, and a delete that was not sent counts as not run.
#include <gtest/gtest.h>

#include <chrono>

#include "fleet/fanout.h"
#include "fleet/release.h"
#include "storage_server.h"

namespace vorn::fleet {
namespace {

TEST(RoundDeadline, RequestsAfterTheRoundsEndAreNotSent) {
  vorn::test::CountingHttpServer slow(1000);  // each answer after 1 s
  Fanout fanout(FanoutOptions{4, std::chrono::milliseconds(5000)});
  fanout.SetEndpoints({{"http://127.0.0.1:" + std::to_string(slow.port()), "", ""}});
  std::vector<Request> three(3);
  for (Request& r : three) r.target = "/x";
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Response> got = fanout.Run(three, start + std::chrono::milliseconds(1500));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].http, 200);
  EXPECT_EQ(got[1].curl, CURLE_OPERATION_TIMEDOUT);  // sent, cut off at the round's end
  EXPECT_FALSE(got[1].not_sent);
  EXPECT_TRUE(got[2].not_sent);
  EXPECT_EQ(got[2].curl, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(slow.requests(), 2);
  EXPECT_LT(took, 2.5);  // not three answers' worth (3 s)

  // Without an end of the round, each request has its own deadline.
  EXPECT_EQ(fanout.Run({three[0], three[1]})[1].http, 200);

  std::string reason;
  EXPECT_EQ(JudgeDelete(got[2], &reason), DeleteEnd::kNotRun);
  EXPECT_NE(reason.find("not sent"), std::string::npos) << reason;
  EXPECT_EQ(JudgeDelete(got[1], &reason), DeleteEnd::kMayHaveRun);
}

}  // namespace
}  // namespace vorn::fleet
