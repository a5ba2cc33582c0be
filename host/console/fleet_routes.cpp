/*
 * Serves the console's web routes over a fleet of servers, with two kinds of threads behind the
 * handlers. The console thread owns the console state: it refreshes the servers when due, runs
 * posted jobs such as releases and inventory changes, and publishes an immutable snapshot after
 * either. Reader threads run the jobs that must ask servers during a request, for activity and
 * relayed metrics. Other reads are answered straight from the latest snapshot, with states
 * recomputed for the present moment. One mutex guards the queues, snapshot pointer, views and
 * counters, and one condition variable wakes both kinds of threads. Start must come before any
 * work is posted, and Stop lets the queued jobs finish.
 */
#include "console/fleet_routes.h"

#include <strings.h>

#include <algorithm>
#include <future>
#include <string_view>

#include <vorn/webapi.h>

#include "front_end/audit_journal.h"
#include "fleet/release.h"
#include "front_end/conditional.h"
#include "front_end/request_fields.h"

namespace vorn::serve {
namespace {

namespace vf = vorn::fleet;

constexpr char kServersPath[] = "/fleet/v1/servers";
constexpr char kClientsPath[] = "/fleet/v1/clients";
constexpr char kReleasePath[] = "/fleet/v1/release";
constexpr char kActivityPath[] = "/fleet/v1/activity";
constexpr char kDiscoveryPath[] = "/fleet/v1/sd";
// The closing slash matters: ServeRelay cuts exactly this prefix off the path and takes the rest
// as the server's name, and ServeDiscovery appends the encoded name to it.
constexpr char kRelayPath[] = "/fleet/v1/metrics/";
constexpr size_t kActivityMax = 1000;  // AuditJournal::kRecentLimit of each server

// The answer is marked no-store because it describes a passing moment; ServeClients sets its own
// headers instead, since its answers can be revalidated by ETag.
void SendJson(const Json::Value& answer, HttpResponse* response) {
  response->Set(200, "application/json", vf::AnswerText(answer));
  response->headers.emplace_back("Cache-Control", "no-store");
}

// The decoded NAME=VALUE pairs of a query string, repeats kept. False when
// one does not decode.
bool QueryPairs(const HttpRequest& request, std::multimap<std::string, std::string>* pairs) {
  // Each pass cuts one pair off the front. "a=1&&b" gives a with "1", skips the empty piece, then
  // gives b with an empty value. On failure the pairs decoded so far stay in the map, so callers
  // must drop it.
  std::string_view rest = request.query;
  while (request.has_query && !rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Split at the first '=' and before decoding, so "a=b=c" has the value text "b=c" and an
    // encoded '=' or '&' cannot act as a separator.
    const size_t eq = pair.find('=');
    std::string name, value;
    if (!DecodeComponent(pair.substr(0, eq), &name) ||
        (eq != std::string_view::npos && !DecodeComponent(pair.substr(eq + 1), &value))) {
      return false;
    }
    pairs->emplace(std::move(name), std::move(value));
  }
  return true;
}

// The query of GET /fleet/v1/clients: "label.K=V" filters by the label K,
// "server=S" by the server; "token" (a login URL's) is no filter.
bool ClientQueryOf(const HttpRequest& request, vf::ClientQuery* query, std::string* error) {
  std::multimap<std::string, std::string> pairs, params;
  if (!QueryPairs(request, &pairs)) {
    *error = "the query does not decode";
    return false;
  }
  for (auto& [name, value] : pairs) {
    // Compared with the full name, before the prefix is cut: "label.token=x" is not skipped and
    // reaches the parser as token.
    if (name == "token" || name == "_") continue;
    // rfind with position 0 tests only the start of the name, so "label.site=x" becomes site with
    // "x", while "server=S" passes unchanged.
    params.emplace(name.rfind("label.", 0) == 0 ? name.substr(6) : name, value);
  }
  return vf::ParseClientQuery(params, query, error);
}

// One server's part of the activity: the entries of its GET /webapi/audit.
bool AuditEntries(const vf::Response& r, Json::Value* entries, std::string* error) {
  // Checked in order from transport to HTTP status to content, so that the error names the first
  // stage that failed. The entries are written only on success.
  if (!r.answered()) {
    *error = r.error.empty() ? "no answer" : r.error;
    return false;
  }
  if (r.http != 200) {
    *error = "HTTP " + std::to_string(r.http);
    return false;
  }
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string parse_error;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // isObject has to come before the member lookups, which need an object. A missing member reads
  // as null and fails its type check, so it ends as an error like any other malformed answer.
  if (!reader->parse(r.body.data(), r.body.data() + r.body.size(), &root, &parse_error) || !root.isObject() ||
      !root["success"].isBool() || !root["success"].asBool() || !root["data"]["entries"].isArray()) {
    *error = "not an audit answer";
    return false;
  }
  *entries = root["data"]["entries"];
  return true;
}

// An entry without a text time gives "", which sorts before any other text and so lands last in
// ServeActivity's newest-first order.
std::string EntryTime(const Json::Value& entry) {
  return entry.isObject() && entry["time"].isString() ? entry["time"].asString() : "";
}

}  // namespace

// console_ is built from options_, not from the parameter, which has been moved from by then;
// options_ must therefore stay declared ahead of console_ in the class. The journal is borrowed
// and may be null.
FleetService::FleetService(FleetServiceOptions options, vf::Inventory inventory, AuditJournal* journal)
    : options_(std::move(options)), journal_(journal), console_(options_.console) {
  console_.SetInventory(std::move(inventory));
  // Publishing here, before any thread exists, means snapshot() has something to return from the
  // first request on, even before the first refresh.
  Publish();
}

FleetService::~FleetService() { Stop(); }

// Call it once: assigning over a running console thread would end the process. A reader count of 0
// still starts one reader, as otherwise activity and relay requests would wait forever.
void FleetService::Start() {
  console_thread_ = std::thread([this] { RunConsole(); });
  for (size_t i = 0; i < std::max<size_t>(options_.readers, 1); ++i) {
    reader_threads_.emplace_back([this] { RunReader(); });
  }
}

// Ends the threads after they drain their queues, so exchanges already handed over still get their
// answer. It may be called again, as the destructor does, because joined threads are skipped. It
// must not run on one of the service's own threads, which cannot join itself. stop_ stays set, so
// the service is not meant to be restarted.
void FleetService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that a thread between testing its condition and going to sleep cannot
    // miss the change.
    stop_ = true;
  }
  wake_.notify_all();
  if (console_thread_.joinable()) console_thread_.join();
  for (std::thread& t : reader_threads_) {
    if (t.joinable()) t.join();
  }
  reader_threads_.clear();
}

void FleetService::PostConsole(ConsoleJob job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    console_jobs_.push_back(std::move(job));
  }
  // Console and reader threads sleep on the same condition variable. Waking just one could pick a
  // reader, which would go back to sleep and leave the job lying until the next round.
  wake_.notify_all();
}

void FleetService::PostReader(ReaderJob job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    reader_jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// Blocks until the console thread has taken the inventory over. That thread must be running, and a
// console job must not call this, since it would wait for itself.
void FleetService::SetInventory(vf::Inventory inventory) {
  // Shared with the job, so the promise still exists while set_value finishes, even if this
  // function has already returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> in_use = done->get_future();
  auto held = std::make_shared<vf::Inventory>(std::move(inventory));
  PostConsole([held, done](vf::Console* console) {
    console->SetInventory(std::move(*held));
    done->set_value();
  });
  in_use.wait();
}

// Touches console_ without a lock, so it belongs to the constructor or the console thread. The
// snapshot is built before the mutex is taken, so requests wait just for the pointer swap and the
// copy of the results. Handlers that hold an older snapshot keep it alive through their shared
// pointer.
void FleetService::Publish() {
  auto next = std::make_shared<Snapshot>();
  next->at = vf::Clock::now();
  next->servers = console_.Servers(next->at);
  // ServeClients pairs data[i] with servers[i], so the two lists must keep the same order and
  // length.
  next->data = console_.Data(next->at);
  next->entries = console_.inventory().servers;
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(next);
  results_ = console_.results();
}

std::shared_ptr<const FleetService::Snapshot> FleetService::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_;
}

// Each lap takes over all queued work, runs it without the mutex, and refreshes if the round is
// due. Running refreshes and jobs on one thread keeps them from overlapping, at the price that a
// job waits for a refresh in progress.
void FleetService::RunConsole() {
  vf::Clock::time_point next_round = vf::Clock::now();
  for (;;) {
    std::deque<ConsoleJob> jobs;
    std::vector<vf::ClientsPage> views;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Sleeps until the next round, a job or the stop. The first lap does not wait, since
      // next_round starts at the present.
      wake_.wait_until(lock, next_round, [&] { return stop_ || !console_jobs_.empty(); });
      // Jobs and views are taken under one lock. A view queued before a release was posted is thus
      // taken no later than that release, and the loops below remember views first.
      jobs.swap(console_jobs_);
      views.swap(views_);
      stopping = stop_;
    }
    // The views answered before a release came are known to it.
    for (const vf::ClientsPage& page : views) console_.Remember(page);
    for (ConsoleJob& job : jobs) job(&console_);
    if (!jobs.empty()) Publish();
    if (stopping) {
      std::lock_guard<std::mutex> lock(mu_);
      // Jobs may have been posted while this batch ran. With stop_ set the wait returns at once,
      // so the loop repeats until the queue is found empty.
      if (console_jobs_.empty()) return;
      continue;
    }
    const vf::Clock::time_point now = vf::Clock::now();
    // A release or a new inventory may have made a server due at once.
    if (!jobs.empty()) next_round = std::min(next_round, std::max(console_.NextDue(), now));
    if (now < next_round) continue;
    // The sum of all result counts grows when a server was asked. Comparing it before and after
    // tells real rounds from those where nobody was due, which would otherwise drag down the
    // measured durations.
    uint64_t asked_before = 0, asked_after = 0;
    for (const auto& [result, n] : console_.results()) asked_before += n;
    console_.Refresh(now);
    for (const auto& [result, n] : console_.results()) asked_after += n;
    const double took = std::chrono::duration<double>(vf::Clock::now() - now).count();
    Publish();
    if (asked_after != asked_before) {
      std::lock_guard<std::mutex> lock(mu_);
      ++rounds_;
      round_seconds_ += took;
      last_round_seconds_ = took;
    }
    // The next round when the next server falls due, at most a tick away
    // (a state turns stale with time alone) and at least a little, so that
    // a server due again at once does not spin the thread.
    const vf::Clock::time_point after = vf::Clock::now();
    // With a tick of 1 s, a server due in 300 ms sets the round there, one overdue gives 10 ms,
    // and one due in a minute gives 1 s. The tick must be at least 10 ms, as clamp needs ordered
    // bounds.
    next_round = std::clamp(console_.NextDue(), after + std::chrono::milliseconds(10), after + options_.tick);
  }
}

// Every reader has its own Fanout, so readers work side by side without locking it. A slow server
// holds up one reader while the others go on taking jobs.
void FleetService::RunReader() {
  vf::Fanout fanout(options_.console.fanout);
  for (;;) {
    ReaderJob job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !reader_jobs_.empty(); });
      if (reader_jobs_.empty()) return;  // stopping, and nothing left
      job = std::move(reader_jobs_.front());
      reader_jobs_.pop_front();
    }
    // Endpoints and entries come from the same snapshot, so index i means the same server in both;
    // jobs rely on this when they set Request::server. Holding snap also keeps the entries valid
    // while the job runs.
    const std::shared_ptr<const Snapshot> snap = snapshot();
    std::vector<vf::Endpoint> endpoints;
    for (const vf::ServerEntry& e : snap->entries) endpoints.push_back({e.base_url, e.ca_file, e.pinned_key});
    fanout.SetEndpoints(std::move(endpoints));
    job(&fanout, snap->entries);
  }
}

// Takes mu_, so the caller must not hold it. RenderMetrics shows only the outcomes it lists by
// name, so a new outcome has to be added there too.
void FleetService::Count(const char* family, const std::string& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[{family, outcome}];
}

std::vector<vf::ServerStatus> FleetService::ServersNow(const Snapshot& snap) const {
  // A copy, because the snapshot is shared with other threads and must not change.
  std::vector<vf::ServerStatus> servers = snap.servers;
  vf::StatesAt(vf::Clock::now(), options_.console.rules, &servers, nullptr);
  return servers;
}

Json::Value FleetService::ServersAnswer() const {
  return vf::ServersAnswer(ServersNow(*snapshot()));
}

void FleetService::ServeServers(Exchange* ex) const { SendJson(ServersAnswer(), &ex->response); }

void FleetService::ServeClients(Exchange* ex) {
  vf::ClientQuery query;
  std::string error;
  if (!ClientQueryOf(ex->request, &query, &error)) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, &ex->response, &ex->note);
    return;
  }
  const std::shared_ptr<const Snapshot> snap = snapshot();
  // The states as they stand now: a round that waits on a hung server must
  // not leave the others shown current past their stale time. The
  // snapshot's data serves as it is while no state has moved.
  std::vector<vf::ServerData> moved;
  const vf::Clock::time_point now = vf::Clock::now();
  for (size_t i = 0; i < snap->data.size(); ++i) {
    const vf::State state = vf::StateAt(snap->servers[i].freshness, now, options_.console.rules);
    if (state == snap->data[i].state) continue;
    // The whole list is copied at the first state that differs, then patched in place. If only the
    // second of three servers went stale, all three are copied and moved[1] is changed.
    if (moved.empty()) moved = snap->data;
    moved[i].state = state;
  }
  vf::ClientsPage page = vf::QueryClients(moved.empty() ? snap->data : moved, query);
  // Set ahead of the branch so that a 304 carries them as well. no-cache lets a client keep the
  // answer but makes it ask again each time, which is when If-None-Match comes in.
  ex->response.headers.emplace_back("ETag", page.etag);
  ex->response.headers.emplace_back("Cache-Control", "no-cache");
  const std::string if_none_match = ex->request.Header("If-None-Match");
  if (!if_none_match.empty() && NoneMatchNames(if_none_match, page.etag)) {
    ex->response.Set(304, "", "");
  } else {
    ex->response.Set(200, "application/json", vf::AnswerText(page.answer));
  }
  // Only what the view stood for is kept for a release, not its answer.
  page.answer = Json::Value();
  // A 304 is recorded too, since the client goes on showing that page and may release from it.
  // Nothing is woken for it: the console thread picks views up on its next lap.
  std::lock_guard<std::mutex> lock(mu_);
  views_.push_back(std::move(page));
}

Later FleetService::ServeRelease(Exchange* ex) {
  constexpr char kJson[] = "application/json";
  // Compares the first 16 characters without regard to case, so "Application/JSON; charset=utf-8"
  // is accepted.
  if (strncasecmp(ex->request.Header("Content-Type").c_str(), kJson, sizeof kJson - 1) != 0) {
    SetErrorAnswer(415, VORN::kErrorBadRequest, &ex->response, &ex->note);
    // An empty Later means the response is already complete; a filled one is run to post the work,
    // and that job must call Finish.
    return Later();
  }
  auto request = std::make_shared<vf::ReleaseRequest>();
  std::string error;
  if (!vf::ParseReleaseRequest(ex->request.body, request.get(), &error)) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, &ex->response, &ex->note);
    return Later();
  }
  ex->note.method = "release";
  // Set after parsing, so the console's name and the operator come from the configuration and the
  // credential, whatever the body says.
  request->console = ex->config->host_name;
  request->operator_name = CredentialLabel(ex->access, *ex->config, ex->session_label);
  return [this, ex, request] {
    PostConsole([this, ex, request](vf::Console* console) {
      // Runs on the console thread, the one place where console_ may be changed once the threads
      // have started.
      const std::vector<vf::ItemOutcome> outcomes = console->Release(*request);
      const Json::Value answer = vf::OutcomeAnswer(outcomes, request->dry_run);
      // Counted per item, not per request: a release of three items adds three.
      for (const vf::ItemOutcome& o : outcomes) Count("releases", vf::OutcomeName(o.outcome));
      if (journal_ != nullptr) {
        // Who released what, and how it ended, in the console's own journal.
        Json::Value entry(Json::objectValue);
        entry["time"] = TimeText(std::chrono::system_clock::now());
        entry["call"] = journal_->NewCall();
        entry["phase"] = "ended";
        entry["remote"] = ex->request.remote;
        entry["credential"] = AccessName(ex->access);
        entry["label"] = request->operator_name;
        entry["method"] = "release";
        entry["id_type"] = request->id_type;
        entry["view"] = request->view;
        entry["dry_run"] = request->dry_run;
        entry["items"] = answer["items"];
        // Fixed, because SendJson below answers 200 even when single items failed; their outcomes
        // are in the items.
        entry["http"] = 200;
        journal_->Record(std::move(entry));
      }
      SendJson(answer, &ex->response);
      ex->Finish();
    });
  };
}

Later FleetService::ServeActivity(Exchange* ex) {
  std::multimap<std::string, std::string> pairs;
  size_t limit = options_.activity_limit;
  if (!QueryPairs(ex->request, &pairs)) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, &ex->response, &ex->note);
    return Later();
  }
  if (auto it = pairs.find("limit"); it != pairs.end()) {
    const std::string& text = it->second;
    // Length and digits are checked before stoul, which therefore can neither throw nor overflow.
    // "0050" is read as 50, while "0", "1001" and "-5" are refused.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) < 1 || std::stoul(text) > kActivityMax) {
      SetErrorAnswer(400, VORN::kErrorBadRequest, &ex->response, &ex->note);
      return Later();
    }
    limit = std::stoul(text);
  }
  return [this, ex, limit] {
    PostReader([this, ex, limit](vf::Fanout* fanout, const std::vector<vf::ServerEntry>& entries) {
      std::vector<vf::Request> requests;
      for (size_t i = 0; i < entries.size(); ++i) {
        vf::Request r;
        r.server = i;
        // Each server is asked for the full limit, because the newest entries overall may all come
        // from one server.
        r.target = "/webapi/audit?limit=" + std::to_string(limit);
        r.token = entries[i].read_token;
        requests.push_back(std::move(r));
      }
      const std::vector<vf::Response> responses = fanout->Run(requests);
      std::vector<Json::Value> merged;
      Json::Value missing(Json::arrayValue), errors(Json::objectValue);
      for (size_t i = 0; i < entries.size(); ++i) {
        Json::Value got;
        std::string error;
        if (!AuditEntries(responses[i], &got, &error)) {
          // One failing server does not fail the answer: it is named in "missing", explained in
          // "errors", and the others' entries are still sent.
          missing.append(entries[i].name);
          errors[entries[i].name] = error;
          Count("reads", "activity_failed");
          continue;
        }
        Count("reads", "activity");
        for (Json::Value& e : got) {
          if (!e.isObject()) continue;
          e["server"] = entries[i].name;
          merged.push_back(std::move(e));
        }
      }
      // Newest first by comparing the times as text, so entries with equal times keep the
      // inventory's order. With limit 2, times 10:05 and 10:01 from one server and 10:03 from
      // another leave 10:05 and 10:03.
      std::stable_sort(merged.begin(), merged.end(),
                       [](const Json::Value& a, const Json::Value& b) { return EntryTime(a) > EntryTime(b); });
      if (merged.size() > limit) merged.resize(limit);
      Json::Value answer(Json::objectValue);
      answer["entries"] = Json::Value(Json::arrayValue);
      for (Json::Value& e : merged) answer["entries"].append(std::move(e));
      answer["partial"] = !missing.empty();
      answer["missing"] = missing;
      answer["errors"] = errors;
      SendJson(answer, &ex->response);
      // The last use of ex: once finished, the exchange is no longer the job's to touch.
      ex->Finish();
    });
  };
}

void FleetService::ServeDiscovery(Exchange* ex) const {
  const std::shared_ptr<const Snapshot> snap = snapshot();
  // The console as the scraper reached it: every server is scraped through it.
  const std::string self = ex->request.Header("Host");
  // Made an array from the start, so an empty inventory answers [] and not null.
  Json::Value groups(Json::arrayValue);
  for (const vf::ServerEntry& e : snap->entries) {
    Json::Value group(Json::objectValue);
    group["targets"].append(self);
    Json::Value labels(Json::objectValue);
    for (const auto& [k, v] : e.labels) labels[k] = v;
    // Written after the inventory's labels, so a label of the same name cannot redirect the
    // scrape. Prometheus takes path and scheme from these two labels; the name is encoded here and
    // decoded again in ServeRelay.
    labels["__metrics_path__"] = kRelayPath + vf::UrlEncode(e.name);
    labels["__scheme__"] = ex->config->tls ? "https" : "http";
    group["labels"] = labels;
    groups.append(group);
  }
  SendJson(groups, &ex->response);
}

Later FleetService::ServeRelay(Exchange* ex) {
  std::string name;
  const std::shared_ptr<const Snapshot> snap = snapshot();
  // sizeof counts the closing null, so 19 - 1 = 18 characters are cut off. The path must start
  // with the prefix, as substr throws on a shorter one.
  if (!DecodeComponent(std::string_view(ex->request.path).substr(sizeof kRelayPath - 1), &name) ||
      std::none_of(snap->entries.begin(), snap->entries.end(),
                   [&](const vf::ServerEntry& e) { return e.name == name; })) {
    SetErrorAnswer(404, VORN::kErrorBadRequest, &ex->response, &ex->note);
    return Later();
  }
  return [this, ex, name] {
    PostReader([this, ex, name](vf::Fanout* fanout, const std::vector<vf::ServerEntry>& entries) {
      // Looked up again because the inventory may have changed while the job was queued; the index
      // must fit the entries whose endpoints this reader has just set.
      auto at = std::find_if(entries.begin(), entries.end(), [&](const vf::ServerEntry& e) { return e.name == name; });
      if (at == entries.end()) {
        SetErrorAnswer(404, VORN::kErrorBadRequest, &ex->response, &ex->note);
        ex->Finish();
        return;
      }
      vf::Request r;
      r.server = static_cast<size_t>(at - entries.begin());
      r.target = kMetricsPath;
      r.token = at->read_token;
      const vf::Response got = fanout->Run({r}).front();
      if (got.answered() && got.http == 200) {
        Count("reads", "metrics");
        ex->response.Set(200, "text/plain; version=0.0.4; charset=utf-8", got.body);
      } else {
        // The scrape fails (Prometheus's `up` is 0 for the server), with why.
        Count("reads", "metrics_failed");
        ex->response.Set(502, "text/plain",
                         "server " + name + ": " +
                             (got.answered() ? "HTTP " + std::to_string(got.http) : got.error) + "\n");
      }
      ex->Finish();
    });
  };
}

// The handlers capture this, so the service must outlive the routes. The reads accept any
// credential, while the release demands the full one.
std::vector<Route> FleetService::Routes() {
  const auto get = [](const char* path, Handler handler) {
    return Route{path, "fleet", "GET", Credential::kAny, BodyUse::kNone, nullptr, std::move(handler)};
  };
  std::vector<Route> routes;
  routes.push_back(get(kServersPath, Answering([this](Exchange* ex) { ServeServers(ex); })));
  routes.push_back(get(kClientsPath, Answering([this](Exchange* ex) { ServeClients(ex); })));
  routes.push_back(get(kActivityPath, [this](Exchange* ex) { return ServeActivity(ex); }));
  routes.push_back(get(kDiscoveryPath, Answering([this](Exchange* ex) { ServeDiscovery(ex); })));
  Route relay = get(kRelayPath, [this](Exchange* ex) { return ServeRelay(ex); });
  // The server's name follows the prefix, so this route has to match paths below its own.
  relay.below = true;
  routes.push_back(std::move(relay));
  routes.push_back(Route{kReleasePath, "fleet_release", "POST", Credential::kFull, BodyUse::kLarge, nullptr,
                         [this](Exchange* ex) { return ServeRelease(ex); }});
  return routes;
}

void FleetService::RenderMetrics(MetricsText* text) const {
  // Must come before the lock: snapshot() takes mu_ itself, and locking it twice on one thread
  // would deadlock.
  const std::vector<vf::ServerStatus> servers = ServersNow(*snapshot());
  std::lock_guard<std::mutex> lock(mu_);
  text->Family("vorn_fleet_servers", "gauge", "Servers of the inventory by the state of the console's data.");
  for (vf::State state : {vf::State::kNeverSeen, vf::State::kCurrent, vf::State::kDegraded, vf::State::kStale,
                          vf::State::kUnreachable, vf::State::kUnauthorized, vf::State::kIncompatible}) {
    const auto n = std::count_if(servers.begin(), servers.end(),
                                 [&](const vf::ServerStatus& s) { return s.state == state; });
    text->Sample("vorn_fleet_servers", std::string("state=\"") + vf::StateName(state) + "\"", static_cast<double>(n));
  }
  text->Family("vorn_fleet_server_age_seconds", "gauge",
               "Age of the console's data of each server; absent for a server without data.");
  for (const vf::ServerStatus& s : servers) {
    // A negative age stands for no data, so the sample is left out instead of showing a misleading
    // number.
    if (s.age >= 0) text->Sample("vorn_fleet_server_age_seconds", "server=\"" + LabelValue(s.server) + "\"", s.age);
  }
  text->Family("vorn_fleet_refresh_rounds_total", "counter", "Refresh rounds that asked at least one server.");
  text->Sample("vorn_fleet_refresh_rounds_total", "", static_cast<double>(rounds_));
  text->Family("vorn_fleet_refresh_round_seconds", "summary", "Duration of the refresh rounds.");
  text->Sample("vorn_fleet_refresh_round_seconds_sum", "", round_seconds_);
  // Sum and count give the mean duration: 1.5 s over 3 rounds is 0.5 s. Both grow together in
  // RunConsole under the mutex.
  text->Sample("vorn_fleet_refresh_round_seconds_count", "", static_cast<double>(rounds_));
  text->Family("vorn_fleet_refresh_last_round_seconds", "gauge", "Duration of the last refresh round.");
  text->Sample("vorn_fleet_refresh_last_round_seconds", "", last_round_seconds_);
  text->Family("vorn_fleet_server_requests_total", "counter",
               "The servers' answers to the refresh's \"list\", by how they were judged.");
  for (vf::Result r : {vf::Result::kFull, vf::Result::kNotModified, vf::Result::kServerError, vf::Result::kUnreachable,
                       vf::Result::kUnauthorized, vf::Result::kIncompatible}) {
    const auto it = results_.find(r);
    // A result not yet seen is sent as 0, so its series exists from the start and its first
    // increase shows up in rates.
    text->Sample("vorn_fleet_server_requests_total", std::string("result=\"") + vf::ResultName(r) + "\"",
                 it == results_.end() ? 0.0 : static_cast<double>(it->second));
  }
  text->Family("vorn_fleet_releases_total", "counter", "Items of releases by their outcome.");
  for (const char* o : {"released", "still_paired", "unknown", "failed", "refused", "would_release", "not_listed"}) {
    const auto it = counts_.find({"releases", o});
    text->Sample("vorn_fleet_releases_total", std::string("outcome=\"") + o + "\"",
                 it == counts_.end() ? 0.0 : static_cast<double>(it->second));
  }
  text->Family("vorn_fleet_reads_total", "counter",
               "Servers' audit journals (activity) and metrics (relay) read, and those that failed.");
  for (const char* o : {"activity", "activity_failed", "metrics", "metrics_failed"}) {
    const auto it = counts_.find({"reads", o});
    text->Sample("vorn_fleet_reads_total", std::string("read=\"") + o + "\"",
                 it == counts_.end() ? 0.0 : static_cast<double>(it->second));
  }
}

}  // namespace vorn::serve
