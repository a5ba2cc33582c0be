// The fan-out against a small HTTP server that counts connections and
// requests held at once.
#include "fleet/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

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
  // The handle that sent it goes back to a GET on the kept connection.
  for (int round = 0; round < 2; ++round) {
    for (const Response& r : fanout.Run({Get(0, "/after"), Get(1, "/b"), Get(2, "/c")})) EXPECT_EQ(r.http, 200);
  }
  EXPECT_EQ(http.accepted(), 4);
  const std::vector<std::string> lines = http.lines();
  EXPECT_EQ(lines[12], "POST /delete HTTP/1.1");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /after HTTP/1.1"), 2);
}

TEST(Fanout, AFailureAfterAnAnswerOnTheSameHandleCarriesNothingOfIt) {
  auto http = std::make_unique<CountingHttpServer>(0);
  Fanout fanout;
  fanout.SetEndpoints(Endpoints(http->port(), 1));
  ASSERT_EQ(fanout.Run({Get(0, "/a")})[0].http, 200);
  http.reset();  // its port closes, and the kept connection with it
  const Response r = fanout.Run({Get(0, "/a")})[0];
  EXPECT_NE(r.curl, CURLE_OK);
  EXPECT_EQ(r.http, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(r.error, "");
}

// With one driver, and with several (a helper thread per 8 transfers in
// flight): the bound holds across them, each server keeps its order, and
// every response is handed over once, on the calling thread.
TEST(Fanout, BoundsTheRequestsInFlightAndKeepsEachServersOrder) {
  struct Case {
    size_t max_parallel, servers;
  };
  const Case cases[] = {{2, 4}, {16, 20}, {40, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE("max_parallel " + std::to_string(c.max_parallel) + ", " + std::to_string(c.servers) + " servers");
    // Each answer held long enough that every transfer of a wave has
    // started before the first of them ends, even on a loaded machine
    // under the sanitizers.
    CountingHttpServer http(400);
    FanoutOptions options;
    options.max_parallel = c.max_parallel;
    Fanout fanout(options);
    fanout.SetEndpoints(Endpoints(http.port(), c.servers));
    // The test server's listen queue holds 16 connections: open them a few
    // at a time first.
    for (size_t from = 0; from < c.servers; from += 16) {
      std::vector<Request> warm;
      for (size_t s = from; s < std::min(c.servers, from + 16); ++s) warm.push_back(Get(s, "/warm"));
      for (const Response& r : fanout.Run(warm)) ASSERT_EQ(r.http, 200) << r.error;
    }
    // Two requests for each server, the second only after the first; and
    // one for a server that is not there.
    std::vector<Request> requests;
    for (int pass = 1; pass <= 2; ++pass) {
      for (size_t s = 0; s < c.servers; ++s) requests.push_back(Get(s, "/" + std::to_string(s) + "/" + std::to_string(pass)));
    }
    requests.push_back(Get(c.servers + 5, "/none"));
    std::vector<int> handed(requests.size());
    std::vector<size_t> order;  // of the hand-overs
    bool elsewhere = false;
    const auto caller = std::this_thread::get_id();
    const std::vector<Response> out = fanout.Run(requests, std::chrono::steady_clock::time_point::max(),
                                                 [&](size_t index, Response&) {
                                                   handed[index]++;
                                                   order.push_back(index);
                                                   elsewhere = elsewhere || std::this_thread::get_id() != caller;
                                                 });
    // Each server's first response is handed over before its second.
    for (size_t s = 0; s < c.servers; ++s) {
      EXPECT_LT(std::find(order.begin(), order.end(), s), std::find(order.begin(), order.end(), s + c.servers)) << s;
    }
    EXPECT_EQ(static_cast<size_t>(http.most_at_once()), c.max_parallel);
    EXPECT_EQ(static_cast<size_t>(http.requests()), 3 * c.servers);
    EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(requests.size()));
    EXPECT_FALSE(elsewhere);
    const std::vector<std::string> lines = http.lines();
    for (size_t s = 0; s < c.servers; ++s) {
      const std::string prefix = "GET /" + std::to_string(s) + "/";
      const auto first = std::find(lines.begin(), lines.end(), prefix + "1 HTTP/1.1");
      const auto second = std::find(lines.begin(), lines.end(), prefix + "2 HTTP/1.1");
      ASSERT_NE(second, lines.end()) << s;
      EXPECT_LT(first, second) << s;
      EXPECT_EQ(out[s].http, 200) << out[s].error;
    }
    EXPECT_EQ(out.back().curl, CURLE_BAD_FUNCTION_ARGUMENT);
  }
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

// Each request's callback, with what its response held then and when.
struct Ended {
  size_t index;
  Response response;
  double at;  // seconds since the run started
};

TEST(Fanout, EachResponseIsHandedOverOnceAsSoonAsItIsFinal) {
  CountingHttpServer fast(0), hung(5000);
  FanoutOptions options;
  options.deadline = std::chrono::milliseconds(800);
  Fanout fanout(options);
  fanout.SetEndpoints({{"http://127.0.0.1:" + std::to_string(fast.port()), "", ""},
                       {"http://127.0.0.1:" + std::to_string(hung.port()), "", ""}});
  const auto start = std::chrono::steady_clock::now();
  std::vector<Ended> ended;
  const std::vector<Response> out =
      fanout.Run({Get(1, "/hung"), Get(0, "/a"), Get(1, "/behind"), Get(0, "/b"), Get(7, "/none")},
                 start + options.deadline, [&](size_t index, Response& response) {
                   ended.push_back({index, response,
                                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
                 });
  // The unknown server's at once; the fast server's two in their order,
  // long before the hung server's request ends at the round's end; last
  // the request behind it, never sent.
  // And the run itself ends with the last of them.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.8 + 0.2);
  ASSERT_EQ(ended.size(), 5u);
  const size_t order[] = {4, 1, 3, 0, 2};
  for (size_t k = 0; k < ended.size(); ++k) {
    const Ended& e = ended[k];
    SCOPED_TRACE("request " + std::to_string(e.index));
    EXPECT_EQ(e.index, order[k]);
    // What the callback saw is the whole response.
    const Response& r = out[e.index];
    EXPECT_EQ(e.response.curl, r.curl);
    EXPECT_EQ(e.response.http, r.http);
    EXPECT_EQ(e.response.body, r.body);
    EXPECT_EQ(e.response.error, r.error);
    EXPECT_EQ(e.response.not_sent, r.not_sent);
  }
  EXPECT_EQ(out[1].body, "{}");
  EXPECT_EQ(out[3].http, 200);
  EXPECT_LT(ended[2].at, 0.4);
  EXPECT_GT(ended[3].at, 0.7);
  EXPECT_EQ(out[0].curl, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(out[2].not_sent);
  EXPECT_EQ(out[4].curl, CURLE_BAD_FUNCTION_ARGUMENT);
}

TEST(Fanout, ACallbackThatThrowsLeavesTheFanoutUsable) {
  CountingHttpServer http(50);
  Fanout fanout;
  fanout.SetEndpoints(Endpoints(http.port(), 3));
  const std::vector<Request> round = {Get(0, "/a"), Get(1, "/b"), Get(2, "/c"), Get(0, "/d")};
  EXPECT_THROW(fanout.Run(round, std::chrono::steady_clock::time_point::max(),
                          [](size_t, Response&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  for (const Response& r : fanout.Run(round)) EXPECT_EQ(r.http, 200) << r.error;
}

}  // namespace
}  // namespace vorn::fleet
