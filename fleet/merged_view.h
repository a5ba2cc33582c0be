// The clients of many servers as one list keyed by (server, id): each
// server's "list" answer kept compactly, and the query over all of them
// (labels, search, sort, page) with a tag of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <json/json.h>

#include "fleet/server_state.h"

namespace vorn::fleet {

// One server's clients as its "list" answered them, in its order. Strings
// hold the names' bytes (a "\udcXX" of the answer is the byte XX again);
// every string lives in one buffer, so a record costs its bytes and 24 bytes
// (8 more per shared folder), not a tree of JSON values.
class ClientRecords {
 public:
  size_t size() const { return clients_.size(); }
  std::string_view id(size_t i) const { return Text(clients_[i].id); }
  std::string_view name(size_t i) const { return Text(clients_[i].name); }
  size_t share_count(size_t i) const { return clients_[i].share_count; }
  std::string_view share(size_t i, size_t k) const { return Text(shares_[clients_[i].shares + k]); }
  // Every client's id, or with `shares` every shared folder's name: views
  // into these records, valid while they live.
  std::unordered_set<std::string_view> Names(bool shares) const;
  size_t bytes() const;  // the memory it holds (capacity)
  // A digest (64 hex digits) of the records' content: equal for the same
  // clients, each with the same name and the same shared folders in the
  // same order, whatever order the clients come in and however the answer
  // was written. It is the SHA-256 of the client count and of the sum
  // (mod 2^256) of each client's own SHA-256, kept as clients are added and
  // dropped: O(1) here.
  std::string Digest() const;
  // The same records without the clients whose ids are in `names`, or with
  // `shares` without the shared folders named (a client left with none
  // drops out, as "list" shows only clients with a shared folder). Its
  // digest and orders are those of the records left, as if added afresh.
  // The texts are copied whole (a dropped client's bytes stay until the
  // next answer replaces the records); with sorted orders, clients are
  // found by id without hashing every record, so the cost is a copy of
  // the arrays, not a rebuild.
  ClientRecords Without(const std::unordered_set<std::string_view>& names, bool shares) const;

  // The orders a query walks instead of sorting: clients by id (bytes), by
  // id and by name without letter case (ties by id), as indices.
  enum class Order { kId, kIdNoCase, kNameNoCase };
  // Empty until Shrink(), and again after a later Add().
  const std::vector<uint32_t>& order(Order which) const { return orders_[static_cast<int>(which)]; }

  // The clients (ascending indices) whose id, name or one shared folder
  // contains `needle` without letter case (`needle` already folded, not
  // empty): one pass over the records in their stored order, which stops
  // once more than `most` are found.
  std::vector<uint32_t> Matching(std::string_view needle, size_t most) const;

  void Add(std::string_view id, std::string_view name, const std::vector<std::string_view>& shares);
  // Once every record is added: gives back spare capacity and sorts the
  // orders (4 bytes per client each), so that a query of a page costs the
  // page, not a sort of every record.
  void Shrink();

 private:
  struct Span {
    uint32_t at = 0, size = 0;
  };
  struct Client {
    Span id, name;
    uint32_t shares = 0, share_count = 0;
  };
  std::string_view Text(Span s) const { return std::string_view(bytes_).substr(s.at, s.size); }
  Span Keep(std::string_view text);
  void Compact();  // gives back spare capacity
  // Adds (+1) or takes away (-1) client `c`'s own hash from sum_.
  void Count(const Client& c, int sign);

  std::string bytes_;
  std::vector<Client> clients_;
  std::vector<Span> shares_;
  std::vector<uint32_t> orders_[3];
  uint64_t sum_[4] = {};  // the sum of the clients' SHA-256s, mod 2^256, low word first
};

// Reads a "list" answer's envelope ({"success":true,"data":{"clients":[...]}},
// each client {"id": string, "name": string, "additional": {"sync_shares":
// [strings]}}). False with *error saying what is not this API's shape, and
// *records unchanged; an error envelope is reported with its code in
// *error_code (0 when the text is not an envelope at all).
[[nodiscard]] bool ParseListAnswer(const std::string& body, ClientRecords* records, std::string* error,
                                   int* error_code);

// One server as a query sees it.
struct ServerData {
  std::string name;
  std::map<std::string, std::string> labels;
  State state = State::kNeverSeen;
  std::shared_ptr<const ClientRecords> records;  // null without data
  std::string etag;    // the server's tag of that data ("" when it gave none)
  std::string digest;  // ClientRecords::Digest() of that data; "" without data
};

struct ClientQuery {
  // Label filters: a server is in scope when each named label has one of
  // the values listed (the label "server" too). Empty: every server.
  std::map<std::string, std::vector<std::string>> labels;
  std::string q;          // "" or a text searched, without letter case, in server, id, name and shares
  std::string sort_by;    // "", "server", "id" or "name" ("": server, then id); others as ""
  bool descending = false;
  int64_t offset = 0;     // >= 0
  int64_t limit = -1;     // -1 all; 0 the count alone
  bool with_shares = true;  // "additional": {"sync_shares": [...]} in each record
};

// Parses the query parameters of GET /fleet/v1/clients: sort_by,
// sort_direction, offset, limit, additional (as "list" takes them), q, and
// every other name as a label filter (repeated: any of the values). False
// with *error for an offset below 0 or a limit below -1 (as "list": 402).
[[nodiscard]] bool ParseClientQuery(const std::multimap<std::string, std::string>& params, ClientQuery* query,
                                    std::string* error);

// Per server of a view: what its tag stood for (for a release's check).
struct ViewServer {
  std::string etag;
  std::string digest;
};

struct ClientsPage {
  Json::Value answer;  // {"clients": [...], "total", "offset", "partial", "missing", "stale"}
  std::string etag;    // the view's tag, quoted, for the ETag header
  std::map<std::string, ViewServer> servers;  // the servers in scope with data
};

// The merged answer for `query` over `servers`. "total" is the number of
// records in the page and "offset" the offset (as "list"; with limit 0 only
// "total", the number of all matching clients). "missing" names the servers
// in scope without any data: their clients are unknown, never zero. "stale"
// names those whose data is shown but not current (stale, degraded,
// unreachable, ...), and each client of theirs says "stale": true. "partial" is true when either is non-empty. The tag
// changes with the query, any server's data, and any server's state. Pure.
ClientsPage QueryClients(const std::vector<ServerData>& servers, const ClientQuery& query);

// The JSON text of an answer, with bytes that are not UTF-8 as "\udcXX".
std::string AnswerText(const Json::Value& answer);

// SHA-256 of `bytes`, in hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vorn::fleet
