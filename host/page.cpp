// The page of vorn-webapi serve: everything about "/" lives here.
//   GET /?token=TOKEN  login: sets the session cookie, redirects to /
//   GET /              the page of paired clients (after login)
//   GET /app.js        that page's script
#include "page.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "request_fields.h"
#include "serve_access.h"

namespace vornserve {
namespace {

const char kPageSecurity[] =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void SendPage(int status, const std::string& body, HttpResponse* response) {
  response->headers.emplace_back("Content-Security-Policy", kPageSecurity);
  response->Set(status, "text/html; charset=utf-8", body);
}

const char kPageHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Paired clients</title>\n"
    "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
    "td,th{border:1px solid #999;padding:.3em .6em;text-align:left}</style></head><body>\n";

const char kLoginPage[] =
    "<h1>Not logged in</h1>\n<p>Open the login URL that <code>vorn-webapi serve</code> printed at start "
    "(<code>/?token=TOKEN</code>, the token is the first line of the server's token file).</p>\n"
    "</body></html>\n";

const char kClientsPage[] =
    "<h1>Paired clients</h1>\n<p id=\"status\">Loading...</p>\n"
    "<table><thead><tr><th>ID</th><th>Name</th><th>Shared folders</th><th></th></tr></thead>"
    "<tbody id=\"clients\"></tbody></table>\n<p><button id=\"reload\">Reload</button></p>\n"
    "<script src=\"/app.js\"></script>\n</body></html>\n";

const char kScript[] = R"JS('use strict';
async function call(method, params) {
  const body = new URLSearchParams({api: 'VORN.QEL.Server.Pair', version: '1', method: method});
  for (const [name, value] of Object.entries(params)) body.append(name, JSON.stringify(value));
  const answer = await fetch('/webapi/entry.cgi', {method: 'POST', body: body, credentials: 'same-origin'});
  return answer.json();
}
function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.appendChild(td);
}
async function load() {
  const status = document.getElementById('status');
  const rows = document.getElementById('clients');
  rows.textContent = '';
  try {
    const envelope = await call('list', {additional: ['sync_shares']});
    if (!envelope.success) {
      status.textContent = 'The server answered error ' + envelope.error.code + '.';
      return;
    }
    const clients = envelope.data.clients || [];
    status.textContent = clients.length + ' paired client(s).';
    for (const client of clients) {
      const row = document.createElement('tr');
      cell(row, client.id);
      cell(row, client.name);
      const shares = (client.additional && client.additional.sync_shares) || [];
      cell(row, shares.join(', '));
      const action = document.createElement('td');
      const button = document.createElement('button');
      button.textContent = 'End pairing';
      button.addEventListener('click', () => unpair(client));
      action.appendChild(button);
      row.appendChild(action);
      rows.appendChild(row);
    }
  } catch (e) {
    status.textContent = 'The request failed: ' + e;
  }
}
async function unpair(client) {
  if (!confirm('End the pairing of ' + client.id + ' (' + client.name + ')? Its shared folders are released.')) return;
  const status = document.getElementById('status');
  try {
    const envelope = await call('delete', {id: [client.id], id_type: ''});
    if (!envelope.success) {
      status.textContent = 'The server answered error ' + envelope.error.code + '.';
      return;
    }
  } catch (e) {
    status.textContent = 'The request failed: ' + e;
    return;
  }
  load();
}
document.getElementById('reload').addEventListener('click', load);
load();
)JS";

// The values of every "token" field of a query; a value that does not
// decode counts as a token that matches nothing.
std::vector<std::string> TokenFields(std::string_view query) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = std::min(query.find('&', pos), query.size());
    std::string_view pair = query.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!DecodeComponent(pair.substr(0, eq), &name) || name != "token") continue;
    if (!DecodeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) {
      value.clear();
    }
    tokens.push_back(value);
  }
  return tokens;
}

void ServeRoot(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response) {
  std::vector<std::string> tokens = request.has_query ? TokenFields(request.query) : std::vector<std::string>();
  if (!tokens.empty()) {
    // A token given more than once is refused, even when each copy is right.
    if (tokens.size() != 1 || tokens[0].empty() || !SecretEquals(tokens[0], config.token)) {
      SendPage(401, std::string(kPageHead) + kLoginPage, response);
      return;
    }
    response->headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + config.session +
                                                     "; Path=/; HttpOnly; SameSite=Strict" +
                                                     (config.tls ? "; Secure" : ""));
    response->headers.emplace_back("Location", "/");
    response->Set(303, "text/plain", "See /\n");
    return;
  }
  Access access = CheckAccess(request, config);
  bool allowed = access == Access::kBearer || access == Access::kCookie;
  SendPage(allowed ? 200 : 401, std::string(kPageHead) + (allowed ? kClientsPage : kLoginPage), response);
}

}  // namespace

bool ServePage(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response) {
  if (request.path != "/" && request.path != "/app.js") return false;
  if (request.method != "GET" && request.method != "HEAD") {
    response->headers.emplace_back("Allow", "GET, HEAD");
    response->Set(405, "text/plain", "HTTP 405\n");
    return true;
  }
  if (request.path == "/app.js") {
    response->Set(200, "text/javascript; charset=utf-8", kScript);
  } else {
    ServeRoot(request, config, response);
  }
  return true;
}

}  // namespace vornserve
