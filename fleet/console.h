// The console's core: the inventory, each server's freshness and data, the
// refresh rounds that keep them, the merged view, and releases. Everything
// the front end's /fleet/v1 routes answer comes from here.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <json/json.h>

#include "fleet/fanout.h"
#include "fleet/inventory.h"
#include "fleet/merged_view.h"
#include "fleet/release.h"
#include "fleet/server_state.h"

namespace vorn::fleet {

struct ConsoleOptions {
  StateRules rules;
  FanoutOptions fanout;
  size_t views_kept = 1024;  // view tags remembered for releases (the oldest forgotten first)
  // How long after a release ends its servers are fetched in full (at most
  // one refresh period). A server tags no answer of a registry changed
  // within its settling time (2 s), so a fetch at once would come back
  // untagged and be fetched in full again the round after; meanwhile the
  // console's copy already shows the release, and further releases (the
  // page's next batch, "Retry the failed") do not queue behind those
  // fetches. A server where nothing is known released is fetched at once.
  Clock::duration after_release = std::chrono::milliseconds(2500);
};

struct ServerStatus {
  std::string server;
  State state = State::kNeverSeen;
  double age = -1;  // seconds since its data was confirmed; -1 without data
  std::string error;  // the last failure; "" after a success
  bool can_release = false;  // current, and a full token
  size_t clients = 0;
  std::map<std::string, std::string> labels;
  Freshness freshness;  // what the state and age were judged from
};

// `servers` and `data`, as Console::Servers() and Console::Data() gave them
// at one time (both in inventory order), brought on to `now` by time alone:
// ages grow, and a server whose data was not confirmed within the stale
// time is stale and cannot release, even while the console's round that
// would confirm it still waits. Pure.
void StatesAt(Clock::time_point now, const StateRules& rules, std::vector<ServerStatus>* servers,
              std::vector<ServerData>* data);

// Not for concurrent use: one thread calls it at a time (the front end
// holds a lock around it). Refresh and Release block on the network, each
// for at most about one deadline per max_parallel servers.
class Console {
 public:
  explicit Console(ConsoleOptions options = {});
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Takes a new inventory (after LoadInventory succeeded). A server that
  // stays with the same address, certificate settings and read-only token
  // keeps its data and state; others start as never_seen.
  void SetInventory(Inventory inventory);
  const Inventory& inventory() const { return inventory_; }

  // One refresh round at `now`: every server whose backoff has passed gets
  // "list" (limit -1, additional ["sync_shares"]) with its read-only token,
  // with If-None-Match of the tag it holds. Blocks until the round ends.
  void Refresh(Clock::time_point now = Clock::now());
  // The same for every server, due or not.
  void RefreshAll(Clock::time_point now = Clock::now());

  std::vector<ServerStatus> Servers(Clock::time_point now = Clock::now()) const;
  // {"servers": [{"server", "state", "age", "error", "can_release", "clients", "labels"}]}
  Json::Value ServersAnswer(Clock::time_point now = Clock::now()) const;

  // The merged view; its tag is remembered for a release that names it.
  ClientsPage Clients(const ClientQuery& query, Clock::time_point now = Clock::now());

  // Per server of the items, in parallel: refused unless the server is
  // current and has a full token; with request.view, each server's data
  // revalidated against what that view showed (refused when it changed, or
  // for every item when the view is not known); then "delete" with the full
  // token and the server's own read-back of it (/webapi/outcome of the
  // delete's request id; where none is kept, "get" for clients or "list"
  // for shares) that decides each item. The console's copy drops what was
  // released, so the merged view shows it at once, and the server is due for
  // a full refresh options.after_release after the release. Nothing is
  // retried. A dry run stops after the checks.
  // The whole round ends within one deadline (options.fanout.deadline): a
  // request whose turn comes later is not sent (a delete not sent fails, a
  // read-back not sent leaves its items unknown).
  // The outcomes are in the order of the items.
  std::vector<ItemOutcome> Release(const ReleaseRequest& request, Clock::time_point now = Clock::now());

  // Each server as a query sees it at `now`, in inventory order: what
  // QueryClients() takes. The records are shared, not copied, so a caller
  // may query them on another thread while the console refreshes.
  std::vector<ServerData> Data(Clock::time_point now = Clock::now()) const;
  // Remembers the tag of `page` (made by QueryClients() over Data()) for a
  // release that names it, as Clients() does.
  void Remember(const ClientsPage& page);

  // When the next server falls due (its backoff or its period passed):
  // the earliest Due() time of all; Clock::time_point::max() without servers.
  Clock::time_point NextDue() const;

  // The attempts' results so far, counted by kind: every "list" a refresh
  // sent, as its answer was judged.
  const std::map<Result, uint64_t>& results() const { return results_; }

 private:
  struct Server {
    ServerEntry entry;
    Freshness freshness;
    std::shared_ptr<const ClientRecords> records;
    std::string etag, digest;
  };

  // Runs "list" on the servers `which` (indices); updates their records.
  void RefreshServers(const std::vector<size_t>& which, Clock::time_point now);
  // Applies one "list" response to server `i`; the result it was judged.
  Result TakeList(size_t i, const Response& response, Clock::time_point now);
  Request ListRequest(size_t i, const std::string& if_none_match) const;

  ConsoleOptions options_;
  Inventory inventory_;
  std::vector<Server> servers_;  // in inventory order
  Fanout fanout_;
  std::mt19937_64 random_;
  std::map<std::string, std::map<std::string, ViewServer>> views_;
  std::vector<std::string> view_order_;  // oldest first
  std::map<Result, uint64_t> results_;
};

// {"servers": [{"server", "state", "age", "error", "can_release", "clients", "labels"}]}
// of `servers`: "age", "error" and "clients" null where there is none.
Json::Value ServersAnswer(const std::vector<ServerStatus>& servers);

// The list request's target (path and query), the same on every server, so
// that its tag is comparable between rounds.
std::string ListTarget();

}  // namespace vorn::fleet
