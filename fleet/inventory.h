// The console's inventory: which storage servers it watches and how it
// reaches each. Files of the Prometheus file_sd shape in one directory:
//
//   [{"targets": ["nas1.example:5443"],
//     "labels": {"server": "nas1", "site": "berlin",
//                "__vorn_read_token_file": "/etc/vorn-webapi/fleet/nas1.read",
//                "__vorn_token_file": "/etc/vorn-webapi/fleet/nas1.token",
//                "__vorn_ca_file": "/etc/vorn-webapi/fleet/ca.pem"}}]
//
// Every target is one server and needs a `server` label unique over all
// files (so a group names one target). Labels that do not start with "__"
// are the server's labels, usable as filters; the reserved ones are
//   __vorn_read_token_file  required: the server's read-only token
//   __vorn_token_file       optional: its full token; without it the server is view-only
//   __vorn_ca_file          optional: the PEM CA bundle its certificate must chain to
//   __vorn_pinned_key       optional: "sha256//BASE64[;sha256//BASE64...]", the
//                           public key pin as curl's CURLOPT_PINNEDPUBLICKEY takes it
//   __scheme__              optional: "https" (default) or "http"; plain http only for a
//                           loopback target (127.0.0.0/8, [::1], localhost), since the
//                           tokens would cross the network in clear
// Other "__" labels (Prometheus's own, such as __metrics_path__) are left
// alone; an unknown "__vorn_" label is an error (a misspelt token label must
// not silently make a server view-only).
//
// The files hold paths to tokens, never tokens. Each token file must pass
// the rule serve applies to its own: a regular file, not a symbolic link,
// owned by root or the console's user, that neither group nor others may
// read or write, with a non-empty first line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorn::fleet {

inline constexpr char kDefaultInventoryDir[] = "/etc/vorn-webapi/fleet.d";

struct ServerEntry {
  std::string name;    // the `server` label
  std::string target;  // "host:port" as written ("[::1]:5443" for IPv6)
  std::string base_url;  // "https://host:port"
  std::map<std::string, std::string> labels;  // the labels without "__", `server` included
  std::string read_token;  // the first line of __vorn_read_token_file
  std::string token;       // that of __vorn_token_file; "" when the server is view-only
  std::string ca_file;     // "" for the system's CAs
  std::string pinned_key;  // "" for none
  std::string source;      // "FILE entry N": where it was written (N counts from 1)

  bool can_act() const { return !token.empty(); }
};

// The servers, sorted by name.
struct Inventory {
  std::vector<ServerEntry> servers;
  // The entry named `name`; nullptr when there is none.
  const ServerEntry* Find(const std::string& name) const;
};

// One problem of an inventory: its file, its entry (from 1; 0 for the
// file as a whole) and what is wrong.
struct InventoryError {
  std::string file;
  int entry = 0;
  std::string message;
  std::string Text() const;  // "FILE: entry N: MESSAGE" (or "FILE: MESSAGE")
};

// Reads every "*.json" file of `dir` (in name order; names starting with
// "." are skipped) and the token files they name. All or nothing: true
// with *inventory replaced when every file and entry is valid; otherwise
// false with *inventory unchanged and every problem found in *errors (not
// only the first). A missing or unreadable directory is an error; an empty
// one is a valid empty inventory. Blocks on file reads only; token files
// are opened without waiting (a FIFO is refused).
[[nodiscard]] bool LoadInventory(const std::string& dir, Inventory* inventory, std::vector<InventoryError>* errors);

// What one probe of a server found (vorn-webapi fleet check --probe).
struct ProbeResult {
  std::string server;
  std::string state;   // StateName() of what the read-only token's "list" met
  std::string error;   // "" when it answered
  std::string full_token;  // "ok", "none" (view-only), or what refused the full token
};

struct CheckReport {
  std::vector<InventoryError> errors;
  std::vector<ProbeResult> probes;  // with `probe` and no error: one per server, in name order
  size_t servers = 0;
  bool ok() const;  // no error, and every probe reached its server and was let in
};

// Validates the inventory of `dir` as LoadInventory does; with `probe`
// (and no error) also asks every server, in parallel with `deadline` for
// each, for "list" with limit 0 with its read-only token and, when it has
// one, for /webapi/sessions with its full token (which the read-only token
// may not read), so that a swapped or wrong token shows. Blocks.
[[nodiscard]] CheckReport Check(const std::string& dir, bool probe, double deadline_seconds = 5);

// The check's report as the command prints it: one line per problem or
// server, and a last line "N servers, ok" or "... failed".
std::string CheckText(const CheckReport& report);

}  // namespace vorn::fleet
