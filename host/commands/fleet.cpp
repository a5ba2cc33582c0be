// vorn-webapi fleet: one console over many storage servers. It loads no
// module and runs no worker: it reads each server of its inventory
// (fleet/inventory.h) through that server's own API with its read-only
// token, serves the merged view and releases across servers (host/fleet),
// and the same front end as serve: the page, logins and sessions, the
// read-only token, the login throttle, the audit journal and /metrics. It
// needs no root. SIGHUP, or `vorn-webapi reload` on its control socket,
// reads the inventory and the front end's files again: all or nothing.
//
// vorn-webapi fleet check [--probe] validates the inventory (and reaches
// each server) without serving.
#include <poll.h>
#include <qel_version.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/audit_route.h"
#include "commands/commands.h"
#include "commands/control.h"
#include "commands/front_options.h"
#include "fleet/fleet_routes.h"
#include "fleet/inventory.h"
#include "front_end/audit_journal.h"
#include "front_end/listen_socket.h"
#include "front_end/metrics.h"
#include "front_end/serve_files.h"
#include "front_end/session_route.h"
#include "front_end/session_table.h"
#include "front_end/tls.h"
#include "logs/host_log.h"
#include "page/page.h"
#include "workers/identity.h"

namespace {

namespace vf = vorn::fleet;
namespace vs = vorn::serve;

// kExitConfig is kept apart from kExitFailed so that whoever starts the console can tell a file
// that must be changed from a failure such as an address it cannot listen on.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConfig = 78;

// The initial values are the defaults of the command line, and --help shows those that are
// registered with capture_default_str. The parser writes into the fields after AddFleetCommand has
// returned, so the object must live on the heap until then.
struct FleetOptions {
  vs::FrontOptions front;
  std::string inventory = vf::kDefaultInventoryDir;
  int refresh = 10;
  int server_timeout = 5;
  size_t parallel = vf::FanoutOptions().max_parallel;
};

// Hands the status back so that a caller can print and leave in one statement, `return Fail(...)`.
// Without a status it counts as a usage error.
int Fail(const std::string& message, int status = kExitUsage) {
  std::fprintf(stderr, "vorn-webapi fleet: %s\n", message.c_str());
  std::fflush(stderr);
  return status;
}

// Joins the errors with "; " into one line, as the control socket's answer has room for one line
// only: errors A and B become "A; B".
std::string ErrorsText(const std::vector<vf::InventoryError>& errors) {
  std::string text;
  for (const vf::InventoryError& e : errors) text += (text.empty() ? "" : "; ") + e.Text();
  return text;
}

// What a reload changes.
struct Running {
  // The pointers here refer to locals of RunFleet, which stay alive because WaitForStop runs
  // inside it.
  const FleetOptions* options;
  vs::ServeFiles files;
  vs::FleetService* service;
  vs::FrontInUse front;
};

// Reads the inventory and the front end's files again; puts them in use
// only when every one can be used, otherwise nothing changes and every
// problem is logged. True when they were put in use; *outcome says what
// changed, or why nothing did.
bool Reload(const Running& running, const std::string& trigger, std::string* outcome) {
  // Each path through this function ends in the READY=1 below, after a failure too, because the
  // console is then still serving with what it had.
  vs::Notify("RELOADING=1\nSTATUS=reloading");
  vf::Inventory inventory;
  std::vector<vf::InventoryError> errors;
  vs::LoadedFiles loaded;
  std::string error;
  bool done = false;
  // The new state is read into locals, and the conditions run in order: the inventory, then the
  // files, then the certificate, which needs the loaded pair and is skipped when the console runs
  // without TLS. Only when none of them refuses does the last branch replace what is in use. A new
  // source that can fail belongs among the conditions, not in that branch.
  if (!vf::LoadInventory(running.options->inventory, &inventory, &errors)) {
    for (const vf::InventoryError& e : errors) {
      vs::LogEvent(LOG_ERR, "fleet: reload " + trigger + ": inventory: " + e.Text());
    }
    *outcome = "the inventory is not valid, nothing changed: " + ErrorsText(errors);
  } else if (!vs::LoadServeFiles(running.files, &loaded, &error) ||
             (running.front.config->tls && !vs::SetTlsCertificate(loaded.tls.cert, loaded.tls.key, &error))) {
    *outcome = error;
  } else {
    // Counted before the move below, after which the local inventory can no longer be relied on
    // for its size.
    const size_t servers = inventory.servers.size();
    running.service->SetInventory(std::move(inventory));
    *outcome = vs::UseReloadedFiles(&loaded, running.front) + ", inventory of " + std::to_string(servers) +
               " servers read again";
    done = true;
  }
  // The same outcome text goes to the log, to the service manager's status and, through the
  // caller, to the client on the control socket.
  vs::LogEvent(done ? LOG_NOTICE : LOG_ERR,
               "fleet: " + std::string(done ? "reloaded " : "reload ") + trigger +
                   (done ? ": " : " failed, serving on as before: ") + *outcome);
  vs::Notify("READY=1\nSTATUS=" + std::string(done ? "serving; reloaded: " : "serving as before; the reload failed: ") +
             *outcome);
  return done;
}

// Serves until SIGTERM or SIGINT; reloads on SIGHUP and answers the control
// socket (-1: none).
void WaitForStop(const Running& running, int control) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // The three signals must already be blocked, as RunFleet does, or their default action would end
  // the process instead of making this descriptor readable. SFD_NONBLOCK lets the read loop below
  // end once no signal is left.
  vorn::UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  for (;;) {
    pollfd ready[2] = {{signals.get(), POLLIN, 0}, {control, POLLIN, 0}};
    // Without a control socket only the first entry is polled. There is no timeout, and an
    // interrupted or failed poll just starts the round again.
    if (poll(ready, control >= 0 ? 2 : 1, -1) <= 0) continue;
    signalfd_siginfo info{};
    // Signals are handled before the control socket, so a stop wins over a reload request that
    // arrived with it. SIGHUPs that come while one is still pending merge into one reload, as
    // standard signals do not queue.
    while (read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTERM || sig == SIGINT) {
        vs::Notify("STOPPING=1");
        vs::LogEvent(LOG_INFO, std::string("fleet: stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
        return;
      }
      std::string outcome;
      (void)Reload(running, "on SIGHUP", &outcome);
    }
    if (control >= 0 && (ready[1].revents & POLLIN) != 0) {
      std::string request;
      // Requests are served in this same loop, so a reload from the socket and one from SIGHUP
      // never overlap. The 5 seconds limit how long a peer that connects and sends no line keeps
      // the loop from its signals.
      vorn::UniqueFd connection = vs::AcceptControl(control, geteuid(), &request, std::chrono::seconds(5));
      if (!connection) continue;
      // The line comes without its newline. A peer that closes its sending side without a word
      // also ends up here, with an empty request.
      if (request != "reload") {
        vs::AnswerControl(std::move(connection), false, "unknown request \"" + request + "\"");
        continue;
      }
      std::string outcome;
      // The answer waits for the reload to finish, since the client's exit depends on the result.
      const bool done = Reload(running, "on vorn-webapi reload", &outcome);
      vs::AnswerControl(std::move(connection), done, outcome);
    }
  }
}

// Works from what is cheapest to refuse to what others can see: options, files, sockets, then the
// server and the service. A failure returns the status that tells which kind it was. READY=1 is
// sent only after all of it succeeded, and WaitForStop then holds the thread until a stop signal.
int RunFleet(const FleetOptions& options) {
  std::string error;
  vs::FrontSettled front;
  if (!vs::CheckFrontOptions(options.front, &front, &error)) return Fail(error);
  if (options.refresh < 1) return Fail("--refresh must be at least 1 second");
  if (options.server_timeout < 1) return Fail("--server-timeout must be at least 1 second");
  if (options.parallel < 1) return Fail("--parallel must be at least 1");

  vs::OpenSystemLog("vorn-webapi", options.front.log_file.empty());
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGHUP);
  // Blocked before the server and the service start, because new threads inherit the mask; a
  // thread with a signal unblocked could take it with its default action. One that arrives during
  // startup stays pending until WaitForStop reads it. This set must match the one there.
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  // A write to a connection that the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<vorn::UniqueFd> passed = vs::TakePassedSockets();

  vf::Inventory inventory;
  std::vector<vf::InventoryError> errors;
  if (!vf::LoadInventory(options.inventory, &inventory, &errors)) {
    for (const vf::InventoryError& e : errors) std::fprintf(stderr, "vorn-webapi fleet: %s\n", e.Text().c_str());
    return Fail("the inventory " + options.inventory + " is not valid (vorn-webapi fleet check)", kExitConfig);
  }
  vs::ServeFiles files;
  files.token_file = options.front.token_file;
  files.tls_cert = front.tls_cert;
  files.tls_key = front.tls_key;
  files.log_file = options.front.log_file;
  files.read_only_token_file = front.read_only_token_file;
  files.audit_log = options.front.audit_log;
  // Root is accepted as an owner in any case, the running user besides: user 1000 gives {0, 1000},
  // root just {0}.
  files.token_owners = {0};
  if (geteuid() != 0) files.token_owners.push_back(geteuid());
  vs::LoadedFiles loaded;
  if (!vs::LoadServeFiles(files, &loaded, &error)) return Fail(error, kExitConfig);
  if (loaded.log.valid()) vs::UseLogFile(std::move(loaded.log));

  vs::FrontendConfig config;
  config.token = loaded.token;
  config.read_only_token = loaded.read_only_token;
  config.token_file = vs::AbsolutePath(options.front.token_file);
  config.host_name = vs::HostName();
  config.page_kind = "console";
  // Both are drawn anew at each start; without random bytes the start fails rather than going on
  // with empty keys.
  if (!vs::RandomText(16, &config.tag_key) || !vs::RandomText(32, &config.label_key)) {
    return Fail("getrandom failed", kExitFailed);
  }
  // The metrics, the journal and the sessions are reached through plain pointers in config. They
  // are declared before the service and the server so that they are destroyed after them.
  vs::Metrics metrics;
  config.metrics = &metrics;
  std::unique_ptr<vs::AuditJournal> audit;
  // Without an audit file no journal exists, and the service and the reload state get a null
  // pointer for it.
  if (loaded.audit.valid()) {
    audit = std::make_unique<vs::AuditJournal>();
    audit->Open(options.front.audit_log, std::move(loaded.audit));
    config.audit = audit.get();
  }
  vs::SessionTable sessions(vs::SessionOptionsOf(options.front));
  config.sessions = &sessions;
  config.tls = !loaded.tls.cert.empty();
  loaded.tls.priorities = options.front.tls_priorities;

  // With the default --server-timeout of 5 the deadline below is 3 * 5 + 5 = 20 seconds, so three
  // rounds that each use their full time still leave 5 seconds.
  vs::FrontendLimits limits = vs::LimitsOf(options.front);
  // A release is up to three rounds to its servers (check, delete, read-back).
  limits.request_deadline = std::chrono::seconds(3 * options.server_timeout + 5);
  limits.event_threads = 2;
  vorn::UniqueFd listener;
  int port = front.port;
  // A passed socket that fits the host and port is preferred; only without one does the console
  // bind its own. Both calls get the address of `port`, whose value afterwards goes into the URL.
  const bool held = vs::TakeListenerFor(front.host, port, &passed, &listener, &port);
  // Closes the passed sockets that were not taken, which would otherwise stay open as long as the
  // process runs.
  passed.clear();
  if (!held && !vs::Listen(front.host, port, &listener, &port, &error)) return Fail(error, kExitFailed);
  vorn::UniqueFd control;
  if (!options.front.control_socket.empty() && !vs::ListenControl(options.front.control_socket, &control, &error)) {
    return Fail(error, kExitFailed);
  }

  vs::FleetServiceOptions service_options;
  service_options.console.rules.refresh = std::chrono::seconds(options.refresh);
  service_options.console.fanout.deadline = std::chrono::seconds(options.server_timeout);
  service_options.console.fanout.max_parallel = options.parallel;
  const size_t servers = inventory.servers.size();
  vs::FleetService service(service_options, std::move(inventory), audit.get());
  // The gauge calls into the service whenever the metrics are rendered, so the service has to
  // outlive the serving of requests; server.Stop() comes before its end for that reason too.
  metrics.AddGauges([&service](vs::MetricsText* text) { service.RenderMetrics(text); });
  if (vs::AuditJournal* journal = audit.get()) {
    metrics.AddGauges([journal](vs::MetricsText* text) { vs::RenderAuditMetrics(*journal, text); });
  }
  // The page (which the console's page kind turns to the servers' view),
  // logins and sessions, the console's own journal, its metrics and the
  // console's routes; no API.
  vs::RouteTable routes{vs::PageRoutes(), vs::PageHeaders()};
  // `more` is a copy on purpose: the elements of an initializer list are const, and only from a
  // copy can the routes be moved.
  for (std::vector<vs::Route> more : {vs::SessionRoutes("page"), vs::AuditRoutes(), service.Routes()}) {
    for (vs::Route& route : more) routes.routes.push_back(std::move(route));
  }
  routes.routes.push_back(vs::MetricsRoute(&metrics));
  vs::HttpFrontend server(std::move(routes), config, limits);
  // Started before the service, so that a failure here can return with nothing running that would
  // need a Stop.
  if (!server.Start(std::move(listener), loaded.tls, &error)) return Fail(error, kExitConfig);
  service.Start();
  const std::string url =
      std::string(config.tls ? "https" : "http") + "://" + vs::UrlHost(front.host) + ":" + std::to_string(port) + "/";
  // The token is part of this stdout line only; the log line and the status below use the bare
  // URL. The flush matters because stdout into a pipe or file is buffered and the process keeps
  // running.
  std::printf("vorn-webapi: listening on %s\nvorn-webapi: log in at %s?token=%s\n", url.c_str(), url.c_str(),
              config.token.c_str());
  std::fflush(stdout);
  vs::LogEvent(LOG_INFO, "fleet: listening on " + url + (held ? " (the service manager's socket)" : "") + " over " +
                             std::to_string(servers) + " servers of " + options.inventory + ", refresh every " +
                             std::to_string(options.refresh) + " s; vorn-webapi " QEL_VERSION);
  const bool exposed = !config.tls && !vs::IsLoopback(front.host);
  metrics.SetPlainHttpExposed(exposed);
  if (exposed) {
    vs::LogEvent(LOG_WARNING, "fleet: plain HTTP on an address that is not loopback: the token, the sessions and "
                              "the answers cross the network unencrypted; give --tls-cert and --tls-key");
  }
  vs::Notify("READY=1\nSTATUS=serving " + url);

  WaitForStop(Running{&options, files, &service, {&server, &config, audit.get()}}, control.get());
  // The server stops first, so that no request reaches a service that has already stopped.
  server.Stop();
  service.Stop();
  vs::LogEvent(LOG_INFO, "fleet: stopped");
  return 0;
}

}  // namespace

namespace vorn::serve {

// Registers `fleet` and, nested in it, `check`. The callbacks hold the shared pointers, which
// keeps the option values alive until the parser has filled them and the command has run.
void AddFleetCommand(CLI::App& app, int* exit_status) {
  auto options = std::make_shared<FleetOptions>();
  // Set before parsing, so an option on the command line replaces them.
  options->front.listen = "127.0.0.1:5001";
  options->front.token_file = VORN_ROOT "/etc/vorn-webapi-fleet.token";
  CLI::App* fleet = app.add_subcommand(
      "fleet",
      "One console over many storage servers: reads each server of the inventory through its own API\n"
      "(with its read-only token), serves their clients as one list with each server's state and the\n"
      "age of its data at /fleet/v1/, releases pairings across servers, and the same page, logins,\n"
      "sessions, audit journal and /metrics as serve. Loads no module; needs no root.");
  fleet->add_option("--inventory", options->inventory,
                    "The directory of the inventory: every *.json file there, file_sd lists of\n"
                    "{\"targets\": [HOST:PORT], \"labels\": {\"server\": NAME, \"__vorn_read_token_file\": FILE, ...}}\n"
                    "(docs/fleet.md). Read again on SIGHUP, all or nothing")
      ->type_name("DIR")
      ->capture_default_str();
  fleet->add_option("--refresh", options->refresh,
                    "Seconds between two reads of a server's clients (an unchanged server answers 304); data\n"
                    "older than 3 of them is stale")
      ->type_name("SECONDS")
      ->capture_default_str();
  // This also moves the console's own request deadline: 10 here makes it 3 * 10 + 5 = 35 seconds.
  fleet->add_option("--server-timeout", options->server_timeout,
                    "Seconds each request to a server may take, connecting and TLS included")
      ->type_name("SECONDS")
      ->capture_default_str();
  fleet->add_option("--parallel", options->parallel, "Requests to servers in flight at once")
      ->type_name("N")
      ->capture_default_str();
  vs::FrontHelp help;
  help.read_only = "A second token, read or made as --token-file's: it may read everything the console\n"
                   "serves (a release is answered 403 code 107), and so may the session that logging in with\n"
                   "it makes. The file must be as private as --token-file's. Empty: none";
  help.audit = "Append one JSON line per release to FILE (made mode 0640): time, address, credential,\n"
               "the items and each one's outcome; GET /webapi/audit serves the last ones. Opened again\n"
               "on SIGHUP";
  vs::AddFrontOptions(fleet, &options->front, help);
  fleet->footer(
      "Routes: GET /fleet/v1/servers, /fleet/v1/clients, /fleet/v1/activity, /fleet/v1/sd (Prometheus\n"
      "service discovery), /fleet/v1/metrics/SERVER (that server's /metrics); POST /fleet/v1/release\n"
      "(the token or its session only). docs/fleet.md tells their answers.\n"
      "SIGHUP (or vorn-webapi reload) reads the inventory, the token files and the TLS files and opens\n"
      "the log files again; when one of them fails, everything stays as it was and every error is logged.\n"
      "Stops on SIGTERM or SIGINT with exit status 0. Cannot start: 2 on an option or its value, 78 on a\n"
      "file it cannot use (inventory, token, TLS, log files), 1 otherwise (it cannot listen).");
  // `check` has its own directory value, apart from the --inventory of `fleet`, so the directory
  // to validate is given after the word check.
  auto check_probe = std::make_shared<bool>(false);
  auto check_dir = std::make_shared<std::string>(vf::kDefaultInventoryDir);
  CLI::App* check = fleet->add_subcommand(
      "check",
      "Validate the inventory as the console loads it: every problem with its file and entry on stderr,\n"
      "exit status 0 when it is valid, 1 otherwise. With --probe also reach every server with its\n"
      "read-only token (\"list\") and its full token (/webapi/sessions): 1 when one fails.");
  check->add_flag("--probe", *check_probe, "Reach every server too");
  check->add_option("--inventory", *check_dir, "The inventory's directory")->type_name("DIR")->capture_default_str();
  check->callback([check_probe, check_dir, exit_status] {
    const vf::CheckReport report = vf::Check(*check_dir, *check_probe);
    std::string text = vf::CheckText(report);
    // Ends the report with exactly one added newline when it lacks one; an empty report stays
    // empty.
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), report.ok() ? stdout : stderr);
    *exit_status = report.ok() ? 0 : 1;
  });
  fleet->callback([check, options, exit_status] {
    // The parser runs the callback of `fleet` also when `check` was given; without this return the
    // console would start serving after the check.
    if (check->parsed()) return;
    *exit_status = RunFleet(*options);
  });
}

}  // namespace vorn::serve
