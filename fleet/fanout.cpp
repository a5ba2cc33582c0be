#include "fleet/fanout.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <string_view>

#include "vorn/unique_fd.h"

namespace vorn::fleet {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool SameEndpoint(const Endpoint& a, const Endpoint& b) {
  return a.base_url == b.base_url && a.ca_file == b.ca_file && a.pinned_key == b.pinned_key;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// One server's handle and what its transfer in flight owns. The handle keeps
// the server's options (TLS, callbacks) from one request to the next; only
// what a request changes is set again.
struct Slot {
  Endpoint endpoint;
  Easy easy;
  std::deque<size_t> queue;  // indices of requests waiting for this server
  bool busy = false;
  bool pending = false;  // in the run's list of servers with requests to start
  size_t current = 0;    // the request in flight while busy
  // The request headers of the last request, kept while the next one sends
  // the same (a refresh sends its token and tag round after round).
  Slist headers;
  std::string headers_token, headers_tag;
  std::vector<std::string> headers_more;
  Response* response = nullptr;
  size_t max_body = 0;
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Slot* slot = static_cast<Slot*>(user);
  const size_t n = size * count;
  std::string& body = slot->response->body;
  if (body.size() + n > slot->max_body) return 0;  // CURLE_WRITE_ERROR
  if (body.empty()) {
    // One allocation for an answer whose length is announced.
    curl_off_t length = -1;
    if (curl_easy_getinfo(slot->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      body.reserve(std::min(static_cast<size_t>(length), slot->max_body));
    }
  }
  body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Slot* slot = static_cast<Slot*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // A new status line (after a 100 Continue) starts a new head.
  if (line.rfind("HTTP/", 0) == 0) {
    slot->response->etag.clear();
  } else if (StartsWithNoCase(line, "etag:")) {
    std::string_view value = line.substr(5);
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t\r\n");
    slot->response->etag = first == std::string_view::npos ? "" : value.substr(first, last - first + 1);
  }
  return n;
}

// The options of `endpoint` that stay for every request to it.
void SetServerOptions(Slot* slot) {
  CURL* easy = slot->easy.get();
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!slot->endpoint.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, slot->endpoint.ca_file.c_str());
  if (!slot->endpoint.pinned_key.empty()) {
    curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, slot->endpoint.pinned_key.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot->error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, slot);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, slot);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_PRIVATE, slot);
}

// Points `slot`'s handle at `request`'s headers, building them only when
// they differ from the last request's.
bool SetHeaders(Slot* slot, const Request& request) {
  if (!slot->headers || slot->headers_token != request.token || slot->headers_tag != request.if_none_match ||
      slot->headers_more != request.headers) {
    curl_slist* list = nullptr;
    bool whole = true;
    auto add = [&](const std::string& line) {
      if (curl_slist* grown = curl_slist_append(list, line.c_str())) {
        list = grown;
      } else {
        whole = false;
      }
    };
    if (!request.token.empty()) add("Authorization: Bearer " + request.token);
    if (!request.if_none_match.empty()) add("If-None-Match: " + request.if_none_match);
    add("Expect:");  // no 100-continue round trip for small forms
    for (const std::string& h : request.headers) add(h);
    slot->headers.reset(list);
    if (!whole) return false;
    slot->headers_token = request.token;
    slot->headers_tag = request.if_none_match;
    slot->headers_more = request.headers;
  }
  return curl_easy_setopt(slot->easy.get(), CURLOPT_HTTPHEADER, slot->headers.get()) == CURLE_OK;
}

}  // namespace

struct Fanout::Impl {
  FanoutOptions options;
  CURLM* multi = nullptr;
  // The sockets libcurl asks to watch, and when it wants to be called for
  // its timeouts (time_point::max() for never).
  UniqueFd epoll;
  SteadyClock::time_point timer = SteadyClock::time_point::max();
  std::vector<std::unique_ptr<Slot>> slots;

  ~Impl() {
    slots.clear();  // the easy handles first, then the multi handle holding their connections
    if (multi != nullptr) curl_multi_cleanup(multi);  // may still tell OnSocket of closed sockets
  }

  // libcurl's word on what to watch of `socket`. A socket it watches
  // carries a mark (curl_multi_assign) until it says CURL_POLL_REMOVE, so a
  // change of what to watch is one call.
  static int OnSocket(CURL*, curl_socket_t socket, int what, void* user, void* marked) {
    Impl* impl = static_cast<Impl*>(user);
    const int fd = impl->epoll.get();
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(fd, EPOLL_CTL_DEL, socket, nullptr);  // fails for a socket closed already: epoll dropped it
      return 0;
    }
    epoll_event event{};
    event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    event.data.fd = socket;
    const int first = marked == nullptr ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(fd, first, socket, &event) != 0) {
      epoll_ctl(fd, first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
    }
    if (marked == nullptr) curl_multi_assign(impl->multi, socket, impl);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    Impl* impl = static_cast<Impl*>(user);
    impl->timer = timeout_ms < 0 ? SteadyClock::time_point::max()
                                 : SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  // Sets up `slot`'s handle for `request` and adds it to the multi handle;
  // the transfer may take `limit`.
  bool Start(Slot* slot, const Request& request, Response* response, std::chrono::milliseconds limit) {
    CURL* easy = slot->easy.get();
    slot->response = response;
    slot->error[0] = '\0';
    const std::string url = slot->endpoint.base_url + request.target;
    if (curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
    const long deadline = static_cast<long>(limit.count());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, deadline);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, deadline);
    // Set both ways every time: the handle's last request may have been
    // the other kind.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, request.once ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, request.once ? 1L : 0L);
    if (!SetHeaders(slot, request)) return false;
    if (request.post) {
      // The request outlives the transfer, so libcurl reads its body in place.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // after POSTFIELDS, which makes it a POST
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    slot->busy = true;
    return true;
  }

  void Finish(Slot* slot, CURLcode code) {
    CURL* easy = slot->easy.get();
    Response* r = slot->response;
    r->curl = code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r->http);
    curl_off_t micros = 0;
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &micros);
    r->seconds = static_cast<double>(micros) / 1e6;
    if (code != CURLE_OK) {
      r->error = slot->error[0] != '\0' ? slot->error : curl_easy_strerror(code);
      if (code == CURLE_WRITE_ERROR && r->body.size() + CURL_MAX_WRITE_SIZE > slot->max_body) {
        r->error = "the answer is larger than " + std::to_string(slot->max_body) + " bytes";
      }
    }
    Stop(slot);
  }

  void Stop(Slot* slot) {
    curl_multi_remove_handle(multi, slot->easy.get());
    slot->busy = false;
    slot->response = nullptr;
  }

  // Waits for libcurl's sockets or its next timeout (at most `most`) and
  // lets it act on what happened.
  void Wait(std::chrono::milliseconds most) {
    int running = 0;
    const SteadyClock::time_point now = SteadyClock::now();
    if (timer <= now) {
      timer = SteadyClock::time_point::max();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      return;
    }
    long wait = most.count();
    if (timer != SteadyClock::time_point::max()) {
      // Rounded up, so that the timeout has passed on waking.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer - now);
      wait = std::min<long>(wait, static_cast<long>(left.count()));
    }
    epoll_event events[64];
    const int n = epoll_wait(epoll.get(), events, 64, static_cast<int>(wait));
    for (int i = 0; i < n; ++i) {
      int mask = 0;
      if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, events[i].data.fd, mask, &running);
    }
    if (n <= 0 && timer != SteadyClock::time_point::max() && timer <= SteadyClock::now()) {
      timer = SteadyClock::time_point::max();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
};

Fanout::Fanout(FanoutOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  Impl& impl = *impl_;
  impl.options = options;
  if (impl.options.max_parallel == 0) impl.options.max_parallel = 1;
  impl.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!impl.epoll) return;  // no multi handle: every request fails with CURLE_FAILED_INIT
  impl.multi = curl_multi_init();
  if (impl.multi == nullptr) return;
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
  curl_multi_setopt(impl.multi, CURLMOPT_SOCKETDATA, &impl);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
  curl_multi_setopt(impl.multi, CURLMOPT_TIMERDATA, &impl);
}

Fanout::~Fanout() = default;

void Fanout::SetEndpoints(std::vector<Endpoint> endpoints) {
  std::vector<std::unique_ptr<Slot>> slots;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i < impl_->slots.size() && SameEndpoint(impl_->slots[i]->endpoint, endpoints[i])) {
      slots.push_back(std::move(impl_->slots[i]));
      continue;
    }
    auto slot = std::make_unique<Slot>();
    slot->endpoint = std::move(endpoints[i]);
    slot->max_body = impl_->options.max_body;
    slot->easy.reset(curl_easy_init());
    if (slot->easy) SetServerOptions(slot.get());
    slots.push_back(std::move(slot));
  }
  impl_->slots = std::move(slots);
  if (impl_->multi != nullptr) {
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(impl_->slots.size() * 2 + 4));
  }
}

size_t Fanout::servers() const { return impl_->slots.size(); }

std::vector<Response> Fanout::Run(const std::vector<Request>& requests, SteadyClock::time_point until,
                                  const std::function<void(size_t, Response&)>& done) {
  std::vector<Response> responses(requests.size());
  Impl& impl = *impl_;
  auto end = [&](size_t index) {
    if (done) done(index, responses[index]);
  };
  auto fail = [&](size_t index, CURLcode code, const char* error) {
    responses[index].curl = code;
    responses[index].error = error;
    end(index);
  };
  // Servers with requests waiting and no transfer in flight, in turn: one
  // that ends a transfer with more to send goes to the back.
  std::deque<Slot*> ready;
  // Whatever leaves this run (a callback that throws included) takes its
  // transfers off the multi handle and forgets its queues.
  struct Cleanup {
    Impl& impl;
    ~Cleanup() {
      for (auto& slot : impl.slots) {
        if (slot->busy) impl.Stop(slot.get());
        slot->queue.clear();
        slot->pending = false;
      }
    }
  } cleanup{impl};
  for (size_t i = 0; i < requests.size(); ++i) {
    const size_t s = requests[i].server;
    if (s >= impl.slots.size()) {
      fail(i, CURLE_BAD_FUNCTION_ARGUMENT, curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
      continue;
    }
    Slot* slot = impl.slots[s].get();
    if (!slot->easy || impl.multi == nullptr) {
      fail(i, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
      continue;
    }
    slot->queue.push_back(i);
    if (!slot->pending) {
      slot->pending = true;
      ready.push_back(slot);
    }
  }
  size_t in_flight = 0;
  auto fill = [&] {
    while (in_flight < impl.options.max_parallel && !ready.empty()) {
      Slot* slot = ready.front();
      ready.pop_front();
      slot->pending = false;
      std::chrono::milliseconds limit = impl.options.deadline;
      if (until != SteadyClock::time_point::max()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()));
      }
      if (limit.count() <= 0) {
        // Its turn came after the round's end: it is not sent, nor what
        // waits behind it.
        while (!slot->queue.empty()) {
          const size_t index = slot->queue.front();
          slot->queue.pop_front();
          responses[index].not_sent = true;
          fail(index, CURLE_OPERATION_TIMEDOUT, "the round's deadline had passed");
        }
        continue;
      }
      const size_t index = slot->queue.front();
      slot->queue.pop_front();
      slot->current = index;
      if (impl.Start(slot, requests[index], &responses[index], limit)) {
        in_flight++;
      } else {
        slot->response = nullptr;
        fail(index, CURLE_FAILED_INIT, "cannot start the transfer");
        if (!slot->queue.empty()) {
          slot->pending = true;
          ready.push_back(slot);
        }
      }
    }
  };
  fill();
  while (in_flight > 0) {
    impl.Wait(std::chrono::milliseconds(1000));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      const CURLcode code = msg->data.result;  // msg is freed by the removal in Finish
      impl.Finish(slot, code);
      in_flight--;
      if (!slot->queue.empty()) {
        slot->pending = true;
        ready.push_back(slot);
      }
      end(slot->current);
    }
    fill();
  }
  return responses;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vorn::fleet
