// The front end on its own, as another command would use it: its own route
// table, no API, no workers, no page. The routes' handlers answer on the
// spot or from a thread of their own; the table decides the rest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "front_end/http_server.h"
#include "front_end/listen_socket.h"
#include "front_end/route.h"

namespace vorn::serve {
namespace {

constexpr char kToken[] = "the-token";

// A connection to 127.0.0.1:`port`, whose reads give up after 5 s; none
// when it cannot be made.
vorn::UniqueFd Connect(int port) {
  vorn::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  timeval limit{5, 0};
  if (fd) setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// What comes on `fd` until `done` holds of it or the peer closes.
template <typename Done>
std::string ReadOn(int fd, Done done) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; !done(got) && (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  return got;
}

// One answer on `fd`: its head and its Content-Length body.
std::string ReadAnswer(int fd) {
  return ReadOn(fd, [](const std::string& got) {
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const size_t length = got.find("Content-Length: ");
    const size_t body = length < head ? std::strtoul(got.c_str() + length + 16, nullptr, 10) : 0;
    return got.size() >= head + 4 + body;
  });
}

// A front end serving `routes` on a loopback port of its own.
class OwnRoutes : public testing::Test {
 protected:
  void Serve(std::vector<Route> routes) {
    vorn::UniqueFd listener;
    std::string error;
    ASSERT_TRUE(Listen("127.0.0.1", 0, &listener, &port_, &error)) << error;
    FrontendConfig config;
    config.token = kToken;
    RouteTable table{std::move(routes), {{"X-Console", "yes"}}};
    server_ = std::make_unique<HttpFrontend>(std::move(table), config, FrontendLimits());
    ASSERT_TRUE(server_->Start(std::move(listener), TlsMaterial{}, &error)) << error;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    for (std::thread& t : threads_) t.join();
  }

  int port_ = 0;
  std::unique_ptr<HttpFrontend> server_;
  std::vector<std::thread> threads_;  // of the handler that answers later
};

TEST_F(OwnRoutes, TheTableDecidesWhatTheHandlersDoNotSee) {
  int seen = 0;
  Route hello{"/hello", "hello", "GET", Credential::kAny, BodyUse::kNone, nullptr, Answering([&seen](Exchange* ex) {
                ++seen;
                ex->response.Set(200, "text/plain", "hello " + std::string(AccessName(ex->access)) + "\n");
              })};
  Route later{"/later", "later", "GET", Credential::kNone, BodyUse::kNone, nullptr, [this](Exchange* ex) -> Later {
                return [this, ex] {
                  threads_.emplace_back([ex] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ex->response.Set(202, "text/plain", "later\n");
                    ex->Finish();
                  });
                };
              }};
  Serve({hello, later});
  const struct {
    const char* what;
    std::string path;
    bool with_token;
    int status;
    std::string body;
  } rows[] = {
      {"its own route, with its credential", "/hello", true, 200, "hello token\n"},
      {"its own route, without", "/hello", false, 401, ""},
      {"answered from another thread", "/later", false, 202, "later\n"},
      {"no route", "/webapi/entry.cgi", true, 404, "HTTP 404\n"},
      {"no page either", "/", true, 404, "HTTP 404\n"},
  };
  // Each answered in turn on one connection, which every answer keeps.
  const vorn::UniqueFd fd = Connect(port_);
  ASSERT_TRUE(fd);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string request = "GET " + r.path + " HTTP/1.1\r\nHost: x\r\n" +
                                (r.with_token ? std::string("Authorization: Bearer ") + kToken + "\r\n" : "") + "\r\n";
    ASSERT_EQ(write(fd.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string got = ReadAnswer(fd.get());
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(r.status) + " ", 0), 0u) << got;
    if (!r.body.empty()) {
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), r.body);
    }
    EXPECT_NE(got.find("\r\nX-Console: yes\r\n"), std::string::npos) << got;  // on every answer
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  }
  EXPECT_EQ(seen, 1);  // the refused one never reached it

  httplib::Client client("127.0.0.1", port_);
  httplib::Result posted = client.Post("/hello", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->get_header_value("Allow"), "GET");
  EXPECT_EQ(seen, 1);
}

TEST_F(OwnRoutes, ATableThatNamesAPathTwiceOrHasNoHandlerIsRefused) {
  const Route good{"/a", "a", "GET", Credential::kNone, BodyUse::kNone, nullptr,
                   Answering([](Exchange* ex) { ex->response.Set(200, "text/plain", "a\n"); })};
  Route twice = good;
  twice.name = "b";
  Route without = good;
  without.path = "/b";
  without.handler = nullptr;
  const struct {
    const char* what;
    std::vector<Route> routes;
    std::string error;
  } rows[] = {
      {"a path twice", {good, twice}, "the route table has two routes for /a"},
      {"no handler", {good, without}, "the route table has a route without a handler for /b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    vorn::UniqueFd listener;
    std::string error;
    int port = 0;
    ASSERT_TRUE(Listen("127.0.0.1", 0, &listener, &port, &error)) << error;
    HttpFrontend server(RouteTable{r.routes, {}}, FrontendConfig(), FrontendLimits());
    EXPECT_FALSE(server.Start(std::move(listener), TlsMaterial{}, &error));
    EXPECT_EQ(error, r.error);
  }
}

// A server that stops (a restart, say) answers the requests already on
// their way: the first request of a connection it took just before it
// stopped listening is read and answered, though it comes after the stop
// began; only then does the server go.
TEST_F(OwnRoutes, AStopAnswersTheFirstRequestOfAConnectionTakenJustBefore) {
  Serve({Route{"/a", "a", "GET", Credential::kNone, BodyUse::kNone, nullptr,
               Answering([](Exchange* ex) { ex->response.Set(200, "text/plain", "a\n"); })}});
  const vorn::UniqueFd fd = Connect(port_);
  ASSERT_TRUE(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // taken in by the server
  std::thread stop([this] { server_->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string answer = ReadOn(fd.get(), [](const std::string&) { return false; });
  stop.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\na\n"), std::string::npos) << answer;
}

}  // namespace
}  // namespace vorn::serve
