// The HTTP front end of vorn-webapi serve facing clients that do not play
// fair: oversized heads, slow and idle connections, too many connections,
// other methods, repeated credentials; and TLS.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace vorn::test;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string ApiRequest(const Server& server, const std::string& query, const std::string& extra = "") {
  return "GET /webapi/entry.cgi?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         server.token() + "\r\n" + extra + "\r\n";
}

constexpr char kEcho[] = "api=Test.Echo&version=1&method=echo";

TEST(FrontEndTest, RefusesOversizedHeadsAndBodiesBeforeReadingThem) {
  Server server;
  ASSERT_TRUE(server.running());
  std::string many_headers;
  for (int i = 0; i < 150; ++i) many_headers += "X-" + std::to_string(i) + ": y\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  } cases[] = {
      {"more headers than allowed", "GET / HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", "HTTP/1.1 431"},
      {"a header beyond the head's memory", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      // Answered on the head alone: the body is never sent.
      {"a body announced beyond the limit",
       "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413"},
      // (With the token: without, it is refused on the head.)
      {"a chunked body beyond the limit",
       "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + server.token() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
           std::string(0x10000, 'a') + "\r\n10000\r\n" + std::string(0x10000, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange(server.port(), c.request, std::chrono::seconds(5));
    EXPECT_TRUE(StartsWith(answer, c.answer)) << answer.substr(0, 200);
  }

  // A head without end (2,000,000 headers, 25 MB): the server stops reading
  // it long before its end, and serves on.
  RawConnection flood(server.port());
  size_t sent = 0;
  const std::string chunk = [] {
    std::string text = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 1000; ++i) text += "X-Header-" + std::to_string(i) + ": value\r\n";
    return text;
  }();
  for (int i = 0; i < 2000 && flood.Send(chunk); ++i) sent += chunk.size();
  EXPECT_LT(sent, 2000 * chunk.size());
  EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), server.Bearer()).status, 200);
}

// The head of a POST to the API with `headers`, without its body.
std::string PostHead(const std::string& headers, const std::string& version = "HTTP/1.1") {
  return "POST /webapi/entry.cgi " + version +
         "\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + headers + "\r\n";
}

std::string Hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Each request is followed, on its connection, by one that writes to the
// server's log: were the first framed by one of two readings of its head,
// the rest of its bytes would run as that request.
TEST(FrontEndTest, RefusesAHeadThatFramesItsBodyTwoWaysAndClosesBeforeTheRestRuns) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string bearer = "Authorization: Bearer " + server.token() + "\r\n";
  auto logging = [&bearer](const std::string& text) {
    return "GET /webapi/entry.cgi?api=Test.Echo&version=1&method=log&text=" + text + " HTTP/1.1\r\nHost: x\r\n" +
           bearer + "\r\n";
  };
  const std::string body = "api=Test.Echo&version=1&method=echo&a=1";
  const std::string smuggled = logging("smuggled+ran");
  const std::string length = std::to_string(body.size());
  const std::string longer = std::to_string(body.size() + smuggled.size());
  const std::string chunked = Hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;  // the smuggled request follows it
  } cases[] = {
      {"two Content-Length values",
       PostHead(bearer + "Content-Length: " + length + "\r\nContent-Length: " + longer + "\r\n") + body},
      {"Content-Length 0 and another",
       PostHead(bearer + "Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n")},
      {"two values in one Content-Length",
       PostHead(bearer + "Content-Length: " + length + ", " + longer + "\r\n") + body},
      {"Content-Length with Transfer-Encoding",
       PostHead(bearer + "Content-Length: " + longer + "\r\nTransfer-Encoding: chunked\r\n") + chunked},
      {"Transfer-Encoding with another coding", PostHead(bearer + "Transfer-Encoding: gzip, chunked\r\n") + chunked},
      {"Transfer-Encoding in two headers",
       PostHead(bearer + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n") + chunked},
      {"chunked twice", PostHead(bearer + "Transfer-Encoding: chunked, chunked\r\n") + chunked},
      {"chunked with a space after it", PostHead(bearer + "Transfer-Encoding: chunked \r\n") + chunked},
      {"a space before the colon of Content-Length",
       PostHead(bearer + "Content-Length : " + std::to_string(smuggled.size()) + "\r\n")},
      {"a space before the colon of Transfer-Encoding",
       PostHead(bearer + "Content-Length: 0\r\nTransfer-Encoding : chunked\r\n")},
      {"Transfer-Encoding in HTTP/1.0",
       PostHead(bearer + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.0") + chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange(server.port(), c.request + smuggled, std::chrono::seconds(3));
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 400")) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  }
  // Framed one way, the next request on the connection is served.
  for (const std::string& request :
       {PostHead(bearer + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n") + body,
        PostHead(bearer + "Transfer-Encoding: Chunked\r\n") + chunked}) {
    std::string answer = Exchange(
        server.port(), request + logging("pipelined+ran") + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"({"success":true,"data":{"a":1}})"), std::string::npos) << answer;
  }
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.err().find("smuggled ran"), std::string::npos) << server.err();
  EXPECT_NE(server.err().find("pipelined ran"), std::string::npos) << server.err();
}

// What needs no body is answered on the head while the body is still due;
// the body is then never read, not even as the next request.
TEST(FrontEndTest, AnswersOnTheHeadWhatNeedsNoBodyAndNeverReadsThatBody) {
  Server server({"--receive-timeout", "60"});
  ASSERT_TRUE(server.running());
  const std::string cookie = LogIn(server);
  const std::string smuggled =
      "GET /webapi/entry.cgi?api=Test.Echo&version=1&method=log&text=body+ran HTTP/1.1\r\n"
      "Host: x\r\nAuthorization: Bearer " +
      server.token() + "\r\n\r\n";
  const std::string announced = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* answer;
  } cases[] = {
      {"no credential", PostHead(announced), "HTTP/1.1 401"},
      {"a wrong token", PostHead("Authorization: Bearer wrong\r\n" + announced), "HTTP/1.1 401"},
      {"the cookie from another origin",
       PostHead("Cookie: " + cookie + "\r\nOrigin: http://evil.example\r\n" + announced), "HTTP/1.1 403"},
      {"no credential, chunked", PostHead("Transfer-Encoding: chunked\r\n"), "HTTP/1.1 401"},
      {"another method on the API", "PUT /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\n" + announced + "\r\n",
       "HTTP/1.1 405"},
      {"a POST to the page", "POST / HTTP/1.1\r\nHost: x\r\n" + announced + "\r\n", "HTTP/1.1 405"},
      {"a path that is not served", "POST /nothing HTTP/1.1\r\nHost: x\r\n" + announced + "\r\n", "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.Send(c.head));
    std::string answer = connection.ReadAnswer(std::chrono::seconds(5));
    EXPECT_TRUE(StartsWith(answer, c.answer)) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    connection.Send(smuggled);
    EXPECT_EQ(connection.ReadUntilClosed(std::chrono::seconds(5)), "");
  }
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.err().find("body ran"), std::string::npos) << server.err();
}

// An answer leaves its connection open for the next request, whoever
// answered it (a route, or the front end on the head alone), unless the
// connection can carry no sound next request: a body left unread, a head
// that frames its body two ways, a body beyond the limit, or a client that
// asked to close.
TEST(FrontEndTest, KeepsTheConnectionAfterEachAnswerUnlessItCannotCarryTheNext) {
  Server server({"--receive-timeout", "60"});
  ASSERT_TRUE(server.running());
  const std::string cookie = LogIn(server);
  const std::string bearer = "Authorization: Bearer " + server.token() + "\r\n";
  const auto get = [](const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
  };
  const std::string next = get("/metrics", bearer);
  const std::string body = "api=Test.Echo&version=1&method=echo";
  const std::string announced = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
    bool kept;  // the same connection answers `next`
  } cases[] = {
      {"the page", get("/"), "HTTP/1.1 200", true},
      {"a file of the page", get("/app.js"), "HTTP/1.1 200", true},
      {"the metrics with the token", next, "HTTP/1.1 200", true},
      {"the metrics without a credential", get("/metrics"), "HTTP/1.1 401", true},
      {"the metrics with a wrong token", get("/metrics", "Authorization: Bearer wrong\r\n"), "HTTP/1.1 401", true},
      {"the session cookie from another origin", get("/metrics", "Cookie: " + cookie + "\r\nOrigin: http://evil.example\r\n"),
       "HTTP/1.1 403", true},
      {"a path that is not served", get("/nothing"), "HTTP/1.1 404", true},
      {"another method, no body", "PUT /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405", true},
      {"the API", get("/webapi/entry.cgi?" + body, bearer), "HTTP/1.1 200", true},
      {"the API, its body read", PostHead(bearer + announced) + body, "HTTP/1.1 200", true},
      {"a wrong token, its body unread", PostHead("Authorization: Bearer wrong\r\n" + announced) + body,
       "HTTP/1.1 401", false},
      {"another method, its body unread", "POST / HTTP/1.1\r\nHost: x\r\n" + announced + "\r\n" + body, "HTTP/1.1 405",
       false},
      {"a body framed two ways",
       PostHead(bearer + announced + "Transfer-Encoding: chunked\r\n") + Hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n",
       "HTTP/1.1 400", false},
      {"a body announced beyond the limit", PostHead(bearer + "Content-Length: 100000\r\n"), "HTTP/1.1 413", false},
      {"the client asks to close", get("/", "Connection: close\r\n"), "HTTP/1.1 200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.Send(c.request));
    const std::string answer = connection.ReadAnswer(std::chrono::seconds(5));
    EXPECT_TRUE(StartsWith(answer, c.answer)) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("Connection: close\r\n") == std::string::npos, c.kept) << answer.substr(0, 300);
    connection.Send(next);
    const std::string second = c.kept ? connection.ReadAnswer(std::chrono::seconds(5))
                                      : connection.ReadUntilClosed(std::chrono::seconds(5));
    EXPECT_EQ(StartsWith(second, "HTTP/1.1 200"), c.kept) << second.substr(0, 300);
  }
}

// A head that asks to continue is told so once its body has room: the
// test sees each admission.
TEST(FrontEndTest, BoundsTheBodiesOfAllRequestsInFlightTogether) {
  Server server({"--receive-timeout", "60"});
  ASSERT_TRUE(server.running());
  constexpr size_t kBody = 64 * 1024;
  constexpr size_t kBudget = 8 * 1024 * 1024;
  const std::string head = PostHead("Authorization: Bearer " + server.token() + "\r\nExpect: 100-continue\r\n" +
                                    "Content-Length: " + std::to_string(kBody) + "\r\n");
  std::string body = "api=Test.Echo&version=1&method=echo&pad=";
  body += std::string(kBody - body.size(), 'a');
  int opened = 0;
  // A connection from its own address (the per-client limit is 64), its
  // head sent; what the server answered first.
  auto open = [&](std::unique_ptr<RawConnection>* connection, const std::string& request) {
    ++opened;
    *connection = std::make_unique<RawConnection>(server.port(), "127.0.2." + std::to_string(opened % 200 + 1));
    EXPECT_TRUE((*connection)->Send(request));
    return (*connection)->ReadAnswer(std::chrono::seconds(5));
  };
  std::vector<std::unique_ptr<RawConnection>> held(kBudget / kBody);
  for (auto& connection : held) {
    std::string answer = open(&connection, head + body.substr(0, 1000));
    ASSERT_TRUE(StartsWith(answer, "HTTP/1.1 100")) << answer;
  }
  struct Case {
    const char* name;
    std::string request;
  } refused[] = {
      {"a body announced by Content-Length", head},
      {"a chunked body", PostHead("Authorization: Bearer " + server.token() + "\r\nTransfer-Encoding: chunked\r\n")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawConnection> over;
    EXPECT_TRUE(StartsWith(open(&over, c.request), "HTTP/1.1 503"));
    EXPECT_EQ(over->ReadUntilClosed(std::chrono::seconds(5)), "");
  }
  // A request without a body needs none of it.
  EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), server.Bearer()).status, 200);

  // A body that ends with its request, or with its connection, makes room.
  ASSERT_TRUE(held[0]->Send(body.substr(1000)));
  EXPECT_TRUE(StartsWith(held[0]->ReadAnswer(std::chrono::seconds(10)), "HTTP/1.1 200"));
  held[1].reset();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<RawConnection> next;
    std::string answer;
    // The server notices the closed connection on its own time.
    for (auto give_up = Clock::now() + std::chrono::seconds(5); Clock::now() < give_up;) {
      answer = open(&next, head);
      if (!StartsWith(answer, "HTTP/1.1 503")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 100")) << answer;
    held.push_back(std::move(next));
  }
  std::unique_ptr<RawConnection> over;
  EXPECT_TRUE(StartsWith(open(&over, head), "HTTP/1.1 503"));
}

// The login form needs no credential: its bodies have a memory of their own
// and a share per address, so stalled ones can neither take the API's room
// nor crowd out other addresses until that memory is full; beyond either a
// login is refused on its head.
TEST(FrontEndTest, StalledLoginBodiesTakeOnlyTheirOwnMemoryAndTheirAddressShare) {
  Server server({"--receive-timeout", "60"});
  ASSERT_TRUE(server.running());
  constexpr size_t kBody = 4096, kMemory = 1024 * 1024, kShare = 4;
  const std::string head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nOrigin: " + server.origin() +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  auto login = [&](const std::string& source) {
    held.push_back(std::make_unique<RawConnection>(server.port(), source));
    EXPECT_TRUE(held.back()->Send(head));
    return held.back()->ReadAnswer(std::chrono::seconds(5));
  };
  for (size_t group = 1; group <= kMemory / kBody / kShare; ++group) {
    SCOPED_TRACE(group);
    const std::string source = "127.0.4." + std::to_string(group);
    for (size_t i = 0; i < kShare; ++i) ASSERT_TRUE(StartsWith(login(source), "HTTP/1.1 100"));
    if (group == 1) EXPECT_TRUE(StartsWith(login(source), "HTTP/1.1 503")) << "beyond the address's share";
  }
  EXPECT_TRUE(StartsWith(login("127.0.5.1"), "HTTP/1.1 503")) << "beyond the login bodies' memory";
  // The API's room is whole: a token request with a body of the largest size.
  httplib::Params fields = Fields("Test.Echo", "echo", {{"pad", std::string(60 * 1024, 'a')}});
  EXPECT_EQ(Post(server, fields, server.Bearer()).status, 200);
}

TEST(FrontEndTest, CutsRequestsNotReceivedInTimeAndServesOthersMeanwhile) {
  Server server({"--receive-timeout", "2"});
  ASSERT_TRUE(server.running());
  RawConnection idle(server.port());
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.Send("GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\n"));
  // One byte of a header every 100 ms: activity alone does not keep it alive.
  std::thread dribble([&slow] {
    for (int i = 0; i < 60 && slow.Send("X"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), server.Bearer()).status, 200);
  }
  EXPECT_TRUE(StartsWith(slow.ReadUntilClosed(std::chrono::seconds(10)), "HTTP/1.1 408"));
  EXPECT_TRUE(StartsWith(idle.ReadUntilClosed(std::chrono::seconds(10)), "HTTP/1.1 408"));
  dribble.join();

  // The deadline counts from the end of the previous request: a kept-alive
  // connection that asks often is never cut, one that falls silent is.
  RawConnection kept(server.port());
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kept.Send(ApiRequest(server, kEcho)));
    EXPECT_TRUE(StartsWith(kept.ReadAnswer(std::chrono::seconds(5)), "HTTP/1.1 200"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(StartsWith(kept.ReadUntilClosed(std::chrono::seconds(10)), "HTTP/1.1 408"));

  // Only the request cut in its head is warned of: connections that waited
  // for a request that never came (an idle tab) are routine.
  ASSERT_EQ(server.Stop(), 0);
  size_t warned = 0;
  std::istringstream lines(server.err());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" cut at the receive deadline (408)");
    if (at == std::string::npos) continue;
    SCOPED_TRACE(line);
    warned += std::stoul(line.substr(line.rfind(' ', at - 1) + 1));
  }
  EXPECT_EQ(warned, 1u) << server.err();
}

// A request cut short, in its head or its body, by the client or by the
// receive deadline, is let go once: the server serves on and stops clean
// (the sanitizer build sees any request left behind or freed twice).
TEST(FrontEndTest, LetsGoOfRequestsThatEndUnfinished) {
  Server server({"--receive-timeout", "1"});
  ASSERT_TRUE(server.running());
  const std::string answered = ApiRequest(server, kEcho);
  struct Case {
    const char* name;
    std::string sent;
    bool cut;  // the server ends it at the receive deadline; otherwise the client leaves
  } cases[] = {
      {"a request line", "GET /webapi/entry.cgi HTTP/1.1\r\n", false},
      {"a head without its end", "GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Len", false},
      {"a head cut at the deadline", "GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\n", true},
      {"a second request after an answer", answered + "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"a second request cut at the deadline", answered + "GET / HTTP/1.1\r\n", true},
      {"a body without its end",
       PostHead("Authorization: Bearer " + server.token() + "\r\nContent-Length: 1000\r\n") + "api=Test.Echo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.Send(c.sent));
    if (c.cut) {
      EXPECT_NE(connection.ReadUntilClosed(std::chrono::seconds(5)).find("HTTP/1.1 408"), std::string::npos);
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), server.Bearer()).status, 200);
  ASSERT_EQ(server.Stop(), 0);
}

TEST(FrontEndTest, AnswersConnectionsBeyondTheLimits503) {
  Server server({"--max-connections-per-client", "2", "--max-connections", "4"});
  ASSERT_TRUE(server.running());
  // Each connection is held once it has been answered.
  auto open = [&server](const std::string& source) {
    auto connection = std::make_unique<RawConnection>(server.port(), source);
    EXPECT_TRUE(connection->Send(ApiRequest(server, kEcho)));
    return connection;
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(source);
    held.push_back(open(source));
    EXPECT_TRUE(StartsWith(held.back()->ReadAnswer(std::chrono::seconds(5)), "HTTP/1.1 200"));
  }
  struct Case {
    const char* name;
    const char* source;
  } cases[] = {{"a third from one client", "127.0.0.2"}, {"a fifth overall", "127.0.0.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = open(c.source);
    EXPECT_TRUE(StartsWith(refused->ReadUntilClosed(std::chrono::seconds(5)), "HTTP/1.1 503"));
  }
  // A connection that ends makes room again.
  held.erase(held.begin());
  bool served = false;
  for (auto give_up = Clock::now() + std::chrono::seconds(5); !served && Clock::now() < give_up;) {
    served = StartsWith(open("127.0.0.2")->ReadAnswer(std::chrono::seconds(5)), "HTTP/1.1 200");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// A delete of c1, its fields in a form body.
std::string DeleteRequest(const Server& server) {
  const std::string body = "api=VORN.QEL.Server.Pair&version=1&method=delete&id=c1&id_type=";
  return PostHead("Authorization: Bearer " + server.token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n") +
         body;
}


// The access lines of `method` requests from `source`, in order.
std::vector<std::string> AccessLines(const std::string& log, const std::string& source, const std::string& method) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("access: " + source + " " + method + " ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Whatever limit refuses a request, the refusal is all that happens: the
// registry is as it was, the access log and the audit journal say what the
// client was told, and once the load ends the same address is served.
TEST(FrontEndTest, ARequestRefusedAtALimitNeverRuns) {
  const std::string dir = vorn::test::MakeTempDir();
  const std::string hook = dir + "/load-hook";
  const std::string gate = dir + "/gate";
  vorn::test::WriteFile(hook, "");
  setenv("VORN_TEST_LOAD_HOOK", hook.c_str(), 1);
  using Held = std::vector<std::unique_ptr<RawConnection>>;
  auto hold = [](const Server& server, Held* held, const std::string& source, const std::string& sent) {
    held->push_back(std::make_unique<RawConnection>(server.port(), source));
    EXPECT_TRUE(held->back()->Send(sent));
  };
  // A connection kept alive after an answer: the server holds it.
  auto hold_answered = [&hold](const Server& server, Held* held, const std::string& source) {
    hold(server, held, source, ApiRequest(server, kEcho));
    EXPECT_TRUE(StartsWith(held->back()->ReadAnswer(std::chrono::seconds(5)), "HTTP/1.1 200"));
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* source;  // of the refused deletes
    const char* said;    // in their access lines after the target
    const char* counted;  // the metric that counts them
    std::function<void(const Server&, Held*)> load;
  } cases[] = {
      {"connections from one address", {"--max-connections-per-client", "2"}, "127.0.0.2", " http=503 ms=",
       R"(vorn_webapi_refused_connections_total{reason="client_limit"})",
       [&](const Server& server, Held* held) {
         for (int i = 0; i < 2; ++i) hold_answered(server, held, "127.0.0.2");
       }},
      {"connections in all", {"--max-connections", "2"}, "127.0.0.5", " http=503 ms=",
       R"(vorn_webapi_refused_connections_total{reason="connection_limit"})",
       [&](const Server& server, Held* held) {
         for (const char* source : {"127.0.0.3", "127.0.0.4"}) hold_answered(server, held, source);
       }},
      {"bodies in flight", {}, "127.0.3.1", " http=503 ms=",
       R"(vorn_webapi_refused_requests_total{reason="body_memory"})",
       [&](const Server& server, Held* held) {
         // 128 bodies of 64 KiB take all of the 8 MiB for bodies.
         const std::string head = PostHead("Authorization: Bearer " + server.token() +
                                           "\r\nExpect: 100-continue\r\nContent-Length: 65536\r\n");
         for (int i = 0; i < 128; ++i) {
           hold(server, held, "127.0.2." + std::to_string(i % 100 + 1), head);
           EXPECT_TRUE(StartsWith(held->back()->ReadAnswer(std::chrono::seconds(5)), "HTTP/1.1 100"));
         }
       }},
      {"a pool without a free worker", {"--change-timeout", "2"}, "127.0.0.7",
       " http=503 api=VORN.QEL.Server.Pair method=delete code=100 ms=",
       R"(vorn_webapi_refused_requests_total{reason="no_worker"})",
       [&](const Server& server, Held* held) {
         // Its one worker hangs until it is killed (a call that may change
         // state runs on past --timeout up to --change-timeout), and its
         // replacement cannot start until the gate opens.
         vorn::test::WriteFile(hook, "gate " + gate + "\n");
         hold(server, held, "127.0.0.6", ApiRequest(server, "api=Test.Crash&version=1&method=hang"));
         EXPECT_TRUE(WaitForBusyWorkers(server, 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::test::WriteFile(hook, "");
    unlink(gate.c_str());
    vorn::test::WriteFile(vorn::test::RegistryPath(), kDocsPaired);
    const std::string audit = vorn::test::MakeTempDir() + "/audit.log";
    std::vector<std::string> options = {"--workers", "1", "--timeout", "2", "--receive-timeout", "60",
                                        "--audit-log", audit};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Server server(options);
    ASSERT_TRUE(server.running());
    Held held;
    c.load(server, &held);

    // Sent together, so that each finds the load in place.
    constexpr int kRefused = 3;
    Held refused;
    for (int i = 0; i < kRefused; ++i) hold(server, &refused, c.source, DeleteRequest(server));
    for (auto& connection : refused) {
      EXPECT_TRUE(StartsWith(connection->ReadAnswer(std::chrono::seconds(10)), "HTTP/1.1 503"));
    }
    refused.clear();
    EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kDocsPaired);

    // The load ends: the address is served again, and a delete from it runs.
    held.clear();
    vorn::test::WriteFile(gate, "");
    int status = 0;
    for (auto give_up = Clock::now() + std::chrono::seconds(5); status != 200 && Clock::now() < give_up;) {
      EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kDocsPaired);
      RawConnection connection(server.port(), c.source);
      connection.Send(DeleteRequest(server));
      status = StartsWith(connection.ReadAnswer(std::chrono::seconds(5)), "HTTP/1.1 200") ? 200 : 0;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kDocsReleased);
    const std::string metrics = Take(server.Client().Get("/metrics", server.Bearer())).text;
    const size_t sample = metrics.find(std::string(c.counted) + " ");
    ASSERT_NE(sample, std::string::npos) << metrics;
    EXPECT_GE(std::atoi(metrics.c_str() + sample + std::strlen(c.counted) + 1), kRefused);
    ASSERT_EQ(server.Stop(), 0);

    // Every line before the delete that ran says what its client was told.
    const std::vector<std::string> lines = AccessLines(server.err(), c.source, "POST");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" http=200 api=VORN.QEL.Server.Pair method=delete code=0 "), std::string::npos)
        << lines.back();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      EXPECT_NE(lines[i].find(" POST /webapi/entry.cgi" + std::string(c.said)), std::string::npos);
    }
    // Only the pool takes its refusals as far as the audit (503, code 100).
    std::istringstream journal(vorn::test::ReadFile(audit));
    bool ran = false;
    for (std::string line; std::getline(journal, line);) {
      SCOPED_TRACE(line);
      const Json::Value entry = vorn::test::ParseJson(line);
      // A call's started line tells nothing of its answer; its ended line does.
      if (entry["method"] != "delete" || entry["phase"] == "started") continue;
      ran = ran || entry["http"] == 200;
      if (!ran) {
        EXPECT_EQ(entry["http"], 503);
        EXPECT_EQ(entry["code"], 100);
      }
    }
    EXPECT_TRUE(ran);
  }
  unsetenv("VORN_TEST_LOAD_HOOK");
}

// Connections refused over a limit leave it with their answer: an address
// whose load ends is served at once, not when the work it waited for is
// done.
TEST(FrontEndTest, ConnectionsRefusedOverTheLimitStopCountingOnceAnswered) {
  Server server({"--max-connections-per-client", "2", "--workers", "1", "--timeout", "30", "--receive-timeout", "60"});
  ASSERT_TRUE(server.running());
  auto idle = std::make_unique<RawConnection>(server.port(), "127.0.0.2");
  RawConnection busy(server.port(), "127.0.0.2");
  ASSERT_TRUE(busy.Send(ApiRequest(server, "api=Test.Crash&version=1&method=sleep&ms=6000")));
  ASSERT_TRUE(WaitForBusyWorkers(server, 1));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    RawConnection refused(server.port(), "127.0.0.2");
    ASSERT_TRUE(refused.Send(ApiRequest(server, "api=Test.Echo&version=1&method=log&text=refused+ran")));
    EXPECT_TRUE(StartsWith(refused.ReadUntilClosed(std::chrono::seconds(5)), "HTTP/1.1 503"));
  }
  idle.reset();
  std::string page;
  for (auto give_up = Clock::now() + std::chrono::seconds(2); Clock::now() < give_up;) {
    page = Exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(2),
                    "127.0.0.2");
    if (StartsWith(page, "HTTP/1.1 200")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(StartsWith(page, "HTTP/1.1 200")) << page.substr(0, 100);
  // ... while the worker is still busy.
  EXPECT_EQ(busy.ReadAnswer(std::chrono::milliseconds(0)), "");
  EXPECT_TRUE(StartsWith(busy.ReadAnswer(std::chrono::seconds(10)), "HTTP/1.1 200"));
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.err().find("refused ran"), std::string::npos) << server.err();
}

TEST(FrontEndTest, OtherMethodsOnTheApiAreRefusedWithoutRunningAnything) {
  Server server;
  ASSERT_TRUE(server.running());
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    std::string answer = Exchange(
        server.port(), std::string(method) + " /webapi/entry.cgi?api=Test.Echo&version=1&method=log&text=reached+the+module"
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                           server.token() + "\r\n\r\n");
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 405")) << answer;
    EXPECT_NE(answer.find("Allow: GET, POST"), std::string::npos) << answer;
  }
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.err().find("reached the module"), std::string::npos) << server.err();
}

TEST(FrontEndTest, RefusesACredentialGivenTwice) {
  Server server;
  ASSERT_TRUE(server.running());
  const std::string t = server.token();
  for (const std::string& query : {"token=" + t + "&token=" + t, "token=" + t + "&token=wrong",
                                   "token=wrong&token=" + t, "token=" + t + "&token", std::string("token=%zz")}) {
    SCOPED_TRACE(query);
    Answer a = Take(server.Client().Get("/?" + query));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.headers.count("Set-Cookie"), 0u);
  }
  Answer login = Take(server.Client().Get("/?token=" + t));
  ASSERT_EQ(login.status, 303);
  const std::string set = login.headers.find("Set-Cookie")->second;
  const std::string cookie = set.substr(0, set.find(';'));
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;  // plain HTTP

  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"the session cookie", {{"Cookie", cookie}, {"Origin", server.origin()}}, 200},
      {"the session cookie twice in one header", {{"Cookie", cookie + "; " + cookie}, {"Origin", server.origin()}}, 401},
      {"the session cookie in two headers", {{"Cookie", cookie}, {"Cookie", cookie}, {"Origin", server.origin()}}, 401},
      {"the token in two Authorization headers",
       {{"Authorization", "Bearer " + t}, {"Authorization", "Bearer " + t}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get(server, Fields("Test.Echo", "echo"), c.headers).status, c.status);
  }
}

TEST(FrontEndTest, ServesHttpsWithASecureSessionCookie) {
  const TlsFiles tls = MakeSelfSignedCertificate(vorn::test::MakeTempDir());
  Server server({"--tls-cert", tls.cert, "--tls-key", tls.key});
  ASSERT_TRUE(server.running()) << server.err();
  EXPECT_NE(server.out().find("log in at https://127.0.0.1:"), std::string::npos) << server.out();
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  std::string login = RunCommand("curl -sk -D - -o /dev/null '" + base + "/?token=" + server.token() + "'");
  EXPECT_TRUE(StartsWith(login, "HTTP/1.1 303")) << login;
  EXPECT_NE(login.find("HttpOnly; SameSite=Strict; Secure"), std::string::npos) << login;
  EXPECT_NE(login.find("Strict-Transport-Security: "), std::string::npos) << login;
  std::string answer = RunCommand("curl -sk -H 'Authorization: Bearer " + server.token() + "' '" + base +
                           "/webapi/entry.cgi?api=Test.Echo&version=1&method=echo&a=1'");
  EXPECT_EQ(Envelope(answer), Envelope(R"({"success":true,"data":{"a":1}})")) << answer;
  // A cookie request from a page of this server is one from https://HOST.
  std::string cookie = login.substr(login.find("vorn_webapi_session="));
  cookie = cookie.substr(0, cookie.find(';'));
  std::string same_origin = RunCommand("curl -sk -o /dev/null -w '%{http_code}' -H 'Cookie: " + cookie + "' -H 'Origin: " +
                                base + "' '" + base + "/webapi/entry.cgi?api=Test.Echo&version=1&method=echo'");
  EXPECT_EQ(same_origin, "200");
  // Plain HTTP on the same port gets no answer.
  EXPECT_FALSE(StartsWith(Exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(3)),
                          "HTTP/1.1"));
}

TEST(FrontEndTest, SaysWhyItCannotListen) {
  Server first;
  ASSERT_TRUE(first.running());
  Server second({"--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_FALSE(second.running());
  // Not a usage error: a service manager may try again.
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_NE(second.err().find("cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                              ": Address already in use"),
            std::string::npos)
      << second.err();
}

}  // namespace
