// The options of the HTTP front end, the same for every command that serves
// with it (serve, fleet): one definition of each, its help and its checks,
// and the small helpers both commands use around them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "front_end/http_server.h"
#include "front_end/session_table.h"

namespace vorn::serve {

class AuditJournal;

struct FrontOptions {
  std::string listen = "127.0.0.1:5000";
  std::string token_file;
  std::vector<std::string> read_only_token_file;
  std::string audit_log;
  int free_login_failures = FrontendLimits().free_login_failures;
  int receive_timeout = 10;
  std::vector<std::string> tls_cert;
  std::vector<std::string> tls_key;
  std::string tls_priorities = kDefaultTlsPriorities;
  std::string log_file;
  std::string control_socket;
  size_t max_connections = FrontendLimits().max_connections;
  size_t max_per_client = FrontendLimits().max_connections_per_client;
  long long session_idle = SessionTable::Options().idle.count();
  long long session_max = SessionTable::Options().max_age.count();
  size_t max_sessions = SessionTable::Options().limit;
  CLI::Option* priorities_option = nullptr;  // set by AddFrontOptions: whether --tls-priorities was given
};

// What CheckFrontOptions settled: the values given once, and the address.
struct FrontSettled {
  std::string host;
  int port = 0;
  std::string tls_cert, tls_key, read_only_token_file;
};

// The help of the options whose meaning the command decides.
struct FrontHelp {
  std::string read_only;  // --read-only-token-file: what that token may do
  std::string audit;      // --audit-log: what the command writes to its audit journal
};

// Adds the front end's options to `command`, stored in *options (which must
// outlive the parse): --listen, --token-file, --read-only-token-file,
// --audit-log, --login-failures-before-delay, --receive-timeout,
// --tls-cert, --tls-key, --tls-priorities, --control-socket, --log-file,
// --max-connections, --max-connections-per-client, --session-idle,
// --session-max, --max-sessions.
void AddFrontOptions(CLI::App* command, FrontOptions* options, const FrontHelp& help);

// Checks the values after the parse. False with *error (the usage error the
// command reports) when one is wrong; *settled holds what they say.
[[nodiscard]] bool CheckFrontOptions(const FrontOptions& options, FrontSettled* settled, std::string* error);

// The front end's limits that the options set (request_deadline and
// event_threads are the command's).
FrontendLimits LimitsOf(const FrontOptions& options);
SessionTable::Options SessionOptionsOf(const FrontOptions& options);

// The options that the service's settings each give their own (an empty
// value: not set) may also come among its further options: given once
// with a value, or not at all. False with *error when two values differ.
bool OneValue(const std::vector<std::string>& given, const char* name, std::string* value, std::string* error);

// Whether `host` (as --listen names it) is a loopback address, reachable
// from this machine only.
bool IsLoopback(const std::string& host);

// ADDR:PORT, ADDR an IPv4 address, a host name or an IPv6 address in
// brackets; PORT 0 binds a free port.
bool ParseListen(const std::string& text, std::string* host, int* port);

// `host` as a URL names it (an IPv6 address in brackets).
std::string UrlHost(const std::string& host);

// `path` made absolute (symbolic links resolved) for the page to name; as
// given when it cannot be resolved.
std::string AbsolutePath(const std::string& path);

// The machine's host name; "" when it has none.
std::string HostName();

// Tells the service manager (when one listens: NOTIFY_SOCKET) the server's
// state, e.g. "READY=1\nSTATUS=...".
void Notify(const std::string& state);

// What a reload puts in use besides the files: the front end and its
// current access secrets.
struct FrontInUse {
  HttpFrontend* server;
  FrontendConfig* config;
  AuditJournal* audit;  // null without an audit journal
};

// Puts freshly read files in use (the TLS certificate already set): the log
// file and the audit journal opened again, and a new token or read-only
// token, which ends every session opened with the old one (the same token
// keeps them; so do the named tokens, each alone). Returns what changed, as the reload's outcome says it; `more`
// (", module log opened again") is added to it.
std::string UseReloadedFiles(LoadedFiles* loaded, const FrontInUse& in_use, const std::string& more = "");

}  // namespace vorn::serve
