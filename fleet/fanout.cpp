#include "fleet/fanout.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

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

// What one run shares between the threads that drive it. Each request is
// touched by its server's driver alone until it is final.
struct Round {
  Round(const std::vector<Request>& requests, std::vector<Response>& responses, SteadyClock::time_point until)
      : requests(requests), responses(responses), until(until) {}
  const std::vector<Request>& requests;
  std::vector<Response>& responses;
  SteadyClock::time_point until;
  bool report = false;          // the caller wants each final response as it comes
  std::atomic<bool> stop{false};  // the caller leaves early: drop every transfer
  std::mutex mutex;
  std::condition_variable finished;  // a helper ended its part
  std::vector<size_t> finals;  // GUARDED_BY(mutex): helpers' final responses not yet handed over
  size_t helping = 0;          // GUARDED_BY(mutex): helpers still driving their part
};

// One multi handle, the servers whose handles it drives, and the epoll set
// its driver waits in. Every server belongs to one shard for the Fanout's
// life (its index modulo the number of shards), so its connection stays in
// that multi handle's cache.
struct Shard {
  CURLM* multi = nullptr;
  UniqueFd epoll;
  UniqueFd wake;  // an eventfd in `epoll`: another thread asks the driver to look up
  // When libcurl wants to be called for its timeouts (max() for never).
  SteadyClock::time_point timer = SteadyClock::time_point::max();
  size_t budget = 1;  // its share of max_parallel
  std::chrono::milliseconds deadline{0};  // each transfer's

  // A run's part: servers with requests waiting and no transfer in flight,
  // in turn (one that ends a transfer with more to send goes to the back).
  std::deque<Slot*> ready;
  size_t in_flight = 0;

  // A helper thread drives this shard when it is not the caller's.
  std::thread helper;
  std::mutex mutex;
  std::condition_variable assigned;
  Round* round = nullptr;  // GUARDED_BY(mutex): the run to drive
  bool exiting = false;    // GUARDED_BY(mutex)

  bool Open() {
    epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll || !wake) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake.get();
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return false;
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Shard::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Shard::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  void Close() {
    if (multi != nullptr) curl_multi_cleanup(multi);  // may still tell OnSocket of closed sockets
    multi = nullptr;
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!write(wake.get(), &one, sizeof one);
  }

  // libcurl's word on what to watch of `socket`. A socket it watches
  // carries a mark (curl_multi_assign) until it says CURL_POLL_REMOVE, so a
  // change of what to watch is one call.
  static int OnSocket(CURL*, curl_socket_t socket, int what, void* user, void* marked) {
    Shard* shard = static_cast<Shard*>(user);
    const int fd = shard->epoll.get();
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
    if (marked == nullptr) curl_multi_assign(shard->multi, socket, shard);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    Shard* shard = static_cast<Shard*>(user);
    shard->timer = timeout_ms < 0 ? SteadyClock::time_point::max()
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

  // Waits for libcurl's sockets, its next timeout (at most `most`) or a
  // wake-up, and lets libcurl act on what happened.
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
      if (events[i].data.fd == wake.get()) {
        uint64_t count = 0;
        (void)!read(wake.get(), &count, sizeof count);
        continue;
      }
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

  // Starts transfers of the ready servers up to the budget; `final(index)`
  // for each request that ends without one.
  template <typename Final>
  void Fill(Round& round, const Final& final) {
    while (in_flight < budget && !ready.empty()) {
      Slot* slot = ready.front();
      ready.pop_front();
      slot->pending = false;
      std::chrono::milliseconds limit = std::chrono::milliseconds::max();
      if (round.until != SteadyClock::time_point::max()) {
        limit = std::chrono::duration_cast<std::chrono::milliseconds>(round.until - SteadyClock::now());
      }
      if (limit.count() <= 0) {
        // Its turn came after the round's end: it is not sent, nor what
        // waits behind it.
        while (!slot->queue.empty()) {
          const size_t index = slot->queue.front();
          slot->queue.pop_front();
          Response& late = round.responses[index];
          late.not_sent = true;
          late.curl = CURLE_OPERATION_TIMEDOUT;
          late.error = "the round's deadline had passed";
          final(index);
        }
        continue;
      }
      const size_t index = slot->queue.front();
      slot->queue.pop_front();
      slot->current = index;
      if (Start(slot, round.requests[index], &round.responses[index], std::min(limit, deadline))) {
        in_flight++;
      } else {
        slot->response = nullptr;
        round.responses[index].curl = CURLE_FAILED_INIT;
        round.responses[index].error = "cannot start the transfer";
        final(index);
        Requeue(slot);
      }
    }
  }

  void Requeue(Slot* slot) {
    if (slot->queue.empty()) return;
    slot->pending = true;
    ready.push_back(slot);
  }

  // Hands over the transfers that ended.
  template <typename Final>
  void Collect(const Final& final) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      const CURLcode code = msg->data.result;  // msg is freed by the removal in Finish
      Finish(slot, code);
      in_flight--;
      Requeue(slot);
      final(slot->current);
    }
  }

  bool Idle() const { return in_flight == 0 && ready.empty(); }
};

struct Fanout::Impl {
  FanoutOptions options;
  bool working = false;  // every shard opened
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<std::unique_ptr<Slot>> slots;

  ~Impl() {
    for (size_t k = 1; k < shards.size(); ++k) {
      Shard& shard = *shards[k];
      if (!shard.helper.joinable()) continue;
      {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.exiting = true;
      }
      shard.assigned.notify_one();
      shard.helper.join();
    }
    slots.clear();  // the easy handles first, then the multi handles holding their connections
    for (auto& shard : shards) shard->Close();
  }

  Shard& ShardOf(size_t server) { return *shards[server % shards.size()]; }

  // The part of a run that `shard`'s servers make, on a helper thread:
  // each final response goes to the caller's list when the caller wants
  // them.
  void Help(size_t k, Round& round) {
    Shard& shard = *shards[k];
    auto final = [&](size_t index) {
      if (!round.report) return;
      {
        std::lock_guard<std::mutex> lock(round.mutex);
        round.finals.push_back(index);
      }
      shards[0]->Wake();
    };
    shard.Fill(round, final);
    while (!shard.Idle() && !round.stop) {
      shard.Wait(std::chrono::milliseconds(1000));
      shard.Collect(final);
      shard.Fill(round, final);
    }
    Drop(k);
    {
      std::lock_guard<std::mutex> lock(round.mutex);
      round.helping--;
      // Within the lock: once it is released, the caller may leave Run and
      // `round` with it.
      round.finished.notify_one();
    }
    shards[0]->Wake();
  }

  // Ends shard `k`'s part of a run wherever it stands: its transfers off
  // the multi handle, its queues forgotten.
  void Drop(size_t k) {
    Shard& shard = *shards[k];
    for (Slot* slot : shard.ready) {
      slot->queue.clear();
      slot->pending = false;
    }
    shard.ready.clear();
    for (size_t i = k; i < slots.size(); i += shards.size()) {
      Slot* slot = slots[i].get();
      if (slot->busy) shard.Stop(slot);
      slot->queue.clear();
    }
    shard.in_flight = 0;
  }

  void HelperLoop(size_t k) {
    Shard& shard = *shards[k];
    std::unique_lock<std::mutex> lock(shard.mutex);
    for (;;) {
      shard.assigned.wait(lock, [&] { return shard.exiting || shard.round != nullptr; });
      if (shard.exiting) return;
      Round* round = std::exchange(shard.round, nullptr);
      lock.unlock();
      Help(k, *round);
      lock.lock();
    }
  }
};

namespace {

// Every 8 transfers in flight at once get a driver, up to one per core:
// a request's send on loopback costs its sender the wake-up of the server's
// process (in the kernel, about 10 us here), and one thread sending 50 of
// them in turn is what an idle round of 50 servers waits for.
constexpr size_t kTransfersPerDriver = 8;
constexpr size_t kMostDrivers = 8;

// Every signal blocked in this thread while it lives (threads started
// meanwhile keep that mask).
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

size_t Drivers(size_t max_parallel) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>((max_parallel + kTransfersPerDriver - 1) / kTransfersPerDriver, 1,
                            std::min(kMostDrivers, cores));
}

}  // namespace

Fanout::Fanout(FanoutOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  Impl& impl = *impl_;
  impl.options = options;
  if (impl.options.max_parallel == 0) impl.options.max_parallel = 1;
  const size_t drivers = Drivers(impl.options.max_parallel);
  impl.working = true;
  for (size_t k = 0; k < drivers; ++k) {
    auto shard = std::make_unique<Shard>();
    // max_parallel shared out whole: the shards' budgets add up to it.
    shard->budget = impl.options.max_parallel / drivers + (k < impl.options.max_parallel % drivers ? 1 : 0);
    shard->deadline = impl.options.deadline;
    impl.working = impl.working && shard->Open();
    impl.shards.push_back(std::move(shard));
  }
  if (!impl.working) return;  // every request fails with CURLE_FAILED_INIT
  // The helpers take no signals: the process's own threads keep them as
  // they arranged (a signalfd, say).
  SignalsBlocked blocked;
  for (size_t k = 1; k < drivers; ++k) impl.shards[k]->helper = std::thread([&impl, k] { impl.HelperLoop(k); });
}

Fanout::~Fanout() = default;

void Fanout::SetEndpoints(std::vector<Endpoint> endpoints) {
  Impl& impl = *impl_;
  std::vector<std::unique_ptr<Slot>> slots;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i < impl.slots.size() && SameEndpoint(impl.slots[i]->endpoint, endpoints[i])) {
      slots.push_back(std::move(impl.slots[i]));
      continue;
    }
    auto slot = std::make_unique<Slot>();
    slot->endpoint = std::move(endpoints[i]);
    slot->max_body = impl.options.max_body;
    slot->easy.reset(curl_easy_init());
    if (slot->easy) SetServerOptions(slot.get());
    slots.push_back(std::move(slot));
  }
  impl.slots = std::move(slots);
  const size_t per_shard = (impl.slots.size() + impl.shards.size() - 1) / impl.shards.size();
  for (auto& shard : impl.shards) {
    if (shard->multi != nullptr) curl_multi_setopt(shard->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(per_shard * 2 + 4));
  }
}

size_t Fanout::servers() const { return impl_->slots.size(); }

std::vector<Response> Fanout::Run(const std::vector<Request>& requests, SteadyClock::time_point until,
                                  const std::function<void(size_t, Response&)>& done) {
  std::vector<Response> responses(requests.size());
  Impl& impl = *impl_;
  Round round(requests, responses, until);
  round.report = static_cast<bool>(done);
  auto end = [&](size_t index) {
    if (done) done(index, responses[index]);
  };
  // Whatever leaves this run (a callback that throws included) first stops
  // the helpers, whose parts refer to this frame, then drops what is left.
  struct Leave {
    Impl& impl;
    Round& round;
    ~Leave() {
      std::unique_lock<std::mutex> lock(round.mutex);
      if (round.helping > 0) {
        round.stop = true;
        for (size_t k = 1; k < impl.shards.size(); ++k) impl.shards[k]->Wake();
        round.finished.wait(lock, [&] { return round.helping == 0; });
      }
      lock.unlock();
      for (size_t k = 0; k < impl.shards.size(); ++k) impl.Drop(k);
    }
  } leave{impl, round};
  for (size_t i = 0; i < requests.size(); ++i) {
    const size_t s = requests[i].server;
    const CURLcode refused = s >= impl.slots.size()                   ? CURLE_BAD_FUNCTION_ARGUMENT
                             : !impl.slots[s]->easy || !impl.working ? CURLE_FAILED_INIT
                                                                      : CURLE_OK;
    if (refused != CURLE_OK) {
      responses[i].curl = refused;
      responses[i].error = curl_easy_strerror(refused);
      end(i);
      continue;
    }
    Slot* slot = impl.slots[s].get();
    slot->queue.push_back(i);
    if (!slot->pending) {
      slot->pending = true;
      impl.ShardOf(s).ready.push_back(slot);
    }
  }
  Shard& own = *impl.shards[0];
  for (size_t k = 1; k < impl.shards.size(); ++k) {
    Shard& shard = *impl.shards[k];
    if (shard.ready.empty()) continue;
    {
      std::lock_guard<std::mutex> lock(round.mutex);
      round.helping++;
    }
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      shard.round = &round;
    }
    shard.assigned.notify_one();
  }
  own.Fill(round, end);
  for (;;) {
    std::vector<size_t> finals;
    size_t helping = 0;
    {
      std::lock_guard<std::mutex> lock(round.mutex);
      finals.swap(round.finals);
      helping = round.helping;
    }
    for (size_t index : finals) end(index);
    if (!finals.empty()) continue;  // their wake-up is spent: look again before waiting
    if (own.Idle() && helping == 0) break;
    own.Wait(std::chrono::milliseconds(1000));
    own.Collect(end);
    own.Fill(round, end);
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
