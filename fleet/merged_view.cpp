/*
 * Turns each server's "list" answer into compact records and answers a query over many servers'
 * records as one page. ParseListAnswer decodes an answer and fills the records through Add, and
 * Shrink then sorts the three orders a query can walk. Without derives a smaller copy and carries
 * the orders and the content sum over instead of working them out again. QueryClients picks the
 * servers in scope, tags the view, gathers matching rows by one of three routes and writes the
 * page as JSON. Add empties the orders, so Shrink has to follow the last Add before the merge
 * route can be taken.
 */
#include "fleet/merged_view.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <vorn/webapi.h>

namespace vorn::fleet {

// The set folds duplicates: a folder that three clients share is one entry, so the size of the
// result is not a count of shares.
std::unordered_set<std::string_view> ClientRecords::Names(bool shares) const {
  std::unordered_set<std::string_view> names;
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (!shares) {
      names.insert(id(i));
      continue;
    }
    for (size_t k = 0; k < share_count(i); ++k) names.insert(share(i, k));
  }
  return names;
}

// Sums capacities, not sizes, so the slack that Add's growth leaves behind counts until Compact
// gives it back.
size_t ClientRecords::bytes() const {
  size_t orders = 0;
  for (const std::vector<uint32_t>& o : orders_) orders += o.capacity() * sizeof(uint32_t);
  return sizeof *this + bytes_.capacity() + clients_.capacity() * sizeof(Client) + shares_.capacity() * sizeof(Span) +
         orders;
}

namespace {

// One SHA-256 context per thread, reused for each client's hash.
class ClientHasher {
 public:
  // A failed init is remembered in ok_, and Take then hashes in one call without the context.
  ClientHasher() { ok_ = gnutls_hash_init(&hash_, GNUTLS_DIG_SHA256) == 0; }
  ~ClientHasher() {
    if (ok_) gnutls_hash_deinit(hash_, nullptr);
  }
  ClientHasher(const ClientHasher&) = delete;
  ClientHasher& operator=(const ClientHasher&) = delete;

  // Each string with its length before it, so that no two contents share a text.
  void Put(std::string_view text) {
    // Without the lengths, id "ab" with name "c" and id "a" with name "bc" would both put "abc";
    // with them the first text starts with 2 and the second with 1.
    const uint32_t n = static_cast<uint32_t>(text.size());
    text_.append(reinterpret_cast<const char*>(&n), sizeof n);
    text_.append(text);
  }
  void PutCount(uint32_t n) { text_.append(reinterpret_cast<const char*>(&n), sizeof n); }
  // The hash of what was put, as four words (low first); starts afresh.
  void Take(uint64_t words[4]) {
    unsigned char digest[32] = {};
    if (ok_) {
      gnutls_hash(hash_, text_.data(), text_.size());
      gnutls_hash_output(hash_, digest);  // also resets the context
    } else {
      gnutls_hash_fast(GNUTLS_DIG_SHA256, text_.data(), text_.size(), digest);
    }
    // The hasher outlives the call that uses it, so text left here would run into the next
    // client's hash.
    text_.clear();
    for (int w = 0; w < 4; ++w) {
      uint64_t v = 0;
      // Byte b of each group of eight lands at bit 8 * b, whatever the machine's byte order:
      // digest bytes 01 02 followed by zeros give the word 0x0201.
      for (int b = 0; b < 8; ++b) v |= static_cast<uint64_t>(digest[w * 8 + b]) << (8 * b);
      words[w] = v;
    }
  }

 private:
  gnutls_hash_hd_t hash_ = nullptr;
  bool ok_ = false;
  std::string text_;
};

}  // namespace

// Hashes one client and adds the hash to the sum or takes it away. Addition does not depend on
// order, and taking away what was added cancels it, which is what lets Without adjust the sum
// instead of rehashing every client. The folder names are read through shares_, so the client's
// run there must hold the right spans at the time of the call.
void ClientRecords::Count(const Client& c, int sign) {
  // One hasher per thread, so threads that build records at the same time do not mix their texts
  // in one buffer.
  thread_local ClientHasher hasher;
  hasher.Put(Text(c.id));
  hasher.Put(Text(c.name));
  hasher.PutCount(c.share_count);
  for (size_t k = 0; k < c.share_count; ++k) hasher.Put(Text(shares_[c.shares + k]));
  uint64_t h[4];
  hasher.Take(h);
  // sum_ += h or sum_ -= h, as one 256-bit number.
  uint64_t carry = 0;
  for (int w = 0; w < 4; ++w) {
    const uint64_t before = sum_[w];
    if (sign > 0) {
      const uint64_t t = before + h[w];
      sum_[w] = t + carry;
      // Either addition can wrap, but not both: after the first wraps, t is at most 2^64 - 2 and
      // has room for the carry. With before = 2^64 - 1, h = 0 and a carry of 1, t does not wrap
      // but the sum becomes 0, which is below t, so the carry goes on.
      carry = (t < before) || (sum_[w] < t) ? 1 : 0;
    } else {
      const uint64_t t = before - h[w];
      sum_[w] = t - carry;
      // The borrow comes from the hash word or from the earlier borrow. With before = 5, h = 5 and
      // a borrow of 1, t is 0, the word becomes 2^64 - 1 and the next word pays 1.
      carry = (before < h[w]) || (t < carry) ? 1 : 0;
    }
  }
}

std::string ClientRecords::Digest() const {
  const uint64_t count = clients_.size();
  // 8 bytes of count and 32 of sum; both have a fixed size, so no lengths are needed between them.
  char text[sizeof count + sizeof sum_];
  std::memcpy(text, &count, sizeof count);
  std::memcpy(text + sizeof count, sum_, sizeof sum_);
  return Sha256Hex(std::string_view(text, sizeof text));
}

// Starts from the whole sum and takes away the hash of each client that drops out or changes, so
// clients that stay as they are cost no hashing. `gone` collects the dropped indices, from which
// the orders are then renumbered.
ClientRecords ClientRecords::Without(const std::unordered_set<std::string_view>& names, bool shares) const {
  ClientRecords kept;
  // Copied whole so that the offsets in the copied clients stay right; the client list is what
  // gets filtered.
  kept.bytes_ = bytes_;
  kept.shares_ = shares_;
  std::copy(std::begin(sum_), std::end(sum_), std::begin(kept.sum_));
  // A few names are compared one by one; many are looked up.
  std::vector<std::string_view> few;
  if (names.size() <= 8) few.assign(names.begin(), names.end());
  auto named = [&](std::string_view text) {
    if (names.size() > 8) return names.count(text) > 0;
    return std::find(few.begin(), few.end(), text) != few.end();
  };
  std::vector<uint32_t> gone;  // the clients dropped, ascending
  kept.clients_.reserve(clients_.size());
  const std::vector<uint32_t>& by_id = orders_[static_cast<int>(Order::kId)];
  // The quick way needs a complete id order, which is missing after an Add. Folder names have no
  // order of their own, so with `shares` every client is looked at.
  if (!shares && by_id.size() == clients_.size()) {
    // Each id found in the id order.
    for (std::string_view name : names) {
      auto less = [this](uint32_t a, std::string_view b) { return id(a) < b; };
      // Clients with equal ids sit side by side in the order, so the walk drops them all. For a
      // name that is not there, lower_bound stops at a greater id or the end and the loop does not
      // run.
      for (auto it = std::lower_bound(by_id.begin(), by_id.end(), name, less); it != by_id.end() && id(*it) == name; ++it) {
        gone.push_back(*it);
      }
    }
    // Hits come in the set's order, but the range copy below and the binary search at the end both
    // need ascending indices.
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    size_t from = 0;
    for (uint32_t g : gone) {
      // Copies the run between two dropped clients: of six clients with 1 and 4 gone, it takes 0,
      // then 2 to 3, and the insert after the loop takes 5.
      kept.clients_.insert(kept.clients_.end(), clients_.begin() + from, clients_.begin() + g);
      kept.Count(clients_[g], -1);
      from = g + 1;
    }
    kept.clients_.insert(kept.clients_.end(), clients_.begin() + from, clients_.end());
  } else {
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client c = clients_[i];
      if (!shares) {
        if (named(id(i))) {
          kept.Count(c, -1);
          gone.push_back(static_cast<uint32_t>(i));
        } else {
          kept.clients_.push_back(c);
        }
        continue;
      }
      size_t left = 0;
      for (size_t k = 0; k < c.share_count; ++k) left += named(share(i, k)) ? 0 : 1;
      // Tested before left == 0, so a client that had no folders to begin with stays.
      if (left == c.share_count) {
        kept.clients_.push_back(c);
        continue;
      }
      // The old hash has to go before the folders move, because Count reads their names from the
      // run in kept.shares_ that is about to be overwritten.
      kept.Count(c, -1);
      if (left == 0) {
        gone.push_back(static_cast<uint32_t>(i));
        continue;
      }
      // The folders left move up within the client's own place.
      uint32_t to = c.shares;
      // With folders A, B, C and B named, A stays in the first slot, C moves to the second and the
      // count becomes 2. The third slot still holds C but is past the count. Reading from shares_,
      // not from the copy, keeps the source intact.
      for (size_t k = 0; k < c.share_count; ++k) {
        if (!named(share(i, k))) kept.shares_[to++] = shares_[c.shares + k];
      }
      c.share_count = static_cast<uint32_t>(left);
      kept.Count(c, +1);
      kept.clients_.push_back(c);
    }
  }
  // Dropping clients keeps the others' order: each order carries over, its
  // indices moved down by the number of clients dropped before them.
  for (int o = 0; o < 3; ++o) {
    // An order that was not complete here cannot be carried over, so the copy sorts all of its own
    // afresh.
    if (orders_[o].size() != clients_.size()) {
      kept.Shrink();
      return kept;
    }
  }
  // This holds for dropped folders too, as the orders compare ids and names and neither changes.
  for (int o = 0; o < 3; ++o) {
    std::vector<uint32_t>& order = kept.orders_[o];
    order.reserve(kept.clients_.size());
    for (uint32_t i : orders_[o]) {
      const auto below = std::lower_bound(gone.begin(), gone.end(), i);
      if (below != gone.end() && *below == i) continue;
      // The distance is the number of dropped clients below i: with 1 and 4 gone, old index 2
      // becomes 1 and old index 5 becomes 3.
      order.push_back(i - static_cast<uint32_t>(below - gone.begin()));
    }
  }
  return kept;
}

ClientRecords::Span ClientRecords::Keep(std::string_view text) {
  // An offset, not a pointer, because a later append may move the buffer. It is read before the
  // append, while the size is still where the text will start.
  Span s{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(text.size())};
  bytes_.append(text);
  return s;
}

void ClientRecords::Add(std::string_view id, std::string_view name, const std::vector<std::string_view>& shares) {
  Client c;
  c.id = Keep(id);
  c.name = Keep(name);
  // Noted before the folders are pushed: a client's folders are one unbroken run in shares_, given
  // by its start and length.
  c.shares = static_cast<uint32_t>(shares_.size());
  c.share_count = static_cast<uint32_t>(shares.size());
  for (std::string_view s : shares) shares_.push_back(Keep(s));
  clients_.push_back(c);
  // Comes after the folders are stored, since the hash reads them through shares_.
  Count(c, +1);
  // No order knows the new client yet. Empty orders fail the size checks in Without and
  // QueryClients, where outdated ones would be walked without it.
  for (std::vector<uint32_t>& o : orders_) o = {};
}

// Builds into a local set and moves it out as the last step, so one bad record rejects the whole
// answer and leaves *records as it was. An error envelope whose code is not an integer gives -1,
// to tell it from the 0 of a text that is no envelope.
bool ParseListAnswer(const std::string& body, ClientRecords* records, std::string* error, int* error_code) {
  *error_code = 0;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string why;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &why)) {
    *error = "the answer is not JSON";
    return false;
  }
  if (!root.isObject() || !root["success"].isBool()) {
    *error = "the answer is not the API's envelope";
    return false;
  }
  if (!root["success"].asBool()) {
    const Json::Value& code = root["error"]["code"];
    *error_code = code.isInt() ? code.asInt() : -1;
    *error = "the server answered error code " + (code.isInt() ? std::to_string(code.asInt()) : std::string("?"));
    return false;
  }
  const Json::Value& clients = root["data"]["clients"];
  if (!root["data"].isObject() || !clients.isArray()) {
    *error = "the answer has no list of clients";
    return false;
  }
  ClientRecords made;
  std::vector<std::string> texts;
  std::vector<std::string_view> shares;
  for (const Json::Value& c : clients) {
    if (!c.isObject() || !c["id"].isString() || !c["name"].isString()) {
      *error = "a client record has no string \"id\" and \"name\"";
      return false;
    }
    // A missing key reads as null, so a client without the list fails the answer instead of
    // passing as one with no folders.
    const Json::Value& list = c["additional"]["sync_shares"];
    if (!list.isArray()) {
      *error = "a client record has no \"additional\": {\"sync_shares\": [...]}";
      return false;
    }
    texts.clear();
    for (const Json::Value& s : list) {
      if (!s.isString()) {
        *error = "a shared folder's name is not a string";
        return false;
      }
      texts.push_back(VORN::RestoreStrayBytes(s.asString()));
    }
    // The views are taken once `texts` has stopped growing; a push_back that reallocates could
    // leave earlier views pointing at freed strings.
    shares.assign(texts.begin(), texts.end());
    made.Add(VORN::RestoreStrayBytes(c["id"].asString()), VORN::RestoreStrayBytes(c["name"].asString()), shares);
  }
  made.Shrink();
  *records = std::move(made);
  return true;
}

namespace {

// ASCII letters folded to lower case; every other byte is itself (names
// are bytes, and "list" compares them the same way).
struct Fold {
  // Filled at compile time: 'A' (65) maps to 97, while a byte such as 0xC4 maps to itself.
  unsigned char table[256];
  constexpr Fold() : table() {
    for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  // char may be signed, and a byte above 127 would then index below the table without the cast.
  unsigned char operator()(char c) const { return table[static_cast<unsigned char>(c)]; }
};
constexpr Fold kFold;

// Compares folded bytes as unsigned values, and a text that is a prefix of the other comes first.
// "Ab" and "aB" give 0, so callers that need a total order must break the tie themselves.
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = kFold(a[i]), y = kFold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A search of one needle (folded) in many short texts without letter case:
// Horspool's skips over the folded bytes, so that a text is mostly passed
// over a needle's length at a time.
class FoldedSearch {
 public:
  // The needle must be folded and not empty, and it is held as a view, so its text must outlive
  // the search. The last byte is left out of the table so that no skip is 0: "abca" gives a = 3, b
  // = 2, c = 1 and 4 for every other byte.
  explicit FoldedSearch(std::string_view needle) : needle_(needle) {
    const size_t m = needle_.size();
    for (size_t& s : skip_) s = m;
    for (size_t i = 0; i + 1 < m; ++i) skip_[static_cast<unsigned char>(needle_[i])] = m - 1 - i;
  }
  bool In(std::string_view text) const {
    const size_t m = needle_.size();
    // Also keeps the unsigned subtraction below from wrapping.
    if (m > text.size()) return false;
    const unsigned char last = static_cast<unsigned char>(needle_[m - 1]);
    for (size_t i = 0, end = text.size() - m; i <= end;) {
      const unsigned char c = kFold(text[i + m - 1]);
      if (c == last) {
        size_t k = 0;
        while (k + 1 < m && kFold(text[i + k]) == static_cast<unsigned char>(needle_[k])) ++k;
        if (k + 1 == m) return true;
      }
      // The byte under the needle's end decides the step, whether or not it matched. For "abc" in
      // "xxabc", the first look finds 'a' and steps 2; the next finds 'c', and "ab" before it
      // completes the match.
      i += skip_[c];
    }
    return false;
  }

 private:
  std::string_view needle_;
  size_t skip_[256];
};

}  // namespace

// Can return most + 1 indices, and that extra one is how the caller learns that there are more.
std::vector<uint32_t> ClientRecords::Matching(std::string_view needle, size_t most) const {
  const FoldedSearch search(needle);
  std::vector<uint32_t> found;
  for (size_t i = 0; i < clients_.size() && found.size() <= most; ++i) {
    const Client& c = clients_[i];
    bool hit = search.In(Text(c.id)) || search.In(Text(c.name));
    for (size_t k = 0; !hit && k < c.share_count; ++k) hit = search.In(Text(shares_[c.shares + k]));
    if (hit) found.push_back(static_cast<uint32_t>(i));
  }
  return found;
}

void ClientRecords::Compact() {
  bytes_.shrink_to_fit();
  clients_.shrink_to_fit();
  shares_.shrink_to_fit();
}

void ClientRecords::Shrink() {
  Compact();
  std::vector<uint32_t> all(clients_.size());
  std::iota(all.begin(), all.end(), 0u);
  auto by_id = [this](uint32_t a, uint32_t b) { return id(a) < id(b); };
  auto sorted = [&](auto less) {
    std::vector<uint32_t> o = all;
    std::sort(o.begin(), o.end(), less);
    return o;
  };
  orders_[static_cast<int>(Order::kId)] = sorted(by_id);
  orders_[static_cast<int>(Order::kIdNoCase)] = sorted([&](uint32_t a, uint32_t b) {
    const int c = CompareNoCase(id(a), id(b));
    // std::sort is not stable, so ties need a rule. It has to agree with the comparisons in
    // QueryClients, whose merge relies on each order being sorted the same way.
    return c != 0 ? c < 0 : by_id(a, b);
  });
  orders_[static_cast<int>(Order::kNameNoCase)] = sorted([&](uint32_t a, uint32_t b) {
    const int c = CompareNoCase(name(a), name(b));
    return c != 0 ? c < 0 : by_id(a, b);
  });
}

namespace {

// Labels must all match, while one listed value per label is enough. A server that lacks the label
// is out, even if an empty value is listed.
bool InScope(const ServerData& s, const ClientQuery& query) {
  for (const auto& [label, values] : query.labels) {
    auto it = s.labels.find(label);
    if (it == s.labels.end() || std::find(values.begin(), values.end(), it->second) == values.end()) return false;
  }
  return true;
}

struct Row {
  uint32_t server;  // index into the servers in scope
  uint32_t client;
};

Json::Value Int64(int64_t v) { return Json::Value(static_cast<Json::Int64>(v)); }

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

// A value of the wrong type is passed over and the default or earlier value stays, except that
// sort_direction then means ascending and additional turns folders off. The search text and label
// values are taken as they came, not decoded. *query is written on success alone.
bool ParseClientQuery(const std::multimap<std::string, std::string>& params, ClientQuery* query, std::string* error) {
  ClientQuery q;
  for (const auto& [name, text] : params) {
    const Json::Value value = VORN::DecodeParamValue(text);
    if (name == "sort_by") {
      if (value.isString()) q.sort_by = value.asString();
    } else if (name == "sort_direction") {
      q.descending = value.isString() && value.asString() == "desc";
    } else if (name == "offset") {
      if (value.isIntegral()) q.offset = value.asInt64();
    } else if (name == "limit") {
      if (value.isIntegral()) q.limit = value.asInt64();
    } else if (name == "additional") {
      // Folders are shown when the parameter is absent; once it is given, its list must name them.
      q.with_shares = false;
      if (value.isArray()) {
        for (const Json::Value& a : value) q.with_shares = q.with_shares || (a.isString() && a.asString() == "sync_shares");
      }
    } else if (name == "q") {
      q.q = text;
    } else {
      q.labels[name].push_back(text);
    }
  }
  if (q.offset < 0 || q.limit < -1) {
    *error = q.offset < 0 ? "offset below 0" : "limit below -1";
    return false;
  }
  *query = std::move(q);
  return true;
}

ClientsPage QueryClients(const std::vector<ServerData>& servers, const ClientQuery& query) {
  ClientsPage page;
  std::vector<const ServerData*> scope;
  Json::Value missing(Json::arrayValue), stale(Json::arrayValue);
  // The tag: the query, then each server in scope with its state and data.
  std::string tagged = query.q + '\0' + query.sort_by + '\0' + (query.descending ? "d" : "a") + '\0' +
                       std::to_string(query.offset) + '\0' + std::to_string(query.limit) + '\0' +
                       (query.with_shares ? "s" : "-") + '\0';
  // Values enter the tag in the order given, so the same filter with its values swapped gets
  // another tag.
  for (const auto& [label, values] : query.labels) {
    tagged += label + '\0';
    for (const std::string& v : values) tagged += v + '\0';
  }
  for (const ServerData& s : servers) {
    if (!InScope(s, query)) continue;
    // Added before the check for records, so a change in the state of a server without data
    // changes the tag too.
    tagged += s.name + '\0' + StateName(s.state) + '\0' + s.digest + '\0';
    if (!s.records) {
      missing.append(s.name);
      continue;
    }
    if (s.state != State::kCurrent) stale.append(s.name);
    page.servers[s.name] = {s.etag, s.digest};
    scope.push_back(&s);
  }
  page.etag = "\"fleet-" + Sha256Hex(tagged).substr(0, 32) + "\"";

  std::string needle = query.q;
  // FoldedSearch folds the text it reads but not the needle, so an upper-case letter left here
  // would match nothing.
  for (char& c : needle) c = static_cast<char>(kFold(c));
  std::vector<bool> server_matches(scope.size(), false);
  if (!needle.empty()) {
    const FoldedSearch search(needle);
    for (size_t si = 0; si < scope.size(); ++si) server_matches[si] = search.In(scope[si]->name);
  }
  // A search first looks for few matches, one pass over each server's
  // records in their stored order, and stops once there are many: few are
  // sorted alone, many are tested as a page walks the orders.
  const size_t kFewMatches = 4096;
  std::vector<std::vector<uint32_t>> matches(scope.size());  // per server not matched by name
  size_t match_count = 0;
  // A match on a server's name makes all its clients match, so the count would not be small in a
  // useful way and this pass is skipped.
  bool few = !needle.empty() && std::none_of(server_matches.begin(), server_matches.end(), [](bool b) { return b; });
  for (size_t si = 0; few && si < scope.size(); ++si) {
    // Each server gets what is left of the allowance: after 4000 matches the next may return 97,
    // and the total of 4097 ends the pass. The subtraction cannot wrap, as the loop stops once the
    // total is over the limit.
    matches[si] = scope[si]->records->Matching(needle, kFewMatches - match_count);
    match_count += matches[si].size();
    few = match_count <= kFewMatches;
  }
  size_t record_count = 0;
  for (const ServerData* s : scope) record_count += s->records->size();
  // Few also means at most one record in eight: 100 matches need 800 records or more. With denser
  // matches a walk of the orders fills a page soon.
  few = few && match_count * 8 <= record_count;
  const FoldedSearch search(needle.empty() ? std::string_view("-") : std::string_view(needle));
  auto hit = [&](uint32_t si, uint32_t ci) {
    if (needle.empty() || server_matches[si]) return true;
    const ClientRecords& r = *scope[si]->records;
    bool found = search.In(r.id(ci)) || search.In(r.name(ci));
    for (size_t k = 0; !found && k < r.share_count(ci); ++k) found = search.In(r.share(ci, k));
    return found;
  };
  // Servers in scope are in name order and each server's records are
  // unique by id, so (server, id) is a total order.
  auto id_of = [&](const Row& r) { return scope[r.server]->records->id(r.client); };
  auto by_key = [&](const Row& a, const Row& b) {
    if (a.server != b.server) return a.server < b.server;
    return id_of(a) < id_of(b);
  };
  auto by_id = [&](const Row& a, const Row& b) {
    const int c = CompareNoCase(id_of(a), id_of(b));
    return c != 0 ? c < 0 : by_key(a, b);
  };
  auto by_name = [&](const Row& a, const Row& b) {
    const int c = CompareNoCase(scope[a.server]->records->name(a.client), scope[b.server]->records->name(b.client));
    return c != 0 ? c < 0 : by_key(a, b);
  };
  const ClientRecords::Order kind = query.sort_by == "id"     ? ClientRecords::Order::kIdNoCase
                                    : query.sort_by == "name" ? ClientRecords::Order::kNameNoCase
                                                              : ClientRecords::Order::kId;
  // A page of records that hold their orders is a merge of each server's
  // order, matched as it goes, up to the page's end: no sort of them all.
  const bool merge = !few && query.limit > 0 && std::all_of(scope.begin(), scope.end(), [&](const ServerData* s) {
                       // An order that is not complete would leave clients out of the page, so one
                       // such server sends the whole query to the full scan and sort.
                       return s->records->order(kind).size() == s->records->size();
                     });
  std::vector<Row> rows;
  if (few) {
    rows.reserve(match_count);
    for (uint32_t si = 0; si < scope.size(); ++si) {
      for (uint32_t ci : matches[si]) rows.push_back({si, ci});
    }
  } else if (merge) {
    // The rows before the offset have to be merged as well: offset 100 with limit 50 takes 150
    // rows, of which the last 50 are shown.
    const size_t want = static_cast<size_t>(query.offset + query.limit);
    std::vector<size_t> at(scope.size(), 0);  // how far each server's order has been walked
    auto head = [&](uint32_t si) {
      const std::vector<uint32_t>& o = scope[si]->records->order(kind);
      // Descending walks the same order from its back, which is an exact reverse because ties are
      // broken too.
      return Row{si, o[query.descending ? o.size() - 1 - at[si] : at[si]]};
    };
    // Moves server si's walk to its next match; false at its end.
    auto next = [&](uint32_t si) {
      const size_t n = scope[si]->records->size();
      while (at[si] < n && !hit(si, head(si).client)) ++at[si];
      return at[si] < n;
    };
    auto before = [&](const Row& a, const Row& b) {
      const bool less = kind == ClientRecords::Order::kIdNoCase     ? by_id(a, b)
                        : kind == ClientRecords::Order::kNameNoCase ? by_name(a, b)
                                                                    : by_key(a, b);
      const bool more = kind == ClientRecords::Order::kIdNoCase     ? by_id(b, a)
                        : kind == ClientRecords::Order::kNameNoCase ? by_name(b, a)
                                                                    : by_key(b, a);
      return query.descending ? more : less;
    };
    // The standard heap keeps its greatest element on top, so the comparison is turned round to
    // bring up the row that comes first.
    auto later = [&](uint32_t a, uint32_t b) { return before(head(b), head(a)); };  // a heap's top comes first
    std::vector<uint32_t> heap;
    for (uint32_t si = 0; si < scope.size(); ++si) {
      if (next(si)) heap.push_back(si);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty() && rows.size() < want) {
      // The server is taken out of the heap before its walk moves on. The heap compares servers by
      // their current heads, so advancing one that is still inside would break its order.
      std::pop_heap(heap.begin(), heap.end(), later);
      const uint32_t si = heap.back();
      rows.push_back(head(si));
      ++at[si];
      if (next(si)) {
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
      }
    }
  } else {
    for (uint32_t si = 0; si < scope.size(); ++si) {
      const ClientRecords& r = *scope[si]->records;
      if (needle.empty() || server_matches[si]) rows.reserve(rows.size() + r.size());
      for (uint32_t ci = 0; ci < r.size(); ++ci) {
        if (hit(si, ci)) rows.push_back({si, ci});
      }
    }
  }
  Json::Value& answer = page.answer;
  answer = Json::Value(Json::objectValue);
  answer["partial"] = !missing.empty() || !stale.empty();
  answer["missing"] = missing;
  answer["stale"] = stale;
  // A count alone does not take the merge route, which stops at the page's end, so the rows here
  // are all the matches.
  if (query.limit == 0) {
    answer["total"] = Int64(static_cast<int64_t>(rows.size()));
    return page;
  }
  // An offset past the last row is cut to the row count and gives an empty page.
  const size_t offset = static_cast<size_t>(std::min<int64_t>(query.offset, static_cast<int64_t>(rows.size())));
  size_t end = rows.size();
  if (query.limit > 0) {
    end = static_cast<size_t>(std::min<int64_t>(query.offset + query.limit, static_cast<int64_t>(rows.size())));
  }
  auto sort = [&](auto less) {
    auto order = [&](const Row& a, const Row& b) { return query.descending ? less(b, a) : less(a, b); };
    // Rows past the page's end are not shown, so they are left unsorted.
    if (end < rows.size()) {
      std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end(), order);
    } else {
      std::sort(rows.begin(), rows.end(), order);
    }
  };
  if (merge) {
    // Already in order.
  } else if (query.sort_by == "id") {
    sort(by_id);
  } else if (query.sort_by == "name") {
    sort(by_name);
  } else {
    sort(by_key);
  }
  Json::Value clients(Json::arrayValue);
  for (size_t i = offset; i < end; ++i) {
    const Row& row = rows[i];
    const ServerData& s = *scope[row.server];
    const ClientRecords& r = *s.records;
    Json::Value c(Json::objectValue);
    c["server"] = s.name;
    c["id"] = std::string(r.id(row.client));
    c["name"] = std::string(r.name(row.client));
    if (query.with_shares) {
      Json::Value shares(Json::arrayValue);
      for (size_t k = 0; k < r.share_count(row.client); ++k) shares.append(std::string(r.share(row.client, k)));
      c["additional"]["sync_shares"] = shares;
    }
    // Shown from data that is not current: not to be released from this view.
    c["stale"] = s.state != State::kCurrent;
    clients.append(std::move(c));
  }
  answer["clients"] = std::move(clients);
  // Counts the rows on this page: 120 rows with offset 100 and limit 50 give 20. The offset is
  // reported as it was asked for, even where it was cut above.
  answer["total"] = Int64(static_cast<int64_t>(end - offset));
  answer["offset"] = Int64(query.offset);
  return page;
}

std::string AnswerText(const Json::Value& answer) { return VORN::JsonText(answer, false); }

}  // namespace vorn::fleet
