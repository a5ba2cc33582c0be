/*
 * Keeps one record per server of its last good list and how fresh that is, and answers queries
 * from those records without touching the network. A refresh picks server indices, sends the list
 * requests through the fanout, and judges each answer as it arrives into a result that moves the
 * server's freshness. Indices tie everything together: `servers_`, the fanout's endpoints and the
 * vectors handed out share the inventory's order, so SetInventory has to replace servers and
 * endpoints together. State and age are worked out from the freshness at the time asked for, not
 * stored.
 */
#include "fleet/console.h"

#include <algorithm>

namespace vorn::fleet {

// The JSON list is percent-encoded to fit a query string: the last parameter reads
// additional=%5B%22sync_shares%22%5D.
std::string ListTarget() {
  return "/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list&limit=-1&additional=" +
         UrlEncode("[\"sync_shares\"]");
}

namespace {

// Decides whether data fetched under the old entry still holds for the new one. Labels and the
// full token are left out on purpose: changing them does not affect what the list returns.
bool SameReach(const ServerEntry& a, const ServerEntry& b) {
  return a.base_url == b.base_url && a.ca_file == b.ca_file && a.pinned_key == b.pinned_key &&
         a.read_token == b.read_token;
}

// A transfer that ended without a whole HTTP answer.
Result JudgeTransfer(const Response& r) {
  switch (r.curl) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return Result::kIncompatible;
    // The fanout's body callback forces a write error when an answer outgrows its size limit, so
    // the server was reached and its answer is what failed.
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
      return Result::kServerError;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
      // Cut off after its head: the server is there but its answer failed.
      return r.http != 0 ? Result::kServerError : Result::kUnreachable;
    default:
      return Result::kUnreachable;
  }
}

}  // namespace

Console::Console(ConsoleOptions options)
    : options_(options), fanout_(options.fanout), random_(std::random_device{}()) {}

void Console::SetInventory(Inventory inventory) {
  std::vector<Server> servers;
  for (ServerEntry& entry : inventory.servers) {
    Server s;
    auto old = std::find_if(servers_.begin(), servers_.end(),
                            [&](const Server& o) { return o.entry.name == entry.name; });
    // Moves records, tag, digest and freshness over together; a tag without its records would be
    // of no use. The entry is then overwritten, so new labels or a new full token take effect even
    // where the data is kept.
    if (old != servers_.end() && SameReach(old->entry, entry)) s = std::move(*old);
    s.entry = entry;
    servers.push_back(std::move(s));
  }
  servers_ = std::move(servers);
  inventory_ = std::move(inventory);
  std::vector<Endpoint> endpoints;
  for (const Server& s : servers_) endpoints.push_back({s.entry.base_url, s.entry.ca_file, s.entry.pinned_key});
  fanout_.SetEndpoints(std::move(endpoints));
}

Request Console::ListRequest(size_t i, const std::string& if_none_match) const {
  Request r;
  r.server = i;
  r.target = ListTarget();
  r.token = servers_[i].entry.read_token;
  r.if_none_match = if_none_match;
  return r;
}

Result Console::TakeList(size_t i, const Response& response, Clock::time_point now) {
  Server& s = servers_[i];
  Observation obs;
  obs.at = now;
  // A random factor from 0.5 up to 1, drawn for each observation, so that servers failing together
  // need not share the same factor.
  obs.jitter = std::uniform_real_distribution<double>(0.5, 1.0)(random_);
  if (!response.answered()) {
    obs.result = JudgeTransfer(response);
    obs.error = response.error;
  } else if (response.http == 304) {
    // The records, tag and digest in hand are still right; only the freshness moves.
    obs.result = Result::kNotModified;
  } else if (response.http == 200) {
    auto records = std::make_shared<ClientRecords>();
    std::string error;
    int code = 0;
    if (ParseListAnswer(response.body, records.get(), &error, &code)) {
      obs.result = Result::kFull;
      // Taken before the move on the next line, which leaves `records` empty. Records, digest and
      // tag change only after a successful parse, so a bad answer leaves the earlier data in
      // place.
      s.digest = records->Digest();
      s.records = std::move(records);
      s.etag = response.etag;
    } else {
      // 102-104: not this API or version; 100 and the module's own codes:
      // the server failed to answer; anything that is no envelope: not ours.
      obs.result = code == 0 || (code >= 102 && code <= 104) ? Result::kIncompatible : Result::kServerError;
      obs.error = error;
    }
  } else if (response.http == 401 || response.http == 403) {
    obs.result = Result::kUnauthorized;
    obs.error = "HTTP " + std::to_string(response.http) + ": the read-only token was refused";
  } else if (response.http >= 500) {
    obs.result = Result::kServerError;
    obs.error = "HTTP " + std::to_string(response.http);
  } else {
    // Whatever is left, such as a 404, or a 302, since the fanout does not follow redirects.
    obs.result = Result::kIncompatible;
    obs.error = "HTTP " + std::to_string(response.http) + " for \"list\"";
  }
  s.freshness = Observe(s.freshness, obs, options_.rules);
  ++results_[obs.result];
  return obs.result;
}

void Console::RefreshServers(const std::vector<size_t>& which, Clock::time_point now) {
  std::vector<Request> requests;
  // The tag is sent only with records in hand: a 304 to a server without any would confirm data
  // that is not there.
  for (size_t i : which) requests.push_back(ListRequest(i, servers_[i].records ? servers_[i].etag : ""));
  const Clock::time_point started = Clock::now();
  // Each answer is taken as it arrives, while the others are in flight,
  // and observed then, so that a backoff counts from its own end.
  fanout_.Run(requests, std::chrono::steady_clock::time_point::max(), [&](size_t k, Response& r) {
    // The time elapsed is added to the caller's `now`, not read from the clock outright, so a
    // round given another time stays consistent: an answer 3 s into the round is observed at now +
    // 3 s.
    TakeList(which[k], r, now + (Clock::now() - started));
    r.body = std::string();  // parsed into the records; not kept twice
  });
  // The servers confirmed are due again together, one period after the
  // round began, so that the rounds do not fray into one per answer.
  for (size_t i : which) {
    Freshness& f = servers_[i].freshness;
    // Servers that failed keep the next attempt Observe gave them. For the others, answers 1 s and
    // 3 s into the round both lead to now + refresh.
    if (f.has_data && f.failures == 0 && f.confirmed >= now) f.next_attempt = now + options_.rules.refresh;
  }
}

void Console::Refresh(Clock::time_point now) {
  std::vector<size_t> due;
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (Due(servers_[i].freshness, now)) due.push_back(i);
  }
  RefreshServers(due, now);
}

// Passes over Due, so servers still in their backoff are asked as well.
void Console::RefreshAll(Clock::time_point now) {
  std::vector<size_t> all(servers_.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  RefreshServers(all, now);
}

Clock::time_point Console::NextDue() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Server& s : servers_) next = std::min(next, s.freshness.next_attempt);
  return next;
}

std::vector<ServerStatus> Console::Servers(Clock::time_point now) const {
  std::vector<ServerStatus> out;
  for (const Server& s : servers_) {
    ServerStatus st;
    st.server = s.entry.name;
    st.state = StateAt(s.freshness, now, options_.rules);
    st.age = AgeSeconds(s.freshness, now);
    st.error = s.freshness.last_error;
    // The state was judged just above for this same `now`; a server that has gone stale cannot
    // release even with a full token.
    st.can_release = st.state == State::kCurrent && s.entry.can_act();
    // 0 stands both for no data and for an empty list; a negative age tells them apart.
    st.clients = s.records ? s.records->size() : 0;
    st.labels = s.entry.labels;
    // Lets StatesAt judge the same status again later without the console.
    st.freshness = s.freshness;
    out.push_back(std::move(st));
  }
  return out;
}

void StatesAt(Clock::time_point now, const StateRules& rules, std::vector<ServerStatus>* servers,
              std::vector<ServerData>* data) {
  for (size_t i = 0; i < servers->size(); ++i) {
    ServerStatus& st = (*servers)[i];
    const State state = StateAt(st.freshness, now, rules);
    st.age = AgeSeconds(st.freshness, now);
    // Can only turn from true to false: the full token is not known here, so a permission that was
    // withheld is not granted afresh.
    st.can_release = st.can_release && state == State::kCurrent;
    st.state = state;
    // Paired by index, so both vectors must come from the same inventory; `data` may be null or
    // shorter.
    if (data != nullptr && i < data->size()) (*data)[i].state = state;
  }
}

Json::Value ServersAnswer(const std::vector<ServerStatus>& servers) {
  Json::Value list(Json::arrayValue);
  for (const ServerStatus& st : servers) {
    Json::Value s(Json::objectValue);
    s["server"] = st.server;
    s["state"] = StateName(st.state);
    s["age"] = st.age < 0 ? Json::Value() : Json::Value(st.age);
    s["error"] = st.error.empty() ? Json::Value() : Json::Value(st.error);
    s["can_release"] = st.can_release;
    // A server without data has no count: null, never 0.
    s["clients"] = st.age < 0 ? Json::Value() : Json::Value(static_cast<Json::UInt64>(st.clients));
    Json::Value labels(Json::objectValue);
    for (const auto& [k, v] : st.labels) labels[k] = v;
    s["labels"] = labels;
    list.append(s);
  }
  Json::Value answer(Json::objectValue);
  answer["servers"] = list;
  return answer;
}

// The qualifier is needed: inside the class the plain name finds this member and hides the free
// function.
Json::Value Console::ServersAnswer(Clock::time_point now) const { return fleet::ServersAnswer(Servers(now)); }

std::vector<ServerData> Console::Data(Clock::time_point now) const {
  std::vector<ServerData> data;
  for (const Server& s : servers_) {
    ServerData d;
    d.name = s.entry.name;
    d.labels = s.entry.labels;
    d.state = StateAt(s.freshness, now, options_.rules);
    // Shares the pointer. TakeList puts a new object in its place and does not alter the old one,
    // so a snapshot keeps the records it was given.
    d.records = s.records;
    d.etag = s.etag;
    d.digest = s.digest;
    data.push_back(std::move(d));
  }
  return data;
}

void Console::Remember(const ClientsPage& page) {
  // A tag seen again keeps its place in the order, so age counts from the first time it was
  // remembered.
  if (views_.count(page.etag)) return;
  views_[page.etag] = page.servers;
  view_order_.push_back(page.etag);
  // Map and order drop the same tag together. With 1024 kept, the 1025th new tag pushes out the
  // first.
  while (view_order_.size() > options_.views_kept) {
    views_.erase(view_order_.front());
    view_order_.erase(view_order_.begin());
  }
}

ClientsPage Console::Clients(const ClientQuery& query, Clock::time_point now) {
  ClientsPage page = QueryClients(Data(now), query);
  Remember(page);
  return page;
}

}  // namespace vorn::fleet
