// The fan-out against a small HTTP server that counts connections and
// requests held at once.
#include "fleet/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "storage_server.h"

namespace vorn::fleet {
namespace {

using vorn::test::CountingHttpServer;

std::vector<Endpoint> Endpoints(int port, size_t n) {
  return std::vector<Endpoint>(n, Endpoint{"http://127.0.0.1:" + std::to_string(port), "", ""});
}

Request Get(size_t server, const std::string& target) {
  Request r;
  r.server = server;
  r.target = target;
  return r;
}

TEST(Fanout, KeepsEachServersConnectionBetweenRounds) {
  CountingHttpServer http(0);
  Fanout fanout;
  fanout.SetEndpoints(Endpoints(http.port(), 3));
  for (int round = 0; round < 4; ++round) {
    const std::vector<Response> out = fanout.Run({Get(0, "/a"), Get(1, "/b"), Get(2, "/c")});
    for (const Response& r : out) {
      EXPECT_TRUE(r.answered()) << r.error;
      EXPECT_EQ(r.http, 200);
      EXPECT_EQ(r.body, "{}");
    }
  }
  EXPECT_EQ(http.requests(), 12);
  EXPECT_EQ(http.accepted(), 3);  // one connection per server, for every round
  // A request that must not be sent twice takes a connection of its own.
  Request once = Get(0, "/delete");
  once.post = true;
  once.once = true;
  once.body = "id=1";
  EXPECT_EQ(fanout.Run({once})[0].http, 200);
  EXPECT_EQ(http.accepted(), 4);
}

TEST(Fanout, BoundsTheRequestsInFlightAndKeepsEachServersOrder) {
  CountingHttpServer http(100);
  FanoutOptions options;
  options.max_parallel = 2;
  Fanout fanout(options);
  fanout.SetEndpoints(Endpoints(http.port(), 4));
  // Two requests for server 0: the second only after the first.
  const std::vector<Response> out =
      fanout.Run({Get(0, "/first"), Get(1, "/x"), Get(0, "/second"), Get(2, "/y"), Get(3, "/z"), Get(9, "/none")});
  EXPECT_EQ(http.most_at_once(), 2);
  EXPECT_EQ(http.requests(), 5);
  const std::vector<std::string> lines = http.lines();
  const auto first = std::find(lines.begin(), lines.end(), "GET /first HTTP/1.1");
  const auto second = std::find(lines.begin(), lines.end(), "GET /second HTTP/1.1");
  ASSERT_NE(first, lines.end());
  EXPECT_LT(first, second);
  EXPECT_EQ(out[5].curl, CURLE_BAD_FUNCTION_ARGUMENT);  // no server 9
}

TEST(Fanout, TheDeadlineEndsATransferThatGetsNoAnswer) {
  CountingHttpServer http(5000);
  FanoutOptions options;
  options.deadline = std::chrono::milliseconds(300);
  Fanout fanout(options);
  fanout.SetEndpoints(Endpoints(http.port(), 2));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Response> out = fanout.Run({Get(0, "/slow"), Get(1, "/slow")});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 0.3 * 1.1 + 0.2);
  for (const Response& r : out) {
    EXPECT_EQ(r.curl, CURLE_OPERATION_TIMEDOUT);
    EXPECT_FALSE(r.answered());
    EXPECT_NE(r.error, "");
  }
}

}  // namespace
}  // namespace vorn::fleet
