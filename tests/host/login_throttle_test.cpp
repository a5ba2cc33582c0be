// The login throttle: delays per address (and per IPv6 /64), its bounded
// table, and wrong credentials slowed however they are presented.
#include "tool_api_support.h"

#include "front_end/login_throttle.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

TEST(LoginThrottle, DelaysGrowPerAddressAndAreForgotten) {
  using vorn::serve::LoginThrottle;
  using ms = std::chrono::milliseconds;
  LoginThrottle throttle;
  auto t = LoginThrottle::Clock::now();
  const long expected[] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(throttle.Failed("10.0.0.1", t += ms(10)).count(), expected[i]);
  }
  EXPECT_EQ(throttle.Failed("10.0.0.2", t).count(), 0) << "another address starts from nothing";
  EXPECT_EQ(throttle.Failed("10.0.0.1", t += LoginThrottle::kForget + ms(1)).count(), 0) << "a quiet address is forgotten";
}

TEST(LoginThrottle, OneRecordStandsForAnIpv6SlashSixtyFourAndForAMappedIpv4Address) {
  using vorn::serve::AddressGroup;
  const struct {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:0:5::9", "2001:db8:1::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"?", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AddressGroup(c.address), c.group);
  }
  // Two hosts of one /64 share the free refusals.
  vorn::serve::LoginThrottle throttle(1);
  const auto t = vorn::serve::LoginThrottle::Clock::now();
  EXPECT_EQ(throttle.Failed(AddressGroup("2001:db8::1"), t).count(), 0);
  EXPECT_GT(throttle.Failed(AddressGroup("2001:db8::2"), t).count(), 0);
}

// A full table never lets an address through unslowed: unknown ones share
// a record with no free refusals until a quiet one can be forgotten.
TEST(LoginThrottle, AFullTableSlowsUnknownAddressesTogetherAndForgetsOnlyQuietOnes) {
  using vorn::serve::LoginThrottle;
  using ms = std::chrono::milliseconds;
  LoginThrottle throttle(1, 2);
  auto t = LoginThrottle::Clock::now();
  const struct {
    const char* group;
    ms after;  // since the row before
    long delay;
  } steps[] = {
      {"a", ms(0), 0},
      {"b", ms(1), 0},
      {"c", ms(1), 250},  // the table is full: no free refusal
      {"d", ms(1), 500},  // shares c's record
      {"a", ms(1), 250},  // a known one keeps its own
      {"e", LoginThrottle::kForget - ms(4), 1000},  // b has been quiet a little less than kForget
      {"e", ms(2), 0},    // now b is forgotten, e takes its place
      {"f", ms(0), 2000},  // a and e are not quiet
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.group) + " after " + std::to_string(step.after.count()) + " ms");
    t += step.after;
    EXPECT_EQ(throttle.Failed(step.group, t).count(), step.delay);
  }
}

TEST(LoginThrottle, ARightCredentialWaitsForTheHeldRefusalsOfItsGroupOnly) {
  using vorn::serve::LoginThrottle;
  using ms = std::chrono::milliseconds;
  LoginThrottle throttle(1);
  const auto t = LoginThrottle::Clock::now();
  EXPECT_EQ(throttle.Failed("a", t).count(), 0);
  EXPECT_EQ(throttle.Pending("a", t).count(), 0) << "a refusal answered at once holds nothing";
  EXPECT_EQ(throttle.Failed("a", t).count(), 250);
  EXPECT_EQ(throttle.Pending("a", t + ms(100)).count(), 150);
  EXPECT_EQ(throttle.Pending("b", t + ms(100)).count(), 0);
  EXPECT_EQ(throttle.Pending("a", t + ms(250)).count(), 0);
}

// One request from `source` with `token`: its HTTP status, when it ended.
struct Timed {
  int status = 0;
  Clock::time_point end;
};

Timed Login(int port, const std::string& source, const std::string& token) {
  const std::string text = Exchange(port,
                                    "GET /webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list HTTP/1.1\r\n"
                                    "Host: x\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n\r\n",
                                    std::chrono::seconds(20), source);
  return Timed{text.size() > 12 ? std::atoi(text.substr(9, 3).c_str()) : 0, Clock::now()};
}

// Wrong tokens from one address are answered later and later; the right
// token, from that address or another, is answered at once meanwhile.
TEST(LoginThrottle, SlowsRepeatedWrongTokensOfOneAddressOnly) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  Server server;
  ASSERT_TRUE(server.running());
  for (int i = 0; i < vorn::serve::LoginThrottle::kFree; ++i) EXPECT_EQ(Login(server.port(), "127.0.0.2", "guess").status, 401);
  auto start = Clock::now();
  EXPECT_EQ(Login(server.port(), "127.0.0.2", "guess").status, 401);
  EXPECT_GE(Clock::now() - start, vorn::serve::LoginThrottle::kFirstDelay);

  // The next refusal is held for twice as long; meanwhile the right token
  // answers at once from another address, and from the guessing one only
  // with that refusal (else a guesser could tell a right guess by its
  // answer's time and never wait for the refusals).
  Timed refused;
  const auto guessed = Clock::now();
  std::thread guessing([&] { refused = Login(server.port(), "127.0.0.2", "guess"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Timed other = Login(server.port(), "127.0.0.3", server.token());
  Timed same = Login(server.port(), "127.0.0.2", server.token());
  guessing.join();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(same.status, 200);
  EXPECT_LT(other.end, refused.end);
  EXPECT_LT(other.end - guessed, vorn::serve::LoginThrottle::kFirstDelay);
  EXPECT_GE(same.end - guessed, 2 * vorn::serve::LoginThrottle::kFirstDelay);
  EXPECT_EQ(Login(server.port(), "127.0.0.4", "guess").status, 401);

  std::map<std::string, double> m = ScrapeMetrics(server, server.Bearer());
  EXPECT_EQ(m["vorn_webapi_failed_logins_total{}"], vorn::serve::LoginThrottle::kFree + 3);
  EXPECT_EQ(m["vorn_webapi_delayed_logins_total{}"], 2);
}

// Whichever way a wrong credential comes, it counts against its address
// and is held back alike once the free ones are spent.
TEST(LoginThrottle, EveryWayOfPresentingACredentialIsSlowedAndCounted) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string self = "Origin: " + server.origin() + "\r\n";
  const std::string api = "GET /webapi/entry.cgi?api=Test.Echo&version=1&method=echo HTTP/1.1\r\n" + host;
  const std::string wrong_cookie = "Cookie: vorn_webapi_session=guess\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } ways[] = {
      {"Bearer token", api + "Authorization: Bearer guess\r\n", 401},
      {"session cookie", api + self + wrong_cookie, 401},
      {"login URL", "GET /?token=guess HTTP/1.1\r\n" + host, 401},
      {"login form", "POST /login HTTP/1.1\r\n" + host + self +
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n",
       401},
      {"the page with a session cookie", "GET / HTTP/1.1\r\n" + host + wrong_cookie, 200},
      {"metrics", "GET /metrics HTTP/1.1\r\n" + host + "Authorization: Bearer guess\r\n", 401},
  };
  int source = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string from = "127.0.3." + std::to_string(++source);
    const std::string request = way.request + "Connection: close\r\n\r\n" +
                                (way.request.rfind("POST", 0) == 0 ? "token=guess" : "");
    for (int i = 0; i <= vorn::serve::LoginThrottle::kFree; ++i) {
      SCOPED_TRACE(i + 1);
      const auto start = Clock::now();
      const std::string answer = Exchange(server.port(), request, std::chrono::seconds(10), from);
      const auto took = Clock::now() - start;
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(way.status));
      if (i < vorn::serve::LoginThrottle::kFree) {
        EXPECT_LT(took, vorn::serve::LoginThrottle::kFirstDelay);
      } else {
        EXPECT_GE(took, vorn::serve::LoginThrottle::kFirstDelay);
      }
    }
  }
  std::map<std::string, double> m = ScrapeMetrics(server, server.Bearer());
  EXPECT_EQ(m["vorn_webapi_failed_logins_total{}"], std::size(ways) * (vorn::serve::LoginThrottle::kFree + 1));
  EXPECT_EQ(m["vorn_webapi_delayed_logins_total{}"], std::size(ways));
}

}  // namespace
