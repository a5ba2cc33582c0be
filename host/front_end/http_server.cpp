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
#include <thread>
#include <unordered_map>
#include <vector>

#include <vorn/webapi.h>

#include "api/api_route.h"
#include "api/audit.h"
#include "api/audit_route.h"
#include "front_end/session_route.h"
#include "workers/worker_socket.h"
#include "logs/host_log.h"
#include "front_end/login_throttle.h"
#include "front_end/metrics.h"
#include "page/page.h"
#include "page_assets.h"
#include "front_end/tls.h"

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

// Text from the request fit for one log line: printable ASCII, bounded.
std::string LogSafe(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 80)) out.push_back(c > ' ' && c < 127 ? c : '?');
  if (text.size() > 80) out += "...";
  return out;
}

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
  };

  // One request, from its request line to its completion notice.
  struct Request {
    ~Request() {
      if (reserved > 0) owner->ReleaseBody(reserved, login_body ? &group : nullptr);
    }
    Impl* owner = nullptr;
    MHD_Connection* connection = nullptr;
    Connection* conn = nullptr;  // the one that owns it
    std::string group;           // its client's address group (it may outlive `conn`)
    Clock::time_point start;
    std::string target;  // as sent
    bool head_seen = false;
    bool body_announced = false;
    size_t body_size = 0;     // to reserve: its Content-Length, max_body when chunked
    size_t reserved = 0;      // of the body memory
    bool login_body = false;  // `reserved` is of the login bodies' memory
    bool close_after = false;  // the answer ends the connection
    bool decided = false;  // `response` holds the answer
    bool dispatched = false;
    bool held_back = false;  // its answer suspended by Answer() until hold_until
    bool judged = false;     // Judge() has seen its credential
    Clock::time_point hold_until;  // its answer goes out no earlier
    HttpRequest request;
    HttpResponse response;
    AccessNote note;
    ApiCall call;
    std::shared_ptr<const FrontendConfig> config;  // as it was when the head arrived
  };

  Impl(WorkerPool* pool, const FrontendConfig& config, const FrontendLimits& limits, size_t dispatchers)
      : pool(pool), config(std::make_shared<const FrontendConfig>(config)), metrics(config.metrics), limits(limits),
        dispatcher_count(dispatchers), throttle(limits.free_login_failures) {}

  WorkerPool* pool;
  std::shared_ptr<const FrontendConfig> config;  // only through std::atomic_load and std::atomic_store
  Metrics* const metrics;                        // the config's, which a reload keeps; null: none
  const FrontendLimits limits;
  const size_t dispatcher_count;
  MHD_Daemon* daemon = nullptr;
  bool plain = true;
  // Stop() began: every answer ends its connection, so that no client sends
  // another request on one that is about to close.
  std::atomic<bool> draining{false};

  // Connections, for the limits and the receive deadline.
  std::mutex conn_mu;
  std::list<Connection> connections;                  // guarded by conn_mu
  size_t admitted = 0;  // of `connections`, those not over_limit; guarded by conn_mu
  std::unordered_map<std::string, size_t> per_client;  // admitted ones; guarded by conn_mu
  size_t refused = 0;                                  // guarded by conn_mu
  size_t timed_out = 0;  // cut at the receive deadline inside a request; guarded by conn_mu
  size_t connections_peak = 0;  // since the heap was last trimmed; guarded by conn_mu

  // Memory reserved for the bodies of requests in flight, all together.
  std::mutex body_mu;
  size_t body_memory = 0;       // guarded by body_mu
  size_t body_memory_peak = 0;  // since the heap was last trimmed; guarded by body_mu
  // The same for the bodies of the login form, which need no credential:
  // apart, so that they cannot take the API's, and a share per address group.
  size_t login_memory = 0;                                    // guarded by body_mu
  std::unordered_map<std::string, size_t> login_per_group;  // bodies in flight; guarded by body_mu

  // API requests waiting for a dispatcher.
  std::mutex job_mu;
  std::condition_variable job_cv;
  std::condition_variable idle_cv;
  std::deque<Request*> jobs;  // guarded by job_mu
  size_t active = 0;          // dispatched requests not yet completed; guarded by job_mu
  bool stopping = false;      // guarded by job_mu
  std::vector<std::thread> dispatchers;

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
    {
      std::lock_guard<std::mutex> lock(body_mu);
      freed += body_memory_peak - body_memory;
    }
    if (freed < kTrimAfter) return;
    malloc_trim(0);
    {
      std::lock_guard<std::mutex> lock(conn_mu);
      connections_peak = connections.size();
    }
    std::lock_guard<std::mutex> lock(body_mu);
    body_memory_peak = body_memory;
  }

  // --------------------------------------------------------------- bodies

  // Reserves r->body_size of the body memory for *r; false when that would
  // go beyond limits.body_memory.
  bool ReserveBody(Request* r) {
    std::lock_guard<std::mutex> lock(body_mu);
    if (r->body_size > limits.body_memory - body_memory) return false;
    body_memory += r->body_size;
    body_memory_peak = std::max(body_memory_peak, body_memory);
    r->reserved = r->body_size;
    // At its size at once: growing it would hold old and new copies.
    r->request.body.reserve(r->body_size);
    return true;
  }

  // The same for the body of a login form, from the login bodies' memory:
  // false when that would go beyond limits.login_body_memory, or beyond
  // limits.login_bodies_per_client bodies of its address group.
  bool ReserveLoginBody(Request* r) {
    std::lock_guard<std::mutex> lock(body_mu);
    size_t& of_group = login_per_group[r->group];
    if (r->body_size > limits.login_body_memory - login_memory || of_group >= limits.login_bodies_per_client) {
      if (of_group == 0) login_per_group.erase(r->group);
      return false;
    }
    ++of_group;
    login_memory += r->body_size;
    r->reserved = r->body_size;
    r->login_body = true;
    r->request.body.reserve(r->body_size);
    return true;
  }

  // Gives back what ReserveBody() (`login_group` null) or ReserveLoginBody()
  // (the request's address group) took.
  void ReleaseBody(size_t size, const std::string* login_group) {
    std::lock_guard<std::mutex> lock(body_mu);
    if (login_group == nullptr) {
      body_memory -= size;
      return;
    }
    login_memory -= size;
    auto it = login_per_group.find(*login_group);
    if (it != login_per_group.end() && --it->second == 0) login_per_group.erase(it);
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

  // Sends the answer of *r, or, before r->hold_until, suspends the
  // connection until then (the watchdog resumes it; Access() sends it).
  MHD_Result Answer(Request* r) {
    if (r->hold_until > Clock::now()) {
      std::lock_guard<std::mutex> lock(delayed_mu);
      if (delaying) {
        r->held_back = true;
        MHD_suspend_connection(r->connection);
        delayed.emplace_back(r->hold_until, r->connection);
        return MHD_YES;
      }
    }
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
    }
    if (conn->over_limit) {
      // What its client was told, for the access line.
      r->response.Set(503, "text/plain", "HTTP 503\n");
      r->decided = true;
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
      r->response.Set(431, "text/plain", "HTTP 431\n");
      return false;
    }
    // Where the body ends must be plain: otherwise its rest could be taken
    // for a request of its own on this connection.
    if (!request.HasSoundFraming()) {
      r->response.Set(400, "text/plain", "HTTP 400\n");
      r->close_after = true;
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
        r->response.Set(413, "text/plain", "HTTP 413\n");
        return false;
      }
      r->body_size = static_cast<size_t>(size);
    } else if (request.HeaderCount("Transfer-Encoding") > 0) {
      r->body_size = limits.max_body;
    }
    return true;
  }

  // Decides on the head alone what needs no body: every answer of the page but
  // its login form, and the refusal of an API request. A request that is let in gets
  // room for its body first. True with the answer decided; false when the
  // body is to be read.
  bool AnswerOnHead(Request* r) {
    const std::string& path = r->request.path;
    const FrontendConfig& config = *r->config;
    if (path == kAuditPath) {
      ServeAuditRoute(r->request, config, &r->response, &r->note);
      return true;
    }
    if (path == kOutcomePath) {
      ServeOutcomeRoute(r->request, config, &r->response, &r->note);
      return true;
    }
    if (path == kMetricsPath && config.metrics != nullptr) {
      ServeMetricsRoute(r->request, config, config.metrics, pool, &r->response, &r->note);
      return true;
    }
    if (path == kSessionsPath) {
      ServeSessionsRoute(r->request, config, &r->response, &r->note);
      return true;
    }
    if (path == kSessionsEndPath && !(SessionsEndReadsBody(r->request, config) && r->body_size > 0)) {
      ServeSessionsEndRoute(r->request, config, &r->response, &r->note);
      return true;
    }
    if (path == kSessionsEndPath || (path != kApiPath && PageReadsBody(r->request, config))) {
      if (r->body_size > kPageBodyLimit) {
        r->response.Set(413, "text/plain", "HTTP 413\n");
        return true;
      }
      if (r->body_size > 0 && !ReserveLoginBody(r)) {
        r->response.Set(503, "text/plain", "HTTP 503\n");
        return true;
      }
      return false;
    }
    if (path != kApiPath) {
      if (!ServePage(r->request, config, &r->response, &r->note)) r->response.Set(404, "text/plain", "HTTP 404\n");
      return true;
    }
    if (!AdmitApiCall(r->request, *r->config, &r->response, &r->note)) return true;
    if (r->body_size > 0 && !ReserveBody(r)) {
      r->response.Set(503, "text/plain", "HTTP 503\n");
      return true;
    }
    return false;
  }

  MHD_Result Queue(Request* r) {
    const HttpResponse& answer = r->response;
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    // The page's security headers go on every answer: none carries data a
    // page of another origin may frame, sniff or cache.
    for (const vorn::serve::Header& h : vorn::serve::kPageHeaders) {
      MHD_add_response_header(response, std::string(h.name).c_str(), std::string(h.value).c_str());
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
    if (r->conn->over_limit) {
      // Answered 503 already: the request ends here, unread and not run.
      r->request.method = method;
      return MHD_NO;
    }
    if (!r->head_seen) {
      r->head_seen = true;
      r->config = std::atomic_load(&config);
      const bool decided = !ReadHead(r, method, version) || AnswerOnHead(r);
      Judge(r);
      if (decided) {
        // A body announced but not read ends the connection: nothing of it
        // may be taken for the next request.
        if (r->body_announced) r->close_after = true;
        r->decided = true;
        SetReceiving(r->conn, false);
        return Answer(r);
      }
      return MHD_YES;
    }
    if (r->held_back) {
      // Resumed: the answer goes out now; what came of a body is dropped.
      r->held_back = false;
      *upload_data_size = 0;
      return Queue(r);
    }
    if (*upload_data_size != 0) {
      if (!r->decided && r->request.body.size() + *upload_data_size > limits.max_body) {
        // A chunked body beyond the limit: the rest is read and dropped
        // (within the receive deadline), so that the client sees the 413
        // instead of a reset.
        r->decided = true;
        r->response.Set(413, "text/plain", "HTTP 413\n");
        r->close_after = true;
      } else if (!r->decided) {
        r->request.body.append(upload_data, *upload_data_size);
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (!r->decided && !r->dispatched && r->request.path != kApiPath) {
      // The page's login form or the end of sessions, its body read.
      SetReceiving(r->conn, false);
      if (r->request.path == kSessionsEndPath) {
        ServeSessionsEndRoute(r->request, *r->config, &r->response, &r->note);
      } else {
        ServePage(r->request, *r->config, &r->response, &r->note);
      }
      Judge(r);
      r->decided = true;
    }
    if (!r->decided && !r->dispatched) {
      SetReceiving(r->conn, false);
      if (PrepareApiCall(r->request, *r->config, &r->call, &r->response, &r->note)) {
        Dispatch(r);
        return MHD_YES;
      }
      r->decided = true;
    }
    return r->decided ? Answer(r) : MHD_YES;
  }

  void Completed(void** req_cls) {
    auto* r = static_cast<Request*>(*req_cls);
    if (r == nullptr) return;
    *req_cls = nullptr;
    const std::unique_ptr<Request> done = std::move(r->conn->request);
    const AccessNote& note = r->note;
    std::string line = "access: " + r->conn->client + " " +
                       LogSafe(r->request.method.empty() ? "-" : r->request.method) + " " +
                       LogSafe(r->target.substr(0, r->target.find('?'))) + " http=" +
                       (r->decided ? std::to_string(r->response.status) : std::string("-"));
    if (!note.api.empty() || !note.method.empty()) line += " api=" + LogSafe(note.api) + " method=" + LogSafe(note.method);
    if (note.code >= 0) line += " code=" + std::to_string(note.code);
    line += " ms=" + std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r->start).count());
    LogAccess(line);
    // (A connection turned away is counted as such.)
    if (metrics != nullptr && r->decided && !r->conn->over_limit) {
      const std::string& path = r->request.path;
      const char* route = path == kApiPath                      ? "api"
                          : path == kAuditPath                  ? "audit"
                          : path == kOutcomePath                ? "outcome"
                          : path == kSessionsPath || path == kSessionsEndPath ? "sessions"
                          : path == kMetricsPath                ? "metrics"
                          : path == "/webapi/openapi.json"      ? "openapi"
                          : vorn::serve::FindAsset(path) != nullptr ? "page"
                                                                   : "other";
      metrics->CountRequest(route, note.method, r->response.status, note.code, Clock::now() - r->start);
    }
    SetReceiving(r->conn, true);
    if (r->dispatched) {
      std::lock_guard<std::mutex> lock(job_mu);
      if (--active == 0) idle_cv.notify_all();
    }
  }

  // ------------------------------------------------------------ dispatchers

  void Dispatch(Request* r) {
    r->dispatched = true;
    MHD_suspend_connection(r->connection);
    std::lock_guard<std::mutex> lock(job_mu);
    ++active;
    jobs.push_back(r);
    job_cv.notify_one();
  }

  void RunJobs() {
    for (;;) {
      Request* r;
      {
        std::unique_lock<std::mutex> lock(job_mu);
        job_cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        r = jobs.front();
        jobs.pop_front();
      }
      RunJob(r);
    }
  }

  // Runs one API request and answers it. A call that may change state is
  // recorded (api_route.h) and never cut at its deadline: past it the
  // caller is answered 504 and the call runs on to its end, or to the
  // change deadline.
  void RunJob(Request* r) {
    const std::shared_ptr<const FrontendConfig> config = r->config;  // *r may go before the call ends
    const Clock::time_point start = r->start;
    if (!r->call.audited) {
      std::string reply;
      const Outcome outcome =
          pool->Run(r->call.frame, &reply, start + limits.request_deadline, r->call.rerun);
      FinishApiCall(outcome, reply, r->call, *config, &r->response, &r->note);
      r->decided = true;
      MHD_resume_connection(r->connection);
      return;
    }
    RecordStart(*config, &r->call);
    ApiCall call = r->call;  // outlives *r
    const std::string what = "a call of " + LogSafe(r->note.api) + " " + LogSafe(r->note.method) + " from " +
                             call.remote + (call.request_id.empty() ? "" : " (request id " + call.request_id + ")");
    bool late = false;
    Overtime overtime{start + std::max(limits.change_deadline, limits.request_deadline), [&] {
                        late = true;
                        AnswerPastDeadline(call, *config, &r->response, &r->note);
                        r->decided = true;
                        MHD_resume_connection(r->connection);  // *r may be gone from here on
                        LogEvent(LOG_WARNING, "serve: " + what + " ran past its deadline of " +
                                                  std::to_string(limits.request_deadline.count() / 1000) +
                                                  " s; answered 504, it goes on to its end");
                      }};
    std::string reply;
    const Outcome outcome = pool->Run(call.frame, &reply, start + limits.request_deadline, Rerun::kNo, &overtime);
    const bool ran = outcome != Outcome::kUnavailable;
    // A call that could not take the registry lock released nothing it
    // needed the lock for, whatever its answer says.
    Json::Value extra(Json::objectValue);
    if (outcome == Outcome::kAnswered && TakeMark(&reply, kLockFailedMark)) extra["lock_failed"] = true;
    if (!late) {
      // Its outcome is kept before the caller has the answer: a caller that
      // asks for it then finds it finished.
      FinishApiCall(outcome, reply, call, *config, &r->response, &r->note);
      RecordEnd(*config, call, r->response.status, r->note.code, ran, extra);
      r->decided = true;
      MHD_resume_connection(r->connection);
      return;
    }
    // The caller was told 504; the journal tells what the call came to.
    HttpResponse final_answer;
    AccessNote final_note;
    FinishApiCall(outcome, reply, call, *config, &final_answer, &final_note);
    extra["past_deadline"] = true;
    extra["final_code"] = outcome == Outcome::kAnswered && final_note.code >= 0 ? Json::Value(final_note.code)
                                                                                : Json::Value();
    RecordEnd(*config, call, 504, VORN::kErrorHandler, ran, extra);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    LogEvent(outcome == Outcome::kAnswered ? LOG_NOTICE : LOG_ERR,
             "serve: " + what + ", past its deadline, " +
                 (outcome == Outcome::kAnswered ? "ended after " + std::string(took) + " s with code " +
                                                      std::to_string(final_note.code)
                  : outcome == Outcome::kTimedOut ? "was killed after " + std::string(took) +
                                                        " s, at the deadline of calls that change state"
                                                  : "ended after " + std::string(took) + " s: its worker died"));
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

HttpFrontend::HttpFrontend(WorkerPool* pool, const FrontendConfig& config, const FrontendLimits& limits,
                           size_t dispatchers)
    : impl_(std::make_unique<Impl>(pool, config, limits, dispatchers)) {}

HttpFrontend::~HttpFrontend() { Stop(); }

void HttpFrontend::SetConfig(const FrontendConfig& config) {
  std::atomic_store(&impl_->config, std::make_shared<const FrontendConfig>(config));
}

bool HttpFrontend::Start(vorn::UniqueFd listener, const TlsMaterial& tls, std::string* error) {
  Impl& impl = *impl_;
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
  for (size_t i = 0; i < impl.dispatcher_count; ++i) impl.dispatchers.emplace_back(&Impl::RunJobs, &impl);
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
    std::unique_lock<std::mutex> lock(impl.job_mu);
    impl.idle_cv.wait_for(lock, impl.limits.request_deadline + std::chrono::seconds(2),
                          [&impl] { return impl.active == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(impl.job_mu);
    impl.stopping = true;
    impl.job_cv.notify_all();
  }
  for (std::thread& t : impl.dispatchers) t.join();
  impl.dispatchers.clear();
  if (impl.daemon != nullptr) MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  impl.watching = false;
  impl.watch_cv.notify_all();
  if (impl.watchdog.joinable()) impl.watchdog.join();
}

}  // namespace vorn::serve
