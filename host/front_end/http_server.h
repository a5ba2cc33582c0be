// The HTTP front end of vorn-webapi serve (libmicrohttpd underneath).
//
// Event-driven: a few event threads hold every connection, so a slow or
// idle connection costs a descriptor, not a thread. What it serves is the
// route table its command gives it (route.h); a request's life is in
// phases, each step decided by request_life.h. A route's handler may take a
// request over and answer it from another thread (the API runs its calls
// on the workers so); the connection waits suspended meanwhile.
//
// Limits, each enforced before the part it bounds is buffered:
//   - a request head (request line and headers) must fit the connection's
//     memory (kHeadMemory): beyond that 431 (414 for a request line alone);
//     more than max_headers headers: 431
//   - a head that frames its body in more than one way (two Content-Length
//     values, Content-Length with Transfer-Encoding, a coding other than
//     chunked): 400, then closed
//   - everything that can be decided on the head is, before any of the body
//     is read (PlanHead): the route, the method, the credential the route
//     needs, and every answer of a route that takes no body; an answer
//     given so to a request with a body closes the connection
//   - a body beyond max_body: 413, judged by Content-Length before any of
//     it is read
//   - the bodies of all requests in flight together within body_memory
//     (a chunked one counts as max_body): beyond it 503, then closed
//   - head and body must arrive within receive_deadline of the connection's
//     start or of the end of its previous request: 408, then closed
//   - connections beyond max_connections overall, or beyond
//     max_connections_per_client from one client address: 503, then closed;
//     from their answer on they count against neither limit, and a request
//     their client sent all the same is dropped unrun
//   - the bodies of the routes' small forms (BodyUse::kForm: the login form,
//     which needs no credential) within login_body_memory together, apart
//     from body_memory, and at most login_bodies_per_client of them in
//     flight from one address group (AddressGroup(): an IPv6 /64 counts as
//     one): beyond either 503 on the head, then closed
//   - wrong credentials (token, session, login URL or form) from one address
//     group beyond free_login_failures: the refusal is held back, longer
//     each time, and so is a right one's answer meanwhile (login_throttle.h)
// Answers go out with TCP_NODELAY, headers and body in one send where the
// library can.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <vorn/unique_fd.h>

#include "front_end/http_message.h"
#include "front_end/route.h"
#include "front_end/serve_files.h"

namespace vorn::serve {

struct FrontendLimits {
  size_t max_body = 64 * 1024;
  size_t body_memory = 8 * 1024 * 1024;  // of the bodies of all requests in flight together
  size_t login_body_memory = 1024 * 1024;  // of the login form's bodies, apart
  size_t login_bodies_per_client = 4;      // login bodies in flight from one address group
  size_t max_headers = 100;
  std::chrono::milliseconds receive_deadline{10000};
  size_t max_connections = 30000;
  size_t max_connections_per_client = 64;
  unsigned event_threads = 4;
  // How long Stop() lets the requests in flight take to be answered.
  std::chrono::milliseconds request_deadline{30000};
  // Wrong credentials of one address answered at once; later ones are held
  // back longer and longer (login_throttle.h).
  int free_login_failures = 3;
};

class HttpFrontend {
 public:
  // Serves `routes`; what their handlers use must outlive the front end,
  // and a handler that took a request over must finish it (Exchange) before
  // Stop() can return.
  HttpFrontend(RouteTable routes, const FrontendConfig& config, const FrontendLimits& limits);
  ~HttpFrontend();  // Stop()
  HttpFrontend(const HttpFrontend&) = delete;
  HttpFrontend& operator=(const HttpFrontend&) = delete;

  // Serves on `listener` (bound and listening). False with *error when the
  // route table names a path twice or has a route without a handler, or the
  // HTTP library cannot start (or has no TLS while `tls` asks for it, or
  // does not accept its priority string, or the certificate cannot be used).
  [[nodiscard]] bool Start(vorn::UniqueFd listener, const TlsMaterial& tls, std::string* error);

  // Requests whose head arrives from now on are judged by `config` (a new
  // token or session secret); requests already begun keep the one they
  // began with. Its `tls` must stay as it was. Safe from any thread.
  void SetConfig(const FrontendConfig& config);

  // Stops listening, lets the requests that are being answered finish
  // (within request_deadline; their answers end their connections), waits
  // until every request a handler took over is finished, then closes every
  // connection; a request that comes meanwhile is answered 503. Idempotent.
  void Stop();

  struct Impl;  // defined and used in http_server.cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::serve
