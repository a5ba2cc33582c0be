// The console's routes (vorn-webapi fleet) over the core library's Console
// (fleet/console.h), for the front end's table:
//
//   GET  /fleet/v1/servers    {"servers": [{"server", "state", "age", "error", "can_release",
//                             "clients", "labels"}]}
//   GET  /fleet/v1/clients    the merged list (the paging and sort parameters of "list", limit -1
//                             for all, q, server=NAME and label.K=V filters, each repeatable: any
//                             of the values); ETag of the view, 304 for If-None-Match of it
//   POST /fleet/v1/release    {"items": [{"server", "id"}], "id_type", "view", "dry_run"} as JSON,
//                             the full token or a session of it only: one outcome per item
//   GET  /fleet/v1/activity   the servers' audit journals (GET /webapi/audit?limit=N of each, with
//                             its read-only token) merged, newest first, each entry with "server"
//   GET  /fleet/v1/sd         Prometheus HTTP service discovery: [{"targets", "labels"}] of the
//                             servers, each scraped through the relay below
//   GET  /fleet/v1/metrics/S  server S's /metrics, fetched with its read-only token
//
// Every route but the release takes either credential (Credential::kAny).
// Failures are answered with the API's envelope ({"success": false,
// "error": {"code": N}}); answers are the data itself.
//
// Threads: the Console is used by one thread of the service (refresh
// rounds as servers fall due, releases, inventory changes, in that order of their
// arrival); the servers and clients answers are made on the front end's
// event thread from the last snapshot the console thread published (at most
// one tick, or one refresh round, old: the ages are told at the moment of
// the answer); activity and the metrics relay run on a second thread with
// a fan-out of their own, so that neither waits for a refresh round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/console.h"
#include "front_end/metrics.h"
#include "front_end/route.h"

namespace vorn::serve {

class AuditJournal;

struct FleetServiceOptions {
  vorn::fleet::ConsoleOptions console;
  // The console thread's round begins when the next server falls due (one
  // refresh period after its last success, or after its backoff), and at
  // least once a tick, so that the published states follow the time.
  std::chrono::milliseconds tick{1000};
  size_t activity_limit = 50;  // entries asked of each server by default (at most 1000)
  // Threads that pass reads through to the servers (the activity view, the
  // metrics relay), each with connections of its own and one read at a
  // time: a read waiting on a hung server holds one of them, not the others.
  size_t readers = 4;
};

// Owns the console and its two threads. Not copyable.
class FleetService {
 public:
  // `journal` (may be null) gets one line per release; it must outlive
  // the service.
  FleetService(FleetServiceOptions options, vorn::fleet::Inventory inventory, AuditJournal* journal);
  ~FleetService();  // Stop()
  FleetService(const FleetService&) = delete;
  FleetService& operator=(const FleetService&) = delete;

  // Starts the threads; the first refresh round begins at once.
  void Start();
  // Ends the threads after the jobs they hold (each exchange they took over
  // is answered). Call it after the front end's Stop(). Idempotent.
  void Stop();

  // Puts `inventory` in use (LoadInventory succeeded) from the console
  // thread's next job on: servers that stay keep their data. Blocks until
  // it is in use, at most about one refresh round.
  void SetInventory(vorn::fleet::Inventory inventory);

  // The routes above, named "fleet" ("fleet_release" for the release); the
  // service must outlive them.
  std::vector<Route> Routes();

  // The vorn_fleet_* families for Metrics::AddGauges: servers by state,
  // refresh rounds and their duration, the servers' answers by result,
  // released items by outcome, relayed and activity requests by outcome.
  void RenderMetrics(MetricsText* text) const;

  // The servers' answer as of now (what GET /fleet/v1/servers answers).
  Json::Value ServersAnswer() const;

 private:
  struct Snapshot {
    vorn::fleet::Clock::time_point at;
    std::vector<vorn::fleet::ServerStatus> servers;
    std::vector<vorn::fleet::ServerData> data;
    std::vector<vorn::fleet::ServerEntry> entries;  // in inventory order, as `data`
  };
  using ConsoleJob = std::function<void(vorn::fleet::Console*)>;
  using ReaderJob = std::function<void(vorn::fleet::Fanout*, const std::vector<vorn::fleet::ServerEntry>&)>;

  void RunConsole();
  void RunReader();
  void Publish();  // on the console thread
  std::shared_ptr<const Snapshot> snapshot() const;
  // The snapshot's servers with their states and ages as they stand now.
  std::vector<vorn::fleet::ServerStatus> ServersNow(const Snapshot& snap) const;
  void PostConsole(ConsoleJob job);
  void PostReader(ReaderJob job);

  void ServeServers(Exchange* ex) const;
  void ServeClients(Exchange* ex);
  Later ServeRelease(Exchange* ex);
  Later ServeActivity(Exchange* ex);
  void ServeDiscovery(Exchange* ex) const;
  Later ServeRelay(Exchange* ex);
  void Count(const char* family, const std::string& outcome);

  FleetServiceOptions options_;
  AuditJournal* journal_;
  vorn::fleet::Console console_;  // used on the console thread only (before Start(): by the constructor)

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<ConsoleJob> console_jobs_;  // guarded by mu_
  std::deque<ReaderJob> reader_jobs_;    // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by mu_
  // Views answered on the event threads, for the console to remember
  // before its next release.
  std::vector<vorn::fleet::ClientsPage> views_;  // guarded by mu_
  std::map<std::pair<std::string, std::string>, uint64_t> counts_;  // (family, outcome); guarded by mu_
  uint64_t rounds_ = 0;           // guarded by mu_
  double round_seconds_ = 0;      // their sum; guarded by mu_
  double last_round_seconds_ = 0;  // guarded by mu_
  std::map<vorn::fleet::Result, uint64_t> results_;  // the console's, as published; guarded by mu_

  std::thread console_thread_;
  std::vector<std::thread> reader_threads_;
};

}  // namespace vorn::serve
