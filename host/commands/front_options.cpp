/*
 * Turns the command line of a front end into checked settings, and later puts the files of a
 * reload in use while the server runs. AddFrontOptions ties each option to a field of
 * FrontOptions; after the parse CheckFrontOptions refuses bad values and fills FrontSettled, and
 * only then may LimitsOf and SessionOptionsOf convert the rest, since they check nothing.
 * UseReloadedFiles changes the caller's live FrontendConfig in place and hands it to the server
 * again.
 */
#include "commands/front_options.h"

#include <arpa/inet.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "front_end/audit_journal.h"
#include "logs/host_log.h"

namespace vorn::serve {

// capture_default_str copies a field's present value into the help, so a command's own default,
// such as the token_file that AddServeCommand sets, must be stored before this call.
void AddFrontOptions(CLI::App* command, FrontOptions* options, const FrontHelp& help) {
  command->add_option("--listen", options->listen,
                      "Address and port to listen on; port 0 takes a free one. A listening socket on this\n"
                      "address that the service manager passed (socket activation) is served instead of\n"
                      "binding one, so that connections wait in its backlog while the server restarts")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  command->add_option("--token-file", options->token_file,
                      "The access token is the first line of FILE; when FILE does not exist, a random token\n"
                      "is made and stored there (mode 0600). It must be a regular file that only its owner\n"
                      "may read or write (mode 0600 or 0400), owned by root or the server's user: one that\n"
                      "its group or others may read is refused, at start and on reload")
      ->type_name("FILE")
      ->capture_default_str();
  // Each use is kept in the vector, so that OneValue can later tell a repeat or an empty value
  // from two different files.
  command->add_option("--read-only-token-file", options->read_only_token_file, help.read_only)
      ->type_name("FILE")
      ->expected(1)
      ->take_all();
  command->add_option("--audit-log", options->audit_log, help.audit)->type_name("FILE");
  command->add_option("--login-failures-before-delay", options->free_login_failures,
                      "Wrong tokens or sessions from one address that are refused at once; each further one\n"
                      "is refused after a delay that doubles from 0.25 s up to 8 s (a right token from that\n"
                      "address waits as long meanwhile; from another, never). An address without a wrong one\n"
                      "for 15 minutes starts again")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command->add_option("--receive-timeout", options->receive_timeout,
                      "Seconds a connection may take to send a request's head and body, counted from its\n"
                      "start or from the end of its previous request; then it is answered 408 and closed")
      ->type_name("SECONDS")
      ->capture_default_str();
  command->add_option("--tls-cert", options->tls_cert,
                      "Serve HTTPS with this PEM certificate chain (with --tls-key). Empty: plain HTTP, which on\n"
                      "an address that is not loopback the log warns of at start (and /metrics shows)")
      ->type_name("FILE")
      ->expected(1)
      ->take_all();
  command->add_option("--tls-key", options->tls_key, "The PEM private key of --tls-cert")
      ->type_name("FILE")
      ->expected(1)
      ->take_all();
  command->add_option("--control-socket", options->control_socket,
                      "Listen on a Unix socket at FILE (made mode 0600 by root) for vorn-webapi reload, which\n"
                      "asks for a reload there and waits for its outcome")
      ->type_name("FILE");
  // The option itself is kept because the field starts with the default profile: its text cannot
  // show whether the user gave one, but the option's count can.
  options->priorities_option =
      command
          ->add_option("--tls-priorities", options->tls_priorities,
                       "The TLS profile as a GnuTLS priority string. The default offers TLS 1.2 and 1.3 only,\n"
                       "with forward-secret AEAD cipher suites only")
          ->type_name("STRING")
          ->capture_default_str();
  command->add_option("--log-file", options->log_file,
                      "Write the server's own lines (one access line per request, its notices, warnings\n"
                      "and errors) to FILE, appended, created mode 0640 when missing, opened again on\n"
                      "SIGHUP; notices, warnings and errors also go to syslog. Without it everything goes to\n"
                      "syslog and to stderr")
      ->type_name("FILE");
  command->add_option("--max-connections", options->max_connections,
                      "Connections held at once; one more is answered 503 and closed")
      ->type_name("N")
      ->capture_default_str();
  command->add_option("--max-connections-per-client", options->max_per_client,
                      "Connections held at once from one client address; one more is answered 503 and closed")
      ->type_name("N")
      ->capture_default_str();
  command->add_option("--session-idle", options->session_idle,
                      "Seconds a login's session may go unused; then it ends and the page asks for the token\n"
                      "again (default: 8 hours)")
      ->type_name("SECONDS")
      ->capture_default_str();
  command->add_option("--session-max", options->session_max,
                      "Seconds a login's session lasts at most, however often it is used (default: 7 days)")
      ->type_name("SECONDS")
      ->capture_default_str();
  command->add_option("--max-sessions", options->max_sessions,
                      "Sessions open at once; one more login ends the one opened first")
      ->type_name("N")
      ->capture_default_str();
}

// Stops at the first fault, so *error names one problem at a time, and *settled may be filled only
// in part when the result is false.
bool CheckFrontOptions(const FrontOptions& options, FrontSettled* settled, std::string* error) {
  if (!ParseListen(options.listen, &settled->host, &settled->port)) {
    *error = "--listen \"" + options.listen + "\" is not ADDR:PORT";
    return false;
  }
  if (!OneValue(options.tls_cert, "--tls-cert", &settled->tls_cert, error) ||
      !OneValue(options.tls_key, "--tls-key", &settled->tls_key, error) ||
      !OneValue(options.read_only_token_file, "--read-only-token-file", &settled->read_only_token_file, error)) {
    return false;
  }
  const bool priorities_given = options.priorities_option != nullptr && options.priorities_option->count() > 0;
  // The order matters: once certificate and key are known to be both set or both empty, a
  // certificate alone tells whether TLS is on. CheckTlsPriorities therefore runs only with TLS, on
  // the default string too, and the text it leaves in *error gets the option's name in front.
  if (options.receive_timeout < 1) {
    *error = "--receive-timeout must be at least 1 second";
  } else if (settled->tls_cert.empty() != settled->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
  } else if (priorities_given && settled->tls_cert.empty()) {
    *error = "--tls-priorities needs --tls-cert";
  } else if (!settled->tls_cert.empty() && !CheckTlsPriorities(options.tls_priorities, error)) {
    *error = "--tls-priorities: " + *error;
  } else if (options.session_idle < 1 || options.session_max < 1 || options.max_sessions < 1) {
    *error = "--session-idle, --session-max and --max-sessions must be at least 1";
  } else if (options.max_connections < 1 || options.max_per_client < 1) {
    *error = "--max-connections and --max-connections-per-client must be at least 1";
  } else {
    return true;
  }
  return false;
}

FrontendLimits LimitsOf(const FrontOptions& options) {
  FrontendLimits limits;
  limits.max_connections = options.max_connections;
  limits.max_connections_per_client = options.max_per_client;
  limits.free_login_failures = options.free_login_failures;
  limits.receive_deadline = std::chrono::seconds(options.receive_timeout);
  return limits;
}

SessionTable::Options SessionOptionsOf(const FrontOptions& options) {
  // Filled by position: idle time, longest age, then the limit on sessions. Both times are given
  // in seconds, so exchanging them would be easy to miss.
  return {std::chrono::seconds(options.session_idle), std::chrono::seconds(options.session_max),
          options.max_sessions};
}

// An empty *value means that nothing was found yet. {"", "a.pem", "a.pem"} yields "a.pem" and
// true, {"", ""} yields "" and true, and {"a.pem", "b.pem"} fails with "a.pem" left in *value.
bool OneValue(const std::vector<std::string>& given, const char* name, std::string* value, std::string* error) {
  value->clear();
  for (const std::string& v : given) {
    if (v.empty() || v == *value) continue;
    if (!value->empty()) {
      *error = std::string(name) + " is given twice, as \"" + *value + "\" and as \"" + v + "\"";
      return false;
    }
    *value = v;
  }
  return true;
}

// Judges the text alone and looks no name up, so a name other than localhost counts as not
// loopback even when it resolves to a loopback address. The host must come without brackets, as
// ParseListen leaves it.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return host == "localhost";
}

bool ParseListen(const std::string& text, std::string* host, int* port) {
  // The last colon parts the port, since an IPv6 address has colons of its own: "[::1]:5000"
  // splits into "[::1]" and "5000". An empty host or port is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string digits = text.substr(colon + 1);
  // At most five digits keep std::stoi far from overflow; 70000 still passes here and is refused
  // by the range test at the end.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoi(digits);
  *host = text.substr(0, colon);
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  // By now *port and *host are written, so a caller must not use them after false: "[]:80" leaves
  // an empty host, "host:70000" a port out of range.
  return *port <= 65535 && !host->empty();
}

// A colon marks an IPv6 address, as neither an IPv4 address nor a host name holds one: "::1"
// becomes "[::1]".
std::string UrlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string AbsolutePath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must go back through
  // std::free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

std::string HostName() {
  // A name that is cut to fit may come without a final null byte; the zeroed last byte, which
  // gethostname is not told of, ends it.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

// The 0 leaves NOTIFY_SOCKET in the environment, so that later calls still reach the service
// manager; without that variable nothing is sent, which is no error here.
void Notify(const std::string& state) { (void)sd_notify(0, state.c_str()); }

namespace {

// What a reload changes of the named tokens, for its outcome: ", named
// tokens: added a, b; replaced c; dropped d", or "" when nothing changed.
std::string NamedTokensChange(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  // Both maps go from token name to token, and only names reach the text. With a=1, b=2, c=3
  // before and a=1, b=9, d=4 after, the result is ", named tokens: added d; replaced b; dropped
  // c".
  std::string added, replaced, dropped;
  const auto add = [](std::string* list, const std::string& name) { *list += (list->empty() ? "" : ", ") + name; };
  for (const auto& [name, token] : after) {
    const auto it = before.find(name);
    if (it == before.end()) add(&added, name);
    else if (it->second != token) add(&replaced, name);
  }
  for (const auto& [name, token] : before) {
    if (after.count(name) == 0) add(&dropped, name);
  }
  std::string text;
  for (const auto& [what, names] : {std::pair<const char*, const std::string&>("added ", added),
                                    std::pair<const char*, const std::string&>("replaced ", replaced),
                                    std::pair<const char*, const std::string&>("dropped ", dropped)}) {
    if (!names.empty()) text += (text.empty() ? ", named tokens: " : "; ") + std::string(what) + names;
  }
  return text;
}

}  // namespace

std::string UseReloadedFiles(LoadedFiles* loaded, const FrontInUse& in_use, const std::string& more) {
  std::string what = in_use.config->tls ? ", TLS certificate read again" : "";
  // Compared before the config is overwritten below; afterwards old and new would be equal and no
  // session would end.
  const bool new_token = loaded->token != in_use.config->token;
  const bool new_read_only = loaded->read_only_token != in_use.config->read_only_token;
  const std::string named = NamedTokensChange(in_use.config->named_tokens, loaded->named_tokens);
  if (loaded->log.valid()) {
    UseLogFile(std::move(loaded->log));
    what += ", log file opened again";
  }
  if (loaded->audit.valid() && in_use.audit != nullptr) {
    in_use.audit->Reopen(std::move(loaded->audit));
    what += ", audit log opened again";
  }
  what += more;
  if (new_token || new_read_only || !named.empty()) {
    in_use.config->token = loaded->token;
    in_use.config->read_only_token = loaded->read_only_token;
    in_use.config->named_tokens = loaded->named_tokens;
    // An epoch rises only with its own token, and before SetConfig, so that the server gets the
    // new secret and its number together. A change of named tokens alone raises neither.
    if (new_token) ++in_use.config->token_epoch;
    if (new_read_only) ++in_use.config->read_only_epoch;
    in_use.server->SetConfig(*in_use.config);
    // Ended once the new tokens are in use; a login that began with an old
    // one opens no session after this.
    using Kind = SessionTable::Kind;
    if (new_token) in_use.config->sessions->EndKind(Kind::kFull, in_use.config->token_epoch);
    if (new_read_only) in_use.config->sessions->EndKind(Kind::kReadOnly, in_use.config->read_only_epoch);
  }
  // The parts after the first each bring their own leading comma: with only the log file opened
  // again and no TLS, the text is "token unchanged, log file opened again".
  return std::string(new_token ? "new token, every session ended" : "token unchanged") +
         (new_read_only ? ", new read-only token, every read-only session ended" : "") + named + what;
}

}  // namespace vorn::serve
