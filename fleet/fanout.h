// Requests to many servers at once on libcurl's multi interface, at most
// `max_parallel` at a time, each bounded by its server's deadline. A few
// drivers run the transfers, each waiting in epoll on its own servers'
// sockets: the calling thread, and for more than 8 transfers at once helper
// threads of the Fanout's own (one driver per 8 of max_parallel, at most 8
// and one per core; never a thread per server).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::fleet {

// How to reach one server.
struct Endpoint {
  std::string base_url;    // "https://host:port" (no trailing slash)
  std::string ca_file;     // "" for the system's CAs
  std::string pinned_key;  // "" for none; CURLOPT_PINNEDPUBLICKEY's form
};

struct Request {
  size_t server = 0;        // index into the endpoints given to the Fanout
  bool post = false;        // POST with `body` as a form; GET otherwise
  std::string target;       // path and query, "/webapi/entry.cgi?..."
  std::string body;         // application/x-www-form-urlencoded (POST only)
  std::string token;        // sent as Authorization: Bearer
  std::string if_none_match;  // "" for none
  std::vector<std::string> headers;  // further "Name: value" lines
  // A request that must not be sent twice ("delete") takes a connection of
  // its own: libcurl re-sends a request on a fresh connection when a kept
  // one turns out closed before any answer, which is safe only for reads.
  bool once = false;
};

struct Response {
  CURLcode curl = CURLE_OK;  // the transfer's end; CURLE_OK when an HTTP answer arrived whole
  long http = 0;             // the HTTP status; 0 without an answer
  std::string body;
  std::string etag;          // the ETag header as sent ("" without one)
  std::string error;         // curl's message for a failed transfer; "" otherwise
  double seconds = 0;        // from the transfer's start to its end
  bool not_sent = false;     // never sent: its turn came after Run's `until` (curl is CURLE_OPERATION_TIMEDOUT)
  bool answered() const { return curl == CURLE_OK && http != 0; }
};

struct FanoutOptions {
  size_t max_parallel = 16;  // transfers in flight at once
  std::chrono::milliseconds deadline{10000};  // each transfer's limit, connecting and TLS included
  size_t max_body = 512u << 20;  // an answer beyond this is cut off (CURLE_WRITE_ERROR)
};

// Owns one curl multi handle per driver and one easy handle per server,
// kept between rounds, so that each server's connection stays open
// (keep-alive) and its TLS session is reused: server i belongs to driver
// i modulo the number of drivers for the Fanout's life, with its share of
// max_parallel (the shares add up to it). Not copyable; not for concurrent
// use (one caller thread at a time); the helper threads end with it.
class Fanout {
 public:
  // curl_global_init runs once per process, on the first Fanout. When libcurl
  // (or the system) cannot make its handles, every request fails with
  // CURLE_FAILED_INIT.
  explicit Fanout(FanoutOptions options = {});
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Replaces the servers: endpoint i is server i of later requests. A server
  // whose endpoint is unchanged (same index, same fields) keeps its handle
  // and connection.
  void SetEndpoints(std::vector<Endpoint> endpoints);
  size_t servers() const;

  // Runs every request and returns one response per request, in order. A
  // server has at most one transfer in flight: its requests run one after
  // another in the order given (so a release's delete precedes its
  // read-back); different servers run in parallel up to max_parallel.
  // Blocks until every transfer ended: at most about
  // ceil(requests / max_parallel) * deadline when the servers asked are
  // spread over the drivers (ceil(a driver's requests / its share) *
  // deadline when they are not). Requests are never retried here;
  // a request for an unknown server index fails with CURLE_BAD_FUNCTION_ARGUMENT.
  // With `until`, every transfer also ends by then (a round of several
  // requests per server, such as a release's delete and its read-back, ends
  // within one deadline however many of them a hung server holds up); a
  // request whose turn comes after it is not sent and fails with
  // CURLE_OPERATION_TIMEDOUT.
  //
  // With `done`, it is called on this thread once for each request, as soon
  // as that request's response is final (answered, failed, not sent, or
  // never started), while other transfers may still be in flight: a caller
  // can work on one server's answer before the slowest server's ends. A
  // server's responses are handed over in the order of its requests. It
  // gets the request's index and its response, which Run does not touch
  // again: what the callback moves out of it (a large body, say) is missing
  // from the vector Run returns. The callback must not call this Fanout; an
  // exception from it ends the run (its transfers in flight are dropped)
  // and leaves Run.
  std::vector<Response> Run(const std::vector<Request>& requests,
                            std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
                            const std::function<void(size_t index, Response& response)>& done = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes `text` for a query string or a form.
std::string UrlEncode(const std::string& text);

}  // namespace vorn::fleet
