// vorn-webapi serve: answers the loaded modules' methods over HTTP.
//
// Processes: this process is the HTTP front end (httplib's threads). Before
// it starts any thread it forks the zygote, which forks the workers (see
// serve_pool.h); each request runs in one worker, one request per worker at
// a time. SIGTERM and SIGINT stop the front end; the zygote and the workers
// follow when their sockets close.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "identity.h"
#include "serve_access.h"
#include "serve_http.h"
#include "serve_pool.h"

namespace {

constexpr int kExitUsage = 2;
// The largest request body (form bodies are cut at 8 KiB by httplib itself).
constexpr size_t kMaxBody = 64 * 1024;
constexpr time_t kReadWriteTimeoutSeconds = 10;

struct ServeOptions {
  std::vector<std::string> modules;
  std::string listen = "127.0.0.1:5000";
  std::string token_file = VORN_ROOT "/etc/vorn-webapi.token";
  std::string user;
  int workers = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  int timeout = 30;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "vorn-webapi serve: %s\n", message.c_str());
  return kExitUsage;
}

// ADDR:PORT, ADDR an IPv4 address, a host name or an IPv6 address in
// brackets; PORT 0 binds a free port.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoi(digits);
  *host = text.substr(0, colon);
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return *port <= 65535 && !host->empty();
}

std::string UrlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Stops `server` once SIGTERM or SIGINT arrives (they are blocked in every
// thread and taken here), until *done. Calls stop() until the server has
// really stopped: a signal may come before listen_after_bind() runs.
void WaitForStopSignal(httplib::Server* server, const std::atomic<bool>* done) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  timespec tick{0, 200 * 1000 * 1000};
  bool stopping = false;
  while (!done->load()) {
    if (stopping) {
      server->stop();
      nanosleep(&tick, nullptr);
      continue;
    }
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig > 0) {
      syslog(LOG_INFO, "serve: stopping on %s", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      stopping = true;
    }
  }
}

int RunServe(const ServeOptions& options) {
  std::string host;
  int port = 0;
  if (!ParseListen(options.listen, &host, &port)) return Fail("--listen \"" + options.listen + "\" is not ADDR:PORT");
  if (options.workers < 1 || options.workers > 1024) return Fail("--workers must be between 1 and 1024");
  if (options.timeout < 1) return Fail("--timeout must be at least 1 second");

  vornhost::OpenSystemLog("vorn-webapi", true);
  // Before any thread exists: the stop signals are taken by one thread, and
  // a peer that goes away must not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vornserve::WorkerConfig worker_config{ModulesToLoad(options.modules), options.user};
  vornserve::Zygote zygote;
  std::string error;
  if (!zygote.Start(worker_config, &error)) return Fail(error);
  vornserve::WorkerPool pool(&zygote, static_cast<size_t>(options.workers),
                             std::chrono::seconds(options.timeout));
  if (!pool.Fill(&error)) return Fail(error);

  vornserve::FrontendConfig frontend;
  if (!vornserve::LoadOrCreateToken(options.token_file, &frontend.token, &error)) return Fail(error);
  if (!vornserve::RandomText(32, &frontend.session)) return Fail("getrandom failed");

  httplib::Server server;
  size_t threads = std::max<size_t>(8, 2 * static_cast<size_t>(options.workers));
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(kReadWriteTimeoutSeconds);
  server.set_write_timeout(kReadWriteTimeoutSeconds);
  server.set_keep_alive_max_count(100);
  vornserve::InstallRoutes(&server, &pool, &frontend);
  // The listening socket: SO_REUSEADDR alone, so that a second server on
  // the same port is refused instead of sharing its traffic, and remembered
  // so that its backlog can be raised once it listens.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });

  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port < 0) return Fail("cannot listen on " + options.listen);
  } else if (!server.bind_to_port(host, port)) {
    return Fail("cannot listen on " + options.listen);
  }
  // httplib listens with a backlog of 5: a burst of clients would see
  // connections dropped and retried. Listening again only sets the backlog.
  if (listen_fd >= 0 && listen(listen_fd, SOMAXCONN) != 0) return Fail("cannot listen on " + options.listen);
  const std::string url = "http://" + UrlHost(host) + ":" + std::to_string(port) + "/";
  std::printf("vorn-webapi: listening on %s\nvorn-webapi: log in at %s?token=%s\n", url.c_str(), url.c_str(),
              frontend.token.c_str());
  std::fflush(stdout);
  syslog(LOG_INFO, "serve: listening on %s with %d workers, token file %s", url.c_str(), options.workers,
         options.token_file.c_str());

  std::atomic<bool> done{false};
  std::thread stopper(WaitForStopSignal, &server, &done);
  bool listened = server.listen_after_bind();
  done = true;
  stopper.join();
  pool.Shutdown();
  zygote.Stop();
  syslog(LOG_INFO, "serve: stopped");
  return listened ? 0 : 1;
}

}  // namespace

void AddServeCommand(CLI::App& app, int* exit_status) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Serve the modules' methods over HTTP on /webapi/entry.cgi (GET or POST form fields api, version,\n"
      "method and the method's parameters), each request in a worker process. Every API request needs\n"
      "the token (Authorization: Bearer TOKEN) or the session cookie that the printed login URL sets.");
  AddModuleOption(serve, &options->modules);
  serve->add_option("--listen", options->listen, "Address and port to listen on; port 0 takes a free one")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  serve->add_option("--token-file", options->token_file,
                    "The access token is the first line of FILE; when FILE does not exist, a random token\n"
                    "is made and stored there (mode 0600)")
      ->type_name("FILE")
      ->capture_default_str();
  serve->add_option("--user", options->user,
                    "Workers run with NAME's effective user, group and supplementary groups (real and\n"
                    "saved ids root, so modules can raise to root). Needs root.")
      ->type_name("NAME");
  serve->add_option("--workers", options->workers, "Worker processes, each serving one request at a time")
      ->type_name("N")
      ->capture_default_str();
  serve->add_option("--timeout", options->timeout,
                    "Seconds a request may take (waiting for a free worker included); a worker that\n"
                    "takes longer is killed and replaced, and the request answered HTTP 504")
      ->type_name("SECONDS")
      ->capture_default_str();
  serve->footer(
      "Answers: HTTP 200 with the envelope {\"success\":true,\"data\":...} or {\"success\":false,\"error\":{\"code\":N}}\n"
      "(framework codes 100, 102, 103, 104 as with call); 400 code 101 for missing, repeated or malformed\n"
      "api/version/method; 401 code 105 without the token; 403 code 105 for a cookie request from another\n"
      "origin; 413 body too large; 415 not a form body; 500 code 100 a worker crashed; 504 code 100 timeout.\n"
      "Stops on SIGTERM or SIGINT with exit status 0; 2 when it cannot start.");
  serve->callback([options, exit_status] { *exit_status = RunServe(*options); });
}
