// vorn-webapi serve: answers the loaded modules' methods over HTTP.
//
// Processes: before anything else this process forks the zygote (zygote.h),
// which forks the workers; each request runs in one worker, one request per
// worker at a time. Then it reads its token, takes its listening socket (the
// one its service manager holds, when it passed one on the --listen
// address; otherwise it binds the address), gives up root and becomes the
// HTTP front end (http_server.h). SIGTERM and SIGINT stop it; the zygote
// and the workers follow when their sockets close. SIGHUP, or
// `vorn-webapi reload` on the control socket (control.h, which gets the
// outcome back), has the zygote read the token, the TLS files and the log
// file again (serve_files.h) and puts them in use; the server never stops on
// it. Under a service manager that listens for it (NOTIFY_SOCKET), the
// server says it is ready only once it listens, and tells each reload's
// start and end. When the zygote dies, the
// front end stops taking connections, answers the requests it holds with
// the workers it still has, and exits with status 3: it has given up the
// root that a new zygote would need, so its supervisor must start the whole
// server again. Connections that come meanwhile wait in the backlog of a
// socket that the service manager holds.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <qel_version.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api_policy.h"
#include "api/audit.h"
#include "api/audit_route.h"
#include "api/dispatch.h"
#include "api/pairing_api.h"
#include "api/registry_lock.h"
#include "commands/commands.h"
#include "commands/control.h"
#include "commands/front_options.h"
#include "logs/host_log.h"
#include "front_end/http_server.h"
#include "workers/identity.h"
#include "front_end/listen_socket.h"
#include "front_end/metrics.h"
#include "logs/module_log.h"
#include "commands/module_options.h"
#include "api/outcome.h"
#include "workers/pool.h"
#include "front_end/serve_access.h"
#include "front_end/serve_files.h"
#include "front_end/session_route.h"
#include "front_end/session_table.h"
#include "front_end/tls.h"
#include "page/page.h"
#include "workers/zygote.h"

namespace vorn::serve {
namespace {

// Exit statuses. A service manager starts the server again after 1 and 3,
// not after 2 or 78, which another start would meet again.
constexpr int kExitFailed = 1;   // could not listen, fork or get randomness
constexpr int kExitUsage = 2;    // an option or its value
constexpr int kExitZygoteLost = 3;
constexpr int kExitConfig = 78;  // a file it was told to use (sysexits' EX_CONFIG)

struct ServeOptions {
  std::vector<std::string> modules;
  FrontOptions front;
  std::string token_dir;
  std::vector<std::string> read_methods;  // API:METHOD
  std::string user;
  std::vector<std::string> workers;
  int timeout = 30;
  int change_timeout = 600;
  std::string module_log;
  size_t module_log_ring_kib = kRingBytes / 1024;
  std::string system_log = "/dev/log";
};

// Says why the server cannot start, on stderr (which a service manager
// puts in its journal); the exit status.
int Fail(const std::string& message, int status = kExitUsage) {
  std::fprintf(stderr, "vorn-webapi serve: %s\n", message.c_str());
  std::fflush(stderr);
  return status;
}

// Room for every connection the front end may hold, while root may still
// raise the hard limit.
void RaiseDescriptorLimit(size_t connections, size_t workers) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(connections + 2 * workers + 256);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(limit.rlim_max, std::max(limit.rlim_cur, wanted));
  setrlimit(RLIMIT_NOFILE, &limit);
}

// What a reload puts in use besides the files: the front end and its
// current access secrets.
struct Serving {
  Zygote* zygote;
  HttpFrontend* server;
  FrontendConfig* config;
  AuditJournal* audit;  // null without an audit journal
  ModuleLogSink* module_log;  // null without a module log
  int control;  // the control socket's listener; -1 without one
};

// The zygote reads the files again. They are put in use only when every one
// of them could be read and the TLS certificate can be used; otherwise
// everything stays as it was. A new token ends every session opened with
// it; the same token keeps them. The same holds for the
// read-only token and its sessions. True when the files were put in use;
// *outcome says what changed, or why nothing did. `trigger` ("on SIGHUP")
// goes into the log line.
bool ReloadFiles(const Serving& serving, const std::string& trigger, std::string* outcome) {
  LoadedFiles loaded;
  std::string error;
  if (!serving.zygote->Load(&loaded, &error) ||
      (serving.config->tls && !SetTlsCertificate(loaded.tls.cert, loaded.tls.key, &error))) {
    *outcome = error;
    LogEvent(LOG_ERR, "serve: reload " + trigger + " failed, serving on as before: " + error);
    return false;
  }
  std::string module_log;
  if (loaded.module_log.valid() && serving.module_log != nullptr) {
    serving.module_log->Reopen(std::move(loaded.module_log));
    module_log = ", module log opened again";
  }
  *outcome = UseReloadedFiles(&loaded, {serving.server, serving.config, serving.audit}, module_log);
  LogEvent(LOG_NOTICE, "serve: reloaded " + trigger + ": " + *outcome);
  return true;
}

// ReloadFiles, told to the service manager: reloading, then ready again
// with the outcome as the service's status.
bool Reload(const Serving& serving, const std::string& trigger, std::string* outcome) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  Notify("RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=" +
         std::to_string(static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000));
  const bool done = ReloadFiles(serving, trigger, outcome);
  Notify("READY=1\nSTATUS=" + std::string(done ? "serving; reloaded: " : "serving as before; the reload failed: ") +
         *outcome);
  return done;
}

// One request on the control socket, answered.
void AnswerControlRequest(const Serving& serving) {
  std::string request;
  vorn::UniqueFd connection =
      AcceptControl(serving.control, geteuid(), &request, std::chrono::seconds(5));
  if (!connection) return;
  if (request != "reload") {
    AnswerControl(std::move(connection), false, "unknown request \"" + request + "\"");
    return;
  }
  std::string outcome;
  const bool done = Reload(serving, "on vorn-webapi reload", &outcome);
  AnswerControl(std::move(connection), done, outcome);
}

// Serves until SIGTERM or SIGINT (true) or the zygote's death (false: the
// zygote is then reaped); reloads on SIGHUP and answers the control socket.
// The signals are blocked in every thread and taken through a signalfd.
bool WaitForStop(const Serving& serving) {
  Zygote* zygote = serving.zygote;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  vorn::UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  for (;;) {
    pollfd ready[2] = {{signals.get(), POLLIN, 0}, {serving.control, POLLIN, 0}};
    if (poll(ready, serving.control >= 0 ? 2 : 1, 1000) > 0) {
      signalfd_siginfo info{};
      while (read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGTERM || sig == SIGINT) {
          Notify("STOPPING=1");
          LogEvent(LOG_INFO,
                                std::string("serve: stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
          return true;
        }
        std::string outcome;
        if (sig == SIGHUP) (void)Reload(serving, "on SIGHUP", &outcome);
      }
      if (serving.control >= 0 && (ready[1].revents & POLLIN) != 0) AnswerControlRequest(serving);
    }
    int status = 0;
    if (zygote->pid() > 0 && waitpid(zygote->pid(), &status, WNOHANG) == zygote->pid()) {
      zygote->Reaped();
      // No STOPPING=1: the service manager must see a failure, and restart.
      Notify("STATUS=the zygote ended; exiting so that the server is started again");
      LogEvent(LOG_ERR, "serve: the zygote " + ExitText(status) +
                                       "; answering the requests in flight, then exiting so that the server is "
                                       "started again");
      return false;
    }
  }
}

int RunServe(const ServeOptions& options) {
  std::string error;
  FrontSettled front;
  std::string workers_text;
  if (!CheckFrontOptions(options.front, &front, &error) || !OneValue(options.workers, "--workers", &workers_text, &error)) {
    return Fail(error);
  }
  const std::string& host = front.host;
  int port = front.port;
  const std::string& tls_cert = front.tls_cert;
  const std::string& tls_key = front.tls_key;
  const std::string& read_only_token_file = front.read_only_token_file;
  int workers = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  if (!workers_text.empty()) {
    workers = workers_text.size() <= 4 && workers_text.find_first_not_of("0123456789") == std::string::npos
                  ? std::stoi(workers_text)
                  : 0;
  }
  if (workers < 1 || workers > 1024) return Fail("--workers must be between 1 and 1024");
  if (options.timeout < 1) return Fail("--timeout must be at least 1 second");
  if (options.change_timeout < options.timeout) return Fail("--change-timeout must be at least --timeout");
  // What the server knows of the methods it serves: the pairing API's own
  // policies, and the reads declared for other modules.
  Metrics metrics;
  ApiPolicies policies;
  AddPairingApi(PairingFiles(), &policies, &metrics);
  for (const std::string& text : options.read_methods) {
    std::string api, method;
    if (!ParseMethodName(text, &api, &method)) {
      return Fail("--read-method \"" + text + "\" is not API:METHOD");
    }
    if (!policies.Add(api, method, DeclaredRead())) {
      return Fail("--read-method " + text + ": that method's policy is known already");
    }
  }
  std::vector<std::string> method_labels;
  for (const auto& name : policies.Names()) method_labels.push_back(name.second);
  metrics.SetMethods(std::move(method_labels));

  // With a log file the system log gets the modules' lines once: no copy
  // on stderr, which a service manager would record a second time.
  OpenSystemLog("vorn-webapi", options.front.log_file.empty(), options.system_log);
  // Before any thread exists: the stop and reload signals and the zygote's
  // end are taken by the main thread, and a peer that goes away must not
  // kill the process.
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGINT);
  sigaddset(&taken, SIGHUP);
  sigaddset(&taken, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Socket activation: taken before the zygote, which closes them.
  std::vector<vorn::UniqueFd> passed = TakePassedSockets();
  std::vector<int> passed_fds;
  for (const vorn::UniqueFd& fd : passed) passed_fds.push_back(fd.get());
  WorkerConfig worker_config{ModulesToLoad(options.modules), options.user};
  // A worker whose zygote died lives on while the front end drains.
  worker_config.orphan_seconds = static_cast<unsigned>(options.timeout) + 5;
  ServeFiles files{options.front.token_file, options.token_dir,  tls_cert,           tls_key,
                   options.front.log_file,   read_only_token_file, options.front.audit_log, options.module_log, {}};
  // A token file may be root's, the service user's or (a server started
  // by another user) that user's own.
  files.token_owners = {0};
  if (geteuid() != 0) files.token_owners.push_back(geteuid());
  if (uid_t user_uid = 0; !options.user.empty() && UserId(options.user, &user_uid) && user_uid != 0) {
    files.token_owners.push_back(user_uid);
  }
  // The modules' lines: the workers get the sending end of the module log.
  std::unique_ptr<ModuleLogSink> module_log;
  if (!options.module_log.empty()) {
    module_log = std::make_unique<ModuleLogSink>(options.module_log, options.system_log);
    if (!module_log->Open(&error)) return Fail(error, kExitConfig);
    worker_config.module_log = module_log->worker_end();
    worker_config.module_log_reader = module_log->reader_end();
    worker_config.module_log_ring = options.module_log_ring_kib * 1024;
  }
  Zygote zygote;
  if (!zygote.Start(worker_config, &error, files, passed_fds)) return Fail(error, kExitFailed);
  if (module_log) module_log->CloseWorkerEnd();
  WorkerPool pool(&zygote, static_cast<size_t>(workers));
  if (!pool.Fill(&error)) return Fail(error);

  // Everything that needs root, before it is given up.
  LoadedFiles loaded;
  if (!LoadServeFiles(files, &loaded, &error)) return Fail(error, kExitConfig);
  if (loaded.log.valid()) UseLogFile(std::move(loaded.log));
  FrontendConfig frontend;
  frontend.token = loaded.token;
  frontend.read_only_token = loaded.read_only_token;
  frontend.named_tokens = loaded.named_tokens;
  frontend.token_file = AbsolutePath(options.front.token_file);
  frontend.host_name = HostName();
  if (!RandomText(16, &frontend.tag_key) || !RandomText(32, &frontend.label_key)) {
    return Fail("getrandom failed", kExitFailed);
  }
  frontend.metrics = &metrics;
  frontend.policies = &policies;
  std::unique_ptr<AuditJournal> audit;
  if (loaded.audit.valid()) {
    audit = std::make_unique<AuditJournal>();
    audit->Open(options.front.audit_log, std::move(loaded.audit));
    frontend.audit = audit.get();
  }
  OutcomeStore outcomes;
  frontend.outcomes = &outcomes;
  SessionTable sessions(SessionOptionsOf(options.front));
  frontend.sessions = &sessions;
  frontend.tls = !loaded.tls.cert.empty();
  loaded.tls.priorities = options.front.tls_priorities;
  FrontendLimits limits = LimitsOf(options.front);
  limits.request_deadline = std::chrono::seconds(options.timeout);
  vorn::serve::DispatchLimits dispatch;
  dispatch.request_deadline = limits.request_deadline;
  dispatch.change_deadline = std::chrono::seconds(options.change_timeout);
  limits.event_threads = static_cast<unsigned>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN) / 2, 1L, 4L));
  RaiseDescriptorLimit(limits.max_connections, static_cast<size_t>(workers));
  vorn::UniqueFd listener;
  const bool held = TakeListenerFor(host, port, &passed, &listener, &port);
  if (!held && !passed.empty()) {
    std::string where;
    for (const vorn::UniqueFd& fd : passed) where += (where.empty() ? "" : ", ") + BoundAddressText(fd.get());
    LogEvent(LOG_WARNING, "serve: the service manager passed sockets on " + where + ", none on --listen " +
                                         options.front.listen + ": listening on a socket of its own, which a restart "
                                         "closes (docs/operations.md says how the socket unit follows the setting)");
  }
  passed.clear();
  if (!held && !Listen(host, port, &listener, &port, &error)) return Fail(error, kExitFailed);
  // Bound as root, mode 0600: only root (and this server's user) may ask.
  vorn::UniqueFd control;
  if (!options.front.control_socket.empty() && !ListenControl(options.front.control_socket, &control, &error)) {
    return Fail(error, kExitFailed);
  }
  if (!DropRoot(options.user, &error)) return Fail("cannot give up root: " + error, kExitConfig);
  if (module_log) module_log->Start(std::move(loaded.module_log));

  // What the front end serves: the page, the logins and sessions, the
  // audit journal's routes, the metrics, and the API, whose calls the
  // dispatcher runs on the workers.
  vorn::serve::ApiDispatcher api(&pool, dispatch, static_cast<size_t>(workers));
  metrics.AddGauges([&api](vorn::serve::MetricsText* text) { api.RenderMetrics(text); });
  if (vorn::serve::AuditJournal* journal = audit.get()) {
    metrics.AddGauges([journal](vorn::serve::MetricsText* text) { vorn::serve::RenderAuditMetrics(*journal, text); });
  }
  vorn::serve::RouteTable routes{vorn::serve::PageRoutes(), vorn::serve::PageHeaders()};
  for (std::vector<vorn::serve::Route> more : {vorn::serve::SessionRoutes("page"), vorn::serve::AuditRoutes()}) {
    for (vorn::serve::Route& route : more) routes.routes.push_back(std::move(route));
  }
  routes.routes.push_back(vorn::serve::MetricsRoute(&metrics));
  routes.routes.push_back(api.MakeRoute());
  vorn::serve::HttpFrontend server(std::move(routes), frontend, limits);
  if (!server.Start(std::move(listener), loaded.tls, &error)) return Fail(error, kExitConfig);
  const std::string url = std::string(frontend.tls ? "https" : "http") + "://" + UrlHost(host) + ":" +
                          std::to_string(port) + "/";
  // Said before the line that tells the server is ready, so that whoever
  // waits for that line finds the warning logged.
  if (const std::string warning = LockSetWarning(VORN_REGISTRY_LOCK_KEY); !warning.empty()) {
    LogEvent(LOG_WARNING, "serve: " + warning);
  }
  std::printf("vorn-webapi: listening on %s\nvorn-webapi: log in at %s?token=%s\n", url.c_str(), url.c_str(),
              frontend.token.c_str());
  std::fflush(stdout);
  LogEvent(LOG_INFO, "serve: listening on " + url + (held ? " (the service manager's socket)" : "") +
                                    " with " + std::to_string(workers) + " workers, token file " +
                                    options.front.token_file +
                                    (read_only_token_file.empty() ? "" : ", read-only token file " + read_only_token_file) +
                                    (options.token_dir.empty()
                                         ? ""
                                         : ", token directory " + options.token_dir + " (" +
                                               std::to_string(frontend.named_tokens.size()) + " named tokens)") +
                                    "; vorn-webapi " QEL_VERSION);
  const bool exposed = !frontend.tls && !IsLoopback(host);
  metrics.SetPlainHttpExposed(exposed);
  if (exposed) {
    LogEvent(LOG_WARNING, "serve: plain HTTP on " + UrlHost(host) + ":" + std::to_string(port) +
                                         ", an address that is not loopback: the token, the sessions and the "
                                         "answers cross the network unencrypted; give --tls-cert and --tls-key "
                                         "(VORN_WEBAPI_TLS_CERT and VORN_WEBAPI_TLS_KEY of the service)");
  }
  // Ready only now that it listens: a service manager that waits for this
  // (Type=notify) counts the service active from here on.
  Notify("READY=1\nSTATUS=serving " + url);

  if (!WaitForStop(Serving{&zygote, &server, &frontend, audit.get(), module_log.get(), control.get()})) {
    // The requests it holds are answered by the workers it still has, each
    // call that may change state with its ended audit line; the journal
    // and the module log write what they hold before the exit. New
    // connections wait for the next server.
    server.Stop();
    api.Stop();
    audit.reset();
    LogEvent(LOG_ERR, "serve: the requests in flight are answered; exiting with status 3");
    if (module_log) module_log->Stop();
    _exit(kExitZygoteLost);
  }
  server.Stop();
  api.Stop();
  pool.Shutdown();
  zygote.Stop();
  if (module_log) module_log->Stop();
  LogEvent(LOG_INFO, "serve: stopped");
  return 0;
}

// What serve answers, as its help tells it: each HTTP status with the
// envelope's error code where it has one (the codes from the framework's
// table), then the exit statuses. `reads`: the known methods that only read,
// `tagged`: those that answer an ETag, each joined with "or"
// (ApiPolicies::MethodsText).
std::string ServeFooter(const std::string& reads, const std::string& tagged) {
  const auto code = [](int c) { return "code " + std::to_string(c); };
  const std::string bad_request = code(VORN::kErrorBadRequest);
  const std::string unauthorized = code(VORN::kErrorUnauthorized);
  const std::string failed = code(VORN::kErrorHandler);
  const struct {
    std::string status;
    std::string code;
    std::string when;
  } rows[] = {
      {"200", "", "{\"success\":true,\"data\":...} or {\"success\":false,\"error\":{\"code\":N}}: the module's answer,\n"
                  "or the framework's codes " + std::to_string(VORN::kErrorHandler) + ", " +
                  std::to_string(VORN::kErrorNoAPI) + ", " + std::to_string(VORN::kErrorNoMethod) + ", " +
                  std::to_string(VORN::kErrorNoVersion) + " as with call"},
      {"400", bad_request, "api, version or method missing, malformed or given twice; a body framed in\n"
                           "two ways: no envelope, and the connection is closed"},
      {"401", unauthorized, "no token and no session cookie, or a wrong one"},
      {"304", "", "a GET of " + tagged + " whose If-None-Match names the answer's current ETag"},
      {"403", unauthorized, "a session-cookie request from another origin, or a session-cookie call of a\n"
                            "method that may change state that is not a POST"},
      {"403", code(VORN::kErrorPermission), "a method that may change state (not " + reads + ", nor one of\n"
                                            "--read-method) with the read-only token"},
      {"404", code(VORN::kErrorNoOutcome), "GET /webapi/outcome of a request id whose outcome is not kept"},
      {"405", "", "a method other than GET or POST"},
      {"408", "", "head and body not received within --receive-timeout"},
      {"413", "", "a body beyond " + std::to_string(FrontendLimits().max_body / 1024) + " KiB"},
      {"414", "", "a request line beyond the connection's memory"},
      {"415", bad_request, "a POST body that is not application/x-www-form-urlencoded"},
      {"431", "", "too many headers, or too large"},
      {"500", failed, "the worker died while serving the request"},
      {"503", failed, "no worker became free before the deadline; over the connection limits or the\n"
                      "memory for bodies in flight: no envelope, and the connection is closed"},
      {"504", failed, "the request ran past --timeout (a call that may change state goes on to its\n"
                      "end, up to --change-timeout)"},
  };
  std::string text = "Answers (HTTP status, then the envelope's error code where there is one):\n";
  for (const auto& row : rows) {
    std::string when = row.when;
    for (size_t at = when.find('\n'); at != std::string::npos; at = when.find('\n', at + 1)) {
      when.insert(at + 1, std::string(16, ' '));
    }
    text += "  " + row.status + " " + row.code + std::string(8 - row.code.size(), ' ') + "  " + when + "\n";
  }
  return text +
         "SIGHUP (or vorn-webapi reload, which waits for the outcome) reads the token files, the token\n"
         "directory and the TLS files and opens the log file, the audit log and the module log again (a\n"
         "new token ends every session made with the old one; a named token whose file is gone is\n"
         "revoked); when one of them fails, everything stays as it was.\n"
         "Options that can be given a value of their own by a service's settings (--tls-cert,\n"
         "--tls-key, --read-only-token-file, --workers) take an empty value as not given, and may be\n"
         "given twice when one of the two is empty or both are the same.\n"
         "Under a service manager (NOTIFY_SOCKET) it reports READY=1 once it listens, and RELOADING=1\n"
         "then READY=1 around each reload. Errors before it serves go to stderr.\n"
         "Stops on SIGTERM or SIGINT with exit status 0. Cannot start: 2 on an option or its value,\n"
         "78 on a file it cannot use (token, TLS, log files, --user), 1 otherwise (it cannot listen,\n"
         "fork or get randomness). 3 when the zygote died.";
}

}  // namespace

void AddServeCommand(CLI::App& app, int* exit_status) {
  auto options = std::make_shared<ServeOptions>();
  options->front.token_file = VORN_ROOT "/etc/vorn-webapi.token";
  // The help tells the methods by their policies, as the server knows them.
  ApiPolicies known;
  AddPairingApi(PairingFiles(), &known, nullptr);
  const std::string reads = known.MethodsText([](const MethodPolicy& p) { return p.reads; });
  const std::string tagged = known.MethodsText([](const MethodPolicy& p) { return !p.tag_files.empty(); }, "or");
  const std::string reads_or = known.MethodsText([](const MethodPolicy& p) { return p.reads; }, "or");
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Serve the modules' methods over HTTP on /webapi/entry.cgi (GET or POST form fields api, version,\n"
      "method and the method's parameters), each request in a worker process. Every API request needs\n"
      "the token (Authorization: Bearer TOKEN) or the session cookie that the printed login URL sets.");
  AddModuleOption(serve, &options->modules);
  FrontHelp help;
  help.read_only = "A second token, read or made as --token-file's: it may call the methods that only read\n"
                   "(" + reads + ", and those of --read-method; any other is answered 403 code 107), and so\n"
                   "may the session that logging in with it makes. The file must be as private as\n"
                   "--token-file's. Empty: none";
  help.audit = "Append one JSON line per call of a method that may change state to FILE (made mode\n"
               "0640): time, address, credential, method, ids, answer, and what the server reads back\n"
               "of its effect (which pairings are gone); GET /webapi/audit serves the last ones.\n"
               "Opened again on SIGHUP";
  AddFrontOptions(serve, &options->front, help);
  serve->add_option("--token-dir", options->token_dir,
                    "Further full tokens, one per file of DIR, each named as its file (1 to 64 of\n"
                    "A-Z a-z 0-9 . _ -; names that start with \".\" are skipped): one for each console or\n"
                    "program, so that each can be revoked alone. Each file as private as --token-file's;\n"
                    "none is made. A named token may call what the token may, by Authorization: Bearer\n"
                    "only (it opens no session); the audit log names it. Read again on SIGHUP: a file\n"
                    "removed revokes its token")
      ->type_name("DIR");
  serve->add_option("--read-method", options->read_methods,
                    "A method of a further module (--module) that only reads, as API:METHOD; repeat for\n"
                    "several. It is served as the pairing API's " + reads + " are: the read-only token and a\n"
                    "GET from the page may call it, the audit log does not record it, and it runs once more\n"
                    "when its worker dies before answering. Any other method of another module may change\n"
                    "state: audited, refused to the read-only token, from the page a POST only")
      ->type_name("API:METHOD")
      ->expected(1)
      ->take_all();
  serve->add_option("--user", options->user,
                    "Workers run with NAME's effective user, group and supplementary groups (real and\n"
                    "saved ids root, so modules can raise to root); the HTTP front end runs as NAME\n"
                    "altogether. Needs root. Without it a front end started as root runs as nobody.")
      ->type_name("NAME");
  // The default is this machine's count, so it is told as the rule it
  // follows: a manual page made from this text is read on other machines.
  serve->add_option("--workers", options->workers,
                    "Worker processes, each serving one request at a time. Default: one per online processor\n"
                    "(an empty value too)")
      ->type_name("N")
      ->expected(1)
      ->take_all();
  serve->add_option("--timeout", options->timeout,
                    "Seconds a request may take (waiting for a free worker included); then it is answered\n"
                    "HTTP 504. A read's worker is killed and replaced; a call that may change state is\n"
                    "not cut: it goes on to its end (see --change-timeout)")
      ->type_name("SECONDS")
      ->capture_default_str();
  serve->add_option("--change-timeout", options->change_timeout,
                    "Seconds a call that may change state may run in all: answered 504 at --timeout, it\n"
                    "goes on to its end, its outcome in the audit log and at GET /webapi/outcome; a worker\n"
                    "still at it after this is killed and replaced")
      ->type_name("SECONDS")
      ->capture_default_str();
  serve->add_option("--module-log", options->module_log,
                    "Write the lines that the modules log (syslog) to FILE instead of syslog, one per\n"
                    "line: time, worker pid, facility.level, text. Appended, created mode 0640 when\n"
                    "missing, opened again on SIGHUP; notices, warnings and errors also go to syslog.\n"
                    "On a full disk up to 16 MiB of lines wait in memory, further ones are counted\n"
                    "and dropped (the file and syslog say how many); no request waits for the disk")
      ->type_name("FILE");
  serve->add_option("--system-log", options->system_log,
                    "The system log's socket, for the server's own lines and the modules' lines that go to\n"
                    "the system log")
      ->type_name("SOCKET")
      ->capture_default_str();
  serve->add_option("--module-log-ring", options->module_log_ring_kib,
                    "KiB of shared memory per worker in which its lines wait for the front end to take them\n"
                    "(a power of two, 4 to 65536); a worker whose ring is full waits up to 20 ms for room,\n"
                    "then sends its lines on the socket until the front end has caught up")
      ->type_name("KIB")
      ->check([](const std::string& text) -> std::string {
        const unsigned long kib = std::strtoul(text.c_str(), nullptr, 10);
        return kib >= 4 && kib <= 65536 && (kib & (kib - 1)) == 0 ? "" : "a power of two from 4 to 65536";
      })
      ->capture_default_str();
  serve->footer(ServeFooter(reads_or, tagged));
  serve->callback([options, exit_status] { *exit_status = RunServe(*options); });
}

void AddReloadCommand(CLI::App& app, int* exit_status) {
  auto path = std::make_shared<std::string>(kServiceControlSocket);
  CLI::App* reload = app.add_subcommand(
      "reload",
      "Ask the running server (serve --control-socket) to read its token files and TLS files and to\n"
      "open its log files again (a console, fleet --control-socket: its inventory too), and wait for\n"
      "the outcome: exit status 0 and what was put in use on stdout, or 1 and why nothing changed on\n"
      "stderr (the server serves on as before).");
  reload->add_option("--control-socket", *path, "The server's control socket")
      ->type_name("FILE")
      ->capture_default_str();
  reload->callback([path, exit_status] {
    std::string text;
    if (AskControl(*path, "reload", std::chrono::seconds(60), &text)) {
      std::printf("vorn-webapi reload: %s\n", text.c_str());
      *exit_status = 0;
    } else {
      std::fprintf(stderr, "vorn-webapi reload: failed: %s\n", text.c_str());
      *exit_status = 1;
    }
  });
}

}  // namespace vorn::serve
