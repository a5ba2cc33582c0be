#include "front_end/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <vorn/webapi.h>

#include "front_end/body_memory.h"
#include "front_end/login_throttle.h"
#include "front_end/metrics.h"
#include "front_end/request_life.h"
#include "front_end/tls.h"
#include "logs/host_log.h"

namespace vorn::serve {
namespace {

// Memory of one connection: its request head, the parts of its body being
// read and its answer's head all live in it.
constexpr size_t kHeadMemory = 32 * 1024;
// How often the receive deadlines and the refusal counts are looked at.
constexpr std::chrono::milliseconds kWatchTick{100};
// Memory freed by ended connections and bodies stays with the process until
// the heap is trimmed: once at least this much may be free again, it is.
constexpr size_t kTrimAfter = 8 * 1024 * 1024;

constexpr char kTimeoutAnswer[] =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
    "HTTP 408\n";
constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
    "HTTP 503\n";

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Writes a fixed answer straight to a connection that MHD has not answered
// (plain HTTP only) and ends it; MHD sees the end at its next read.
void EndConnection(int fd, const char* answer, bool plain) {
  if (plain) {
    ssize_t ignored = send(fd, answer, std::strlen(answer), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
  }
  shutdown(fd, SHUT_RDWR);
}

// The front end's own plain answer of `status`: "HTTP N\n".
void SetPlain(int status, HttpResponse* response) {
  response->Set(status, "text/plain", "HTTP " + std::to_string(status) + "\n");
}

// Whether `methods` ("GET, POST") lists `method`.
bool ListsMethod(const std::string& methods, const std::string& method) {
  size_t at = 0;
  while (at < methods.size()) {
    size_t end = methods.find(',', at);
    if (end == std::string::npos) end = methods.size();
    size_t from = methods.find_first_not_of(' ', at);
    if (from < end && methods.compare(from, end - from, method) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

struct HttpFrontend::Impl {
  struct Request;
  // One accepted connection. Lives from MHD's "started" to its "closed"
  // notice; MHD closes the descriptor only after the latter.
  struct Connection {
    int fd = -1;
    std::string client;
    std::string group;  // AddressGroup(client)
    Clock::time_point since;  // start of the part now being received
    bool receiving = true;    // a request head or body is due
    // Answered 503 at its start, over a connection limit, and shut down: it
    // counts against no limit, and no request on it is carried out (the
    // client may have sent one before it was turned away).
    bool over_limit = false;
    // The request begun and not yet completed, owned here alone (event
    // thread only). Its completion notice takes it; MHD sends one for every
    // request whose request line it read, even when its head is cut short.
    // Should one still be here, it goes with the connection.
    std::unique_ptr<Request> request;
    std::list<Connection>::iterator self;  // its place in `connections`
    // No request line of a next request yet: a connection kept alive
    // between requests, whose cut at the receive deadline is routine.
    bool idle = true;
    // No request line yet at all: its client has just connected.
    bool fresh = true;
  };

  // A request that a route's handler took over, counted in `active` (by
  // whoever makes it, with run_mu held) until its request ends.
  struct InFlight {
    explicit InFlight(Impl* impl) : impl(impl) {}
    ~InFlight() {
      std::lock_guard<std::mutex> lock(impl->run_mu);
      if (--impl->active == 0) impl->idle_cv.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    Impl* const impl;
  };

  // One request, from its request line to its completion notice. Where it
  // stands is its phase alone (request_life.h).
  struct Request final : Exchange {
    void Finish() override { owner->Finished(this); }

    Impl* owner = nullptr;
    MHD_Connection* connection = nullptr;
    Connection* conn = nullptr;  // the one that owns it
    std::string group;           // its client's address group (it may outlive `conn`)
    std::string target;          // as sent
    Phase phase = Phase::kStarted;
    const Route* route = nullptr;  // once its head was looked at; null for none
    bool body_announced = false;   // by its head
    bool head_refused = false;     // its head itself is unusable (ReadHead): nothing after it is read
    size_t body_size = 0;          // to reserve: its Content-Length, max_body when chunked
    BodyMemory::Lease body_memory;  // what its body may take, until it ends
    bool close_after = false;  // the answer ends the connection
    bool judged = false;       // Judge() has seen its credential
    Clock::time_point hold_until;  // its answer goes out no earlier
    std::optional<InFlight> in_flight;  // once a handler took it over, until it ends
  };

  Impl(RouteTable routes, const FrontendConfig& config, const FrontendLimits& limits)
      : routes(std::move(routes)), config(std::make_shared<const FrontendConfig>(config)), metrics(config.metrics),
        limits(limits),
        bodies(limits.body_memory, limits.login_body_memory, limits.login_bodies_per_client),
        throttle(limits.free_login_failures) {}

  const RouteTable routes;
  std::shared_ptr<const FrontendConfig> config;  // only through std::atomic_load and std::atomic_store
  Metrics* const metrics;                        // the config's, which a reload keeps; null: none
  const FrontendLimits limits;
  MHD_Daemon* daemon = nullptr;
  bool plain = true;
  // Stop() began: every answer ends its connection, so that no client sends
  // another request on one that is about to close.
  std::atomic<bool> draining{false};

  // The memory of the bodies in flight (its peak: since the heap was last
  // trimmed). Before `connections`, whose requests hold leases of it.
  BodyMemory bodies;

  // Connections, for the limits and the receive deadline.
  std::mutex conn_mu;
  std::list<Connection> connections;                  // guarded by conn_mu
  uint64_t connections_started = 0;                   // guarded by conn_mu
  size_t admitted = 0;  // of `connections`, those not over_limit; guarded by conn_mu
  std::unordered_map<std::string, size_t> per_client;  // admitted ones; guarded by conn_mu
  size_t refused = 0;                                  // guarded by conn_mu
  size_t timed_out = 0;  // cut at the receive deadline inside a request; guarded by conn_mu
  size_t connections_peak = 0;  // since the heap was last trimmed; guarded by conn_mu


  // The requests that handlers took over: Stop() waits for them, and lets
  // no handler take one once it stopped.
  std::mutex run_mu;
  std::condition_variable idle_cv;  // `active` or `unfinished` fell to 0
  size_t active = 0;      // taken by handlers, not yet ended (InFlight); guarded by run_mu
  size_t unfinished = 0;  // taken by handlers, not yet finished; guarded by run_mu
  bool accepting = true;  // handlers may take requests over; guarded by run_mu

  // Answers to credentials of guessing addresses, held back (suspended)
  // until their time; the watchdog resumes them.
  LoginThrottle throttle;
  std::mutex delayed_mu;
  std::vector<std::pair<Clock::time_point, MHD_Connection*>> delayed;  // guarded by delayed_mu
  bool delaying = true;                                                // guarded by delayed_mu

  std::thread watchdog;
  std::atomic<bool> watching{false};
  std::mutex watch_mu;
  std::condition_variable watch_cv;

  // ------------------------------------------------------------ connections

  void Started(MHD_Connection* connection, void** socket_context) {
    const MHD_ConnectionInfo* fd_info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* addr_info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    int fd = fd_info != nullptr ? fd_info->connect_fd : -1;
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::string client = AddressText(addr_info != nullptr ? addr_info->client_addr : nullptr);
    std::lock_guard<std::mutex> lock(conn_mu);
    connections.push_front(Connection{fd, client, AddressGroup(client), Clock::now(), true, false, nullptr, {}});
    ++connections_started;
    Connection& conn = connections.front();
    conn.self = connections.begin();
    *socket_context = &conn;
    connections_peak = std::max(connections_peak, connections.size());
    const auto from_client = per_client.find(client);
    const size_t held = from_client != per_client.end() ? from_client->second : 0;
    const char* over = admitted >= limits.max_connections           ? "connection_limit"
                       : held >= limits.max_connections_per_client ? "client_limit"
                                                                   : nullptr;
    if (over == nullptr) {
      ++admitted;
      ++per_client[client];
      return;
    }
    ++refused;
    if (metrics != nullptr) metrics->CountRefusedConnection(over);
    conn.over_limit = true;
    conn.receiving = false;
    EndConnection(fd, kBusyAnswer, plain);
  }

  void Closed(void** socket_context) {
    auto* conn = static_cast<Connection*>(*socket_context);
    if (conn == nullptr) return;
    // Ends after the lock.
    const std::unique_ptr<Request> unfinished = std::move(conn->request);
    std::lock_guard<std::mutex> lock(conn_mu);
    if (!conn->over_limit) {
      --admitted;
      auto it = per_client.find(conn->client);
      if (it != per_client.end() && --it->second == 0) per_client.erase(it);
    }
    connections.erase(conn->self);
    *socket_context = nullptr;
  }

  // Once the daemon listens no more: waits until no request is under way,
  // or `deadline`. Under way are the requests handlers took, those begun
  // and not yet handed to a handler, and the first request of a connection
  // the daemon took just before (its client sent it to a server it
  // reached, or is about to: it is given kFirstRequestGrace to come).
  // Kept-alive connections between requests are not waited for.
  void AnswerRequestsUnderWay(Clock::time_point deadline) {
    static constexpr std::chrono::milliseconds kFirstRequestGrace{1000};
    // A connection that MHD accepted just as it stopped listening reaches
    // Started() a moment later: the requests count as answered only once
    // nothing was under way, and no connection started, for this long.
    static constexpr std::chrono::milliseconds kSettle{50};
    uint64_t started = 0;
    const auto under_way = [this, &started] {
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(conn_mu);
      started = connections_started;
      for (const Connection& conn : connections) {
        if (conn.over_limit) continue;
        if (!conn.idle || (conn.fresh && now - conn.since < kFirstRequestGrace)) return true;
      }
      return false;
    };
    std::optional<std::pair<Clock::time_point, uint64_t>> quiet;  // since when, and the connections started then
    std::unique_lock<std::mutex> lock(run_mu);
    while (Clock::now() < deadline) {
      bool busy = active != 0;
      if (!busy) {
        lock.unlock();
        busy = under_way();
        lock.lock();
      }
      if (busy || (quiet && quiet->second != started)) {
        quiet.reset();
      } else if (!quiet) {
        quiet.emplace(Clock::now(), started);
      } else if (Clock::now() - quiet->first >= kSettle) {
        return;
      }
      idle_cv.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  void SetReceiving(Connection* conn, bool receiving) {
    std::lock_guard<std::mutex> lock(conn_mu);
    conn->receiving = receiving && !conn->over_limit;
    // Receiving again after an answer: waiting for the next request.
    if (receiving) conn->idle = true;
    conn->since = Clock::now();
  }

  void Watch() {
    auto last_report = Clock::now();
    std::unique_lock<std::mutex> wait_lock(watch_mu);
    while (watching) {
      watch_cv.wait_for(wait_lock, kWatchTick);
      ResumeDelayed(Clock::now());
      size_t new_refused = 0, new_timed_out = 0;
      {
        std::lock_guard<std::mutex> lock(conn_mu);
        auto cut = Clock::now() - limits.receive_deadline;
        for (Connection& conn : connections) {
          if (conn.receiving && conn.since < cut) {
            conn.receiving = false;
            if (!conn.idle) ++timed_out;
            if (metrics != nullptr) metrics->CountRefusedConnection("receive_timeout");
            EndConnection(conn.fd, kTimeoutAnswer, plain);
          }
        }
        if (Clock::now() - last_report >= std::chrono::seconds(1)) {
          new_refused = std::exchange(refused, 0);
          new_timed_out = std::exchange(timed_out, 0);
          last_report = Clock::now();
        }
      }
      TrimWhenMuchIsFree();
      if (new_refused + new_timed_out > 0) {
        LogEvent(LOG_WARNING, "serve: " + std::to_string(new_refused) + " connections refused over the limits (503), " +
                                  std::to_string(new_timed_out) + " cut at the receive deadline (408)");
      }
    }
  }

  // Gives the heap's free memory back to the system once connections or
  // bodies that ended may have left much of it free: a flood of them must
  // not keep the process at its peak.
  void TrimWhenMuchIsFree() {
    size_t freed = 0;
    {
      std::lock_guard<std::mutex> lock(conn_mu);
      freed += (connections_peak - connections.size()) * kHeadMemory;
    }
    freed += bodies.FreedSincePeak();
    if (freed < kTrimAfter) return;
    malloc_trim(0);
    {
      std::lock_guard<std::mutex> lock(conn_mu);
      connections_peak = connections.size();
    }
    bodies.ResetPeak();
  }

  // Resumes the held-back refusals due by `until` (all of them at
  // Clock::time_point::max()).
  void ResumeDelayed(Clock::time_point until) {
    std::lock_guard<std::mutex> lock(delayed_mu);
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->first <= until) {
        MHD_resume_connection(it->second);
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Once the credential of *r was judged (r->note): a wrong one is
  // counted, and its answer held back when its address group keeps
  // guessing; a right one's answer waits for the group's held refusals.
  void Judge(Request* r) {
    if (!r->note.credential || std::exchange(r->judged, true)) return;
    const Clock::time_point now = Clock::now();
    if (!r->note.wrong_credential) {
      r->hold_until = now + throttle.Pending(r->group, now);
      return;
    }
    const std::chrono::milliseconds delay = throttle.Failed(r->group, now);
    if (metrics != nullptr) metrics->CountFailedLogin(delay.count() > 0);
    r->hold_until = now + delay;
  }

  // Holds the answer of *r back until r->hold_until (the watchdog resumes
  // the connection; Access() sends it then), or sends it now when the front
  // end stops.
  MHD_Result HoldBack(Request* r) {
    {
      std::lock_guard<std::mutex> lock(delayed_mu);
      if (delaying) {
        MHD_suspend_connection(r->connection);
        delayed.emplace_back(r->hold_until, r->connection);
        return MHD_YES;
      }
    }
    r->phase = Phase::kAnswered;
    return Queue(r);
  }

  // --------------------------------------------------------------- requests

  // A new request on `connection`, owned by its Connection; null when MHD
  // gives no Connection (every started one has one).
  Request* Begin(const char* uri, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* conn = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (conn == nullptr) return nullptr;
    conn->request = std::make_unique<Request>();
    Request* r = conn->request.get();
    r->owner = this;
    r->connection = connection;
    r->conn = conn;
    r->group = conn->group;
    r->start = Clock::now();
    r->target = uri != nullptr ? uri : "";
    {
      std::lock_guard<std::mutex> lock(conn_mu);
      conn->idle = false;
      conn->fresh = false;
    }
    if (conn->over_limit) {
      // What its client was told, for the access line.
      SetPlain(503, &r->response);
      r->phase = Phase::kTurnedAway;
    }
    return r;
  }

  static MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                              size_t value_size) {
    auto* request = static_cast<HttpRequest*>(cls);
    request->headers.emplace_back(std::string(key, key_size),
                                  value != nullptr ? std::string(value, value_size) : std::string());
    return MHD_YES;
  }

  // Reads the head of *r; false (with the answer decided) when a limit refuses it.
  bool ReadHead(Request* r, const char* method, const char* version) {
    HttpRequest& request = r->request;
    request.method = method;
    request.version = version != nullptr ? version : "";
    request.remote = r->conn->client;
    size_t query = r->target.find('?');
    request.path = r->target.substr(0, query);
    request.has_query = query != std::string::npos;
    if (request.has_query) request.query = r->target.substr(query + 1);
    MHD_get_connection_values_n(r->connection, MHD_HEADER_KIND, AddHeader, &request);
    if (request.headers.size() > limits.max_headers) {
      SetPlain(431, &r->response);
      r->head_refused = true;
      return false;
    }
    // Where the body ends must be plain: otherwise its rest could be taken
    // for a request of its own on this connection.
    if (!request.HasSoundFraming()) {
      SetPlain(400, &r->response);
      r->head_refused = true;
      return false;
    }
    const std::string length = request.Header("Content-Length");
    r->body_announced =
        request.HeaderCount("Transfer-Encoding") > 0 || length.find_first_not_of('0') != std::string::npos;
    if (!length.empty()) {
      errno = 0;
      char* end = nullptr;
      unsigned long long size = std::strtoull(length.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || size > limits.max_body) {
        SetPlain(413, &r->response);
        return false;
      }
      r->body_size = static_cast<size_t>(size);
    } else if (request.HeaderCount("Transfer-Encoding") > 0) {
      r->body_size = limits.max_body;
    }
    return true;
  }

  // Checks the credential of *r that its route needs (Credential): true
  // with r->access set; false with the refusal in r->response.
  bool CheckCredential(Request* r) {
    vorn::serve::Access access = vorn::serve::Access::kNone;  // (Access() is this class's own)
    if (!Authorize(r->request, *r->config, &access, &r->response, &r->note, &r->session_label)) return false;
    if (r->route->credential == Credential::kFull && IsReadOnly(access)) {
      SetErrorAnswer(403, VORN::kErrorPermission, &r->response, &r->note);
      return false;
    }
    r->access = access;
    return true;
  }

  // The head of *r is in: read it, look its route up, and decide what needs
  // no body (PlanHead). A request let in gets room for its body first.
  MHD_Result Head(Request* r, const char* method, const char* version) {
    r->config = std::atomic_load(&config);
    if (!ReadHead(r, method, version)) return AnsweredOnHead(r);
    r->route = routes.Find(r->request.path);
    HeadFacts facts;
    facts.route_found = r->route != nullptr;
    if (r->route != nullptr) {
      facts.method_allowed = r->route->methods.empty() || ListsMethod(r->route->methods, r->request.method);
      facts.credential = r->route->credential;
      facts.body = r->route->body;
      facts.body_size = r->body_size;
      facts.route_reads_body = !r->route->reads_body || r->route->reads_body(r->request, *r->config);
    }
    for (;;) {
      switch (PlanHead(facts)) {
        case HeadStep::kNotFound:
          SetPlain(404, &r->response);
          return AnsweredOnHead(r);
        case HeadStep::kNotAllowed:
          r->response.headers.emplace_back("Allow", r->route->methods);
          SetPlain(405, &r->response);
          return AnsweredOnHead(r);
        case HeadStep::kAskCredential:
          facts.verdict = CheckCredential(r) ? Verdict::kAllowed : Verdict::kRefused;
          continue;
        case HeadStep::kRefused:
          return AnsweredOnHead(r);
        case HeadStep::kTooLarge:
          SetPlain(413, &r->response);
          return AnsweredOnHead(r);
        case HeadStep::kAnswer: {
          LifeFacts life;
          life.needs_no_body = true;
          life.body_announced = r->body_announced;
          return Carry(r, Decide(r->phase, Event::kHead, life));
        }
        case HeadStep::kReadBody: {
          if (r->body_size > 0) {
            r->body_memory = r->route->body == BodyUse::kForm ? bodies.TakeForm(r->body_size, r->group)
                                                               : bodies.TakeLarge(r->body_size);
            if (!r->body_memory) {
              SetPlain(503, &r->response);
              return AnsweredOnHead(r);
            }
            // At its size at once: growing it would hold old and new copies.
            r->request.body.reserve(r->body_size);
          }
          Judge(r);
          return Carry(r, Decide(r->phase, Event::kHead, LifeFacts{}));
        }
      }
    }
  }

  // The front end answered the head of *r itself (a limit, PlanHead).
  MHD_Result AnsweredOnHead(Request* r) {
    Judge(r);
    SetReceiving(r->conn, false);
    LifeFacts facts;
    facts.answered_on_head = true;
    facts.head_refused = r->head_refused;
    facts.body_announced = r->body_announced;
    facts.not_due = NotDue(r);
    return Carry(r, Decide(r->phase, Event::kHead, facts));
  }

  bool NotDue(const Request* r) const { return r->hold_until > Clock::now(); }

  // Runs the handler of the route of *r, on its head or its body.
  MHD_Result Handle(Request* r) {
    Later later = r->route->handler(r);
    Judge(r);
    LifeFacts facts;
    facts.handler_kept = static_cast<bool>(later);
    facts.not_due = NotDue(r);
    Step step = Decide(r->phase, Event::kHandled, facts);
    if (step.action == Action::kSuspend) {
      {
        std::lock_guard<std::mutex> lock(run_mu);
        if (accepting) {
          ++active;
          ++unfinished;
          r->in_flight.emplace(this);
        }
      }
      if (r->in_flight.has_value()) {
        r->phase = step.next;
        r->close_after = r->close_after || step.close;
        MHD_suspend_connection(r->connection);
        later();
        return MHD_YES;
      }
      // The front end stopped: the handler's work is dropped unstarted.
      SetPlain(503, &r->response);
      facts.handler_kept = false;
      step = Decide(r->phase, Event::kHandled, facts);
    }
    return Carry(r, step);
  }

  // A handler finished a request it took over.
  void Unfinished() {
    std::lock_guard<std::mutex> lock(run_mu);
    if (--unfinished == 0) idle_cv.notify_all();
  }

  // Exchange::Finish() of a request that its handler took: any thread. The
  // event threads do not look at *r while its connection is suspended.
  void Finished(Request* r) {
    r->phase = Phase::kFinished;
    MHD_resume_connection(r->connection);  // *r may be gone from here on
    Unfinished();
  }

  // Carries out `step` for *r (the parts of a body are the caller's).
  MHD_Result Carry(Request* r, const Step& step) {
    r->phase = step.next;
    r->close_after = r->close_after || step.close;
    if (step.status != 0) SetPlain(step.status, &r->response);
    switch (step.action) {
      case Action::kDrop:
        return MHD_NO;
      case Action::kWait:
      case Action::kTake:
      case Action::kSkip:
        return MHD_YES;
      case Action::kRun:
        SetReceiving(r->conn, false);
        return Handle(r);
      case Action::kSuspend:  // comes only from a handler's return, which Handle() carries out
        return MHD_NO;
      case Action::kHoldBack:
        return HoldBack(r);
      case Action::kSend:
        return Queue(r);
    }
    return MHD_NO;
  }

  MHD_Result Queue(Request* r) {
    const HttpResponse& answer = r->response;
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    // The table's headers go on every answer (the page's security headers:
    // none carries data a page of another origin may frame, sniff or cache).
    for (const auto& [name, value] : routes.answer_headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    if (!plain) MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
    if (!answer.content_type.empty()) MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (r->close_after || draining.load()) MHD_add_response_header(response, "Connection", "close");
    MHD_Result queued = MHD_queue_response(r->connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  MHD_Result Access(MHD_Connection* connection, const char* method, const char* version, const char* upload_data,
                    size_t* upload_data_size, void** req_cls) {
    auto* r = static_cast<Request*>(*req_cls);
    if (r == nullptr) *req_cls = r = Begin("", connection);
    if (r == nullptr) return MHD_NO;
    if (r->phase == Phase::kTurnedAway) r->request.method = method;  // for its access line
    if (r->phase == Phase::kStarted) return Head(r, method, version);
    LifeFacts facts;
    facts.not_due = NotDue(r);
    if (r->phase == Phase::kHeld || r->phase == Phase::kFinished) {
      *upload_data_size = 0;  // what came of a body meanwhile is dropped
      return Carry(r, Decide(r->phase, Event::kResumed, facts));
    }
    if (*upload_data_size == 0) return Carry(r, Decide(r->phase, Event::kBodyEnd, facts));
    // A chunked body beyond the limit is read and dropped (within the
    // receive deadline), so that the client sees the 413 instead of a reset.
    facts.past_max_body = r->request.body.size() + *upload_data_size > limits.max_body;
    const Step step = Decide(r->phase, Event::kData, facts);
    if (step.action == Action::kTake) r->request.body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return Carry(r, step);
  }

  void Completed(void** req_cls) {
    auto* r = static_cast<Request*>(*req_cls);
    if (r == nullptr) return;
    *req_cls = nullptr;
    const std::unique_ptr<Request> done = std::move(r->conn->request);
    const AccessNote& note = r->note;
    const bool answered = HasAnswer(r->phase);
    std::string line = "access: " + r->conn->client + " " +
                       LogSafe(r->request.method.empty() ? "-" : r->request.method) + " " +
                       LogSafe(r->target.substr(0, r->target.find('?'))) + " http=" +
                       (answered ? std::to_string(r->response.status) : std::string("-"));
    if (!note.api.empty() || !note.method.empty()) line += " api=" + LogSafe(note.api) + " method=" + LogSafe(note.method);
    if (note.code >= 0) line += " code=" + std::to_string(note.code);
    line += " ms=" + std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r->start).count());
    LogAccess(line);
    // (A connection turned away is counted as such.)
    if (metrics != nullptr && answered && r->phase != Phase::kTurnedAway) {
      metrics->CountRequest(r->route != nullptr ? r->route->name : "other", note.method, r->response.status, note.code,
                            Clock::now() - r->start);
    }
    SetReceiving(r->conn, true);
  }
};

namespace {

using Impl = HttpFrontend::Impl;

void* OnUri(void* cls, const char* uri, MHD_Connection* connection) {
  return static_cast<Impl*>(cls)->Begin(uri, connection);
}

MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                    const char* upload_data, size_t* upload_data_size, void** req_cls) {
  return static_cast<Impl*>(cls)->Access(connection, method, version, upload_data, upload_data_size, req_cls);
}

void OnCompleted(void* cls, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  static_cast<Impl*>(cls)->Completed(req_cls);
}

void OnConnection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    impl->Started(connection, socket_context);
  } else {
    impl->Closed(socket_context);
  }
}

}  // namespace

HttpFrontend::HttpFrontend(RouteTable routes, const FrontendConfig& config, const FrontendLimits& limits)
    : impl_(std::make_unique<Impl>(std::move(routes), config, limits)) {}

HttpFrontend::~HttpFrontend() { Stop(); }

void HttpFrontend::SetConfig(const FrontendConfig& config) {
  std::atomic_store(&impl_->config, std::make_shared<const FrontendConfig>(config));
}

bool HttpFrontend::Start(vorn::UniqueFd listener, const TlsMaterial& tls, std::string* error) {
  Impl& impl = *impl_;
  for (const Route& route : impl.routes.routes) {
    if (impl.routes.Find(route.path) != &route || !route.handler) {
      *error = "the route table has " + std::string(route.handler ? "two routes" : "a route without a handler") +
               " for " + route.path;
      return false;
    }
  }
  impl.plain = tls.cert.empty();
  // Each connection's memory and each large body is mapped on its own and
  // unmapped when it ends: a flood of connections leaves no heap behind
  // that the next one would find swollen.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeadMemory));
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
  if (!impl.plain) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      *error = "this libmicrohttpd has no TLS";
      return false;
    }
    flags |= MHD_USE_TLS;
    if (!SetTlsCertificate(tls.cert, tls.key, error)) return false;
  }
  impl.watching = true;
  impl.watchdog = std::thread(&Impl::Watch, &impl);
  // MHD's own connection limit is a backstop above ours, which answers 503.
  const unsigned backstop = static_cast<unsigned>(impl.limits.max_connections * 2 + 1024);
  const unsigned idle_seconds =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(impl.limits.receive_deadline).count()) + 1;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(impl.limits.event_threads), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kHeadMemory), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(backstop), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle_seconds), nullptr},
      {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), &impl},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), &impl},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), &impl},
  };
  // The certificate through a callback, so that a reload can replace it.
  if (!impl.plain) {
    options.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, TlsCertificateCallback()});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls.priorities.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnAccess, &impl, MHD_OPTION_ARRAY, options.data(),
                                 MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    *error = std::string("cannot start the HTTP server") + (impl.plain ? "" : " (is the TLS key and certificate valid?)");
    Stop();
    return false;
  }
  (void)listener.release();  // the daemon owns it until Stop()
  return true;
}

void HttpFrontend::Stop() {
  Impl& impl = *impl_;
  {
    // No refusal is held back any longer: the daemon stops with none suspended.
    std::lock_guard<std::mutex> lock(impl.delayed_mu);
    impl.delaying = false;
  }
  impl.ResumeDelayed(Clock::time_point::max());
  impl.draining = true;
  if (impl.daemon != nullptr) {
    vorn::UniqueFd listener(MHD_quiesce_daemon(impl.daemon));
    listener.reset();
    impl.AnswerRequestsUnderWay(Clock::now() + impl.limits.request_deadline + std::chrono::seconds(2));
  }
  {
    // Every request a handler took is finished before the daemon goes (a
    // handler's own deadline bounds it); from here on no handler is called.
    std::unique_lock<std::mutex> lock(impl.run_mu);
    impl.idle_cv.wait(lock, [&impl] { return impl.unfinished == 0; });
    impl.accepting = false;
  }
  if (impl.daemon != nullptr) MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  impl.watching = false;
  impl.watch_cv.notify_all();
  if (impl.watchdog.joinable()) impl.watchdog.join();
}

}  // namespace vorn::serve
