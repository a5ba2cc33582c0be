#include "fleet/fanout.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool SameEndpoint(const Endpoint& a, const Endpoint& b) {
  return a.base_url == b.base_url && a.ca_file == b.ca_file && a.pinned_key == b.pinned_key;
}

}  // namespace

// One server's handle and what its transfer in flight owns.
struct Slot {
  Endpoint endpoint;
  Easy easy;
  std::deque<size_t> queue;  // indices of requests waiting for this server
  bool busy = false;
  size_t current = 0;  // the request in flight while busy
  Slist headers;
  Response* response = nullptr;
  size_t max_body = 0;
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Slot* slot = static_cast<Slot*>(user);
  const size_t n = size * count;
  if (slot->response->body.size() + n > slot->max_body) return 0;  // CURLE_WRITE_ERROR
  slot->response->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Slot* slot = static_cast<Slot*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  // A new status line (after a 100 Continue) starts a new head.
  if (line.rfind("HTTP/", 0) == 0) slot->response->etag.clear();
  const size_t colon = line.find(':');
  if (colon == 4) {
    std::string name = line.substr(0, 4);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "etag") {
      std::string value = line.substr(colon + 1);
      const size_t first = value.find_first_not_of(" \t");
      const size_t last = value.find_last_not_of(" \t\r\n");
      slot->response->etag = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
  }
  return n;
}

}  // namespace

struct Fanout::Impl {
  FanoutOptions options;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;

  ~Impl() {
    slots.clear();  // the easy handles first, then the multi handle holding their connections
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Sets up `slot`'s handle for `request` and adds it to the multi handle;
  // the transfer may take `limit`.
  bool Start(Slot* slot, const Request& request, Response* response, std::chrono::milliseconds limit) {
    CURL* easy = slot->easy.get();
    curl_easy_reset(easy);
    slot->response = response;
    slot->max_body = options.max_body;
    slot->error[0] = '\0';
    const std::string url = slot->endpoint.base_url + request.target;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!slot->endpoint.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, slot->endpoint.ca_file.c_str());
    if (!slot->endpoint.pinned_key.empty()) {
      curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, slot->endpoint.pinned_key.c_str());
    }
    const long deadline = static_cast<long>(limit.count());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, deadline);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, deadline);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot->error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, slot);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, slot);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (request.once) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    if (!request.token.empty()) add("Authorization: Bearer " + request.token);
    if (!request.if_none_match.empty()) add("If-None-Match: " + request.if_none_match);
    add("Expect:");  // no 100-continue round trip for small forms
    for (const std::string& h : request.headers) add(h);
    slot->headers.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (request.post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, slot);
    slot->busy = true;
    return curl_multi_add_handle(multi, easy) == CURLM_OK;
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
    curl_multi_remove_handle(multi, easy);
    slot->headers.reset();
    slot->busy = false;
  }
};

Fanout::Fanout(FanoutOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = options;
  if (impl_->options.max_parallel == 0) impl_->options.max_parallel = 1;
  impl_->multi = curl_multi_init();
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
    slot->easy.reset(curl_easy_init());
    slots.push_back(std::move(slot));
  }
  impl_->slots = std::move(slots);
  if (impl_->multi != nullptr) {
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(impl_->slots.size() * 2 + 4));
  }
}

size_t Fanout::servers() const { return impl_->slots.size(); }

std::vector<Response> Fanout::Run(const std::vector<Request>& requests, std::chrono::steady_clock::time_point until) {
  std::vector<Response> responses(requests.size());
  Impl& impl = *impl_;
  for (size_t i = 0; i < requests.size(); ++i) {
    const size_t s = requests[i].server;
    if (s >= impl.slots.size() || !impl.slots[s]->easy || impl.multi == nullptr) {
      responses[i].curl = s >= impl.slots.size() ? CURLE_BAD_FUNCTION_ARGUMENT : CURLE_FAILED_INIT;
      responses[i].error = curl_easy_strerror(responses[i].curl);
      continue;
    }
    impl.slots[s]->queue.push_back(i);
  }
  size_t in_flight = 0;
  size_t next_slot = 0;  // where the search for work starts, so that servers take turns
  auto fill = [&] {
    for (size_t looked = 0; looked < impl.slots.size() && in_flight < impl.options.max_parallel; ++looked) {
      Slot* slot = impl.slots[(next_slot + looked) % impl.slots.size()].get();
      if (slot->busy) continue;
      std::chrono::milliseconds limit = impl.options.deadline;
      if (until != std::chrono::steady_clock::time_point::max()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now()));
      }
      // A request whose turn comes after the round's end is not sent.
      while (limit.count() <= 0 && !slot->queue.empty()) {
        Response& late = responses[slot->queue.front()];
        late.curl = CURLE_OPERATION_TIMEDOUT;
        late.not_sent = true;
        late.error = "the round's deadline had passed";
        slot->queue.pop_front();
      }
      if (slot->queue.empty()) continue;
      const size_t index = slot->queue.front();
      slot->queue.pop_front();
      slot->current = index;
      if (impl.Start(slot, requests[index], &responses[index], limit)) {
        in_flight++;
      } else {
        slot->busy = false;
        responses[index].curl = CURLE_FAILED_INIT;
        responses[index].error = "cannot start the transfer";
      }
    }
    if (!impl.slots.empty()) next_slot = (next_slot + 1) % impl.slots.size();
  };
  fill();
  while (in_flight > 0) {
    int running = 0;
    curl_multi_perform(impl.multi, &running);
    int left = 0;
    bool ended = false;
    while (CURLMsg* msg = curl_multi_info_read(impl.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      impl.Finish(slot, msg->data.result);
      in_flight--;
      ended = true;
    }
    if (ended) {
      fill();
      continue;
    }
    curl_multi_poll(impl.multi, nullptr, 0, 100, nullptr);
  }
  // A slot whose transfer could not start leaves its queue behind.
  for (auto& slot : impl.slots) {
    for (size_t index : slot->queue) {
      responses[index].curl = CURLE_FAILED_INIT;
      responses[index].error = "cannot start the transfer";
    }
    slot->queue.clear();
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
