// vorn-webapi fleet check [--probe]: the inventory's validation, and one
// request per token to every server.
#include <sstream>

#include "fleet/console.h"
#include "fleet/inventory.h"

namespace vorn::fleet {

// Without a probe `probes` is empty, so the errors alone decide. With one, a single server that is
// not current, or whose full token was refused or not tried, fails the whole check; "none" passes,
// since a server without a full token is allowed.
bool CheckReport::ok() const {
  if (!errors.empty()) return false;
  for (const ProbeResult& p : probes) {
    if (p.state != StateName(State::kCurrent) || (p.full_token != "ok" && p.full_token != "none")) return false;
  }
  return true;
}

CheckReport Check(const std::string& dir, bool probe, double deadline_seconds) {
  CheckReport report;
  Inventory inventory;
  if (!LoadInventory(dir, &inventory, &report.errors)) return report;
  report.servers = inventory.servers.size();
  if (!probe || inventory.servers.empty()) return report;

  ConsoleOptions options;
  // Fractions of a second survive: 2.5 becomes 2500 ms. Anything under one millisecond truncates
  // to 0, and with a deadline of 0 Fanout sends nothing and fails each request.
  options.fanout.deadline = std::chrono::milliseconds(static_cast<long>(deadline_seconds * 1000));
  options.fanout.max_parallel = 64;
  Console console(options);
  // Passed as a copy, because the entries are read again below by the same index as `states`.
  console.SetInventory(inventory);
  console.RefreshAll();
  const std::vector<ServerStatus> states = console.Servers();

  // The full token on a route the read-only token may not read.
  Fanout fanout(options.fanout);
  std::vector<Endpoint> endpoints;
  std::vector<Request> requests;
  std::vector<size_t> asked;
  for (size_t i = 0; i < inventory.servers.size(); ++i) {
    const ServerEntry& s = inventory.servers[i];
    // Added for every server, asked or not, so that `r.server = i` names the right endpoint.
    endpoints.push_back({s.base_url, s.ca_file, s.pinned_key});
    // The full token is tried only where the read-only token has just worked, so a refusal here
    // speaks of the token and not of an unreachable server.
    if (s.can_act() && states[i].state == State::kCurrent) {
      Request r;
      r.server = i;
      r.target = "/webapi/sessions";
      r.token = s.token;
      requests.push_back(r);
      // Maps an answer back to its server: if only servers 0 and 2 are asked, `asked` is {0, 2}
      // and answers[1] belongs to probes[2].
      asked.push_back(i);
    }
  }
  fanout.SetEndpoints(std::move(endpoints));
  const std::vector<Response> answers = fanout.Run(requests);
  for (size_t i = 0; i < inventory.servers.size(); ++i) {
    ProbeResult p;
    p.server = inventory.servers[i].name;
    p.state = StateName(states[i].state);
    p.error = states[i].error;
    // Starting verdicts. "not tried" stays for a server that has a full token but was not current.
    p.full_token = inventory.servers[i].can_act() ? "not tried" : "none";
    report.probes.push_back(p);
  }
  for (size_t k = 0; k < asked.size(); ++k) {
    const Response& r = answers[k];
    std::string& verdict = report.probes[asked[k]].full_token;
    if (r.answered() && r.http == 200) {
      verdict = "ok";
    } else if (r.answered() && r.http == 403) {
      verdict = "refused: it may only read (a read-only token in __vorn_token_file?)";
    } else if (r.answered()) {
      verdict = "refused: HTTP " + std::to_string(r.http);
    } else {
      verdict = "no answer: " + r.error;
    }
  }
  return report;
}

std::string CheckText(const CheckReport& report) {
  std::ostringstream out;
  for (const InventoryError& e : report.errors) out << e.Text() << "\n";
  for (const ProbeResult& p : report.probes) {
    out << p.server << ": " << p.state;
    if (!p.error.empty()) out << " (" << p.error << ")";
    out << "; full token: " << p.full_token << "\n";
  }
  // Errors and the server count exclude each other here, because Check returns before counting
  // when the inventory does not load.
  if (!report.errors.empty()) {
    out << report.errors.size() << " error(s); the inventory is not taken\n";
  } else {
    out << report.servers << " server(s), " << (report.ok() ? "ok" : "failed") << "\n";
  }
  return out.str();
}

}  // namespace vorn::fleet
