/*
 * Checks the path from a server's "list" answer to a page of the merged view: ParseListAnswer
 * fills ClientRecords, QueryClients filters, sorts and pages the records of several servers, and
 * ParseClientQuery turns request parameters into the query. The later tests cover ClientRecords
 * itself, namely removal with Without, the digest and the memory used. Small builders make the
 * data afresh for each call, so a test can alter its copy of the fleet without touching another's.
 */
#include "fleet/merged_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace vorn::fleet {
namespace {

TEST(ParseListAnswer, Shapes) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
    int code;
  };
  // Failures come in two kinds: an answer that carries an error code passes it on, and one that
  // cannot be understood leaves 0. A single malformed record, as in the last two rows, fails the
  // whole answer instead of being dropped, so a client is not silently lost from the view.
  const Row rows[] = {
      {"a list", R"({"success":true,"data":{"clients":[{"id":"c1","name":"A","additional":{"sync_shares":["d"]}}],"offset":0,"total":1}})", true, 0},
      {"an empty list", R"({"success":true,"data":{"clients":[],"offset":0,"total":0}})", true, 0},
      {"not JSON", "<html>hello</html>", false, 0},
      {"JSON but no envelope", R"({"clients":[]})", false, 0},
      {"an unknown method", R"({"success":false,"error":{"code":103}})", false, 103},
      {"the registry unreadable", R"({"success":false,"error":{"code":709}})", false, 709},
      {"no clients member", R"({"success":true,"data":{"total":3}})", false, 0},
      {"a record without shares (additional not honoured)", R"({"success":true,"data":{"clients":[{"id":"c1","name":"A"}]}})", false, 0},
      {"an id that is a number", R"({"success":true,"data":{"clients":[{"id":1,"name":"A","additional":{"sync_shares":[]}}]}})", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientRecords records;
    std::string error;
    // No row expects -5, so the check below also proves that the code is written on every outcome,
    // success included.
    int code = -5;
    EXPECT_EQ(ParseListAnswer(row.body, &records, &error, &code), row.ok) << error;
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(error.empty(), row.ok);
  }
}

TEST(ParseListAnswer, BytesThatAreNotUtf8ComeBackAsBytes) {
  ClientRecords records;
  std::string error;
  int code;
  ASSERT_TRUE(ParseListAnswer(
      R"({"success":true,"data":{"clients":[{"id":"x\udcff","name":"n\udced\udcb3\udcbf","additional":{"sync_shares":["s\udc80"]}}]}})",
      &records, &error, &code));
  EXPECT_EQ(records.id(0), "x\xff");
  // These three bytes are also what U+DCFF would look like if it were encoded as UTF-8. They must
  // stay three bytes; restoring them a second time would shrink them to a single 0xff.
  EXPECT_EQ(records.name(0), "n\xed\xb3\xbf");
  EXPECT_EQ(records.share(0, 0), "s\x80");
  // Written out again as the servers write them.
  Json::Value v(Json::arrayValue);
  v.append(std::string(records.id(0)));
  EXPECT_EQ(AnswerText(v), R"(["x\udcff"])");
}

// Each client gets one folder named after its id, such as "c3-share", which the search in shares
// relies on. Shrink is not called, so these records have no kept orders and a query has to sort
// them itself.
std::shared_ptr<ClientRecords> Records(std::vector<std::pair<std::string, std::string>> clients) {
  auto r = std::make_shared<ClientRecords>();
  for (auto& [id, name] : clients) r->Add(id, name, {id + "-share"});
  return r;
}

// Null records stand for a server that has never delivered data, and its digest is then empty. The
// digest is a made-up string, not one computed from the records, so a test can change it alone.
ServerData Server(const std::string& name, State state, std::shared_ptr<ClientRecords> records,
                  const std::string& site = "berlin") {
  ServerData s;
  s.name = name;
  s.labels = {{"server", name}, {"site", site}};
  s.state = state;
  s.records = records;
  s.digest = records ? "digest-" + name : "";
  return s;
}

// One server in each state. Id c1 exists on both a and b, and "Alice" and "alice" differ only in
// letter case, which gives the sort rows their ties.
std::vector<ServerData> Fleet() {
  return {Server("a", State::kCurrent, Records({{"c1", "zed"}, {"c2", "Alice"}})),
          Server("b", State::kStale, Records({{"c1", "bob"}, {"c3", "alice"}}), "paris"),
          Server("c", State::kNeverSeen, nullptr)};
}

// An id is not unique across servers, so the key joins both, as in "a/c1". A page without
// "clients" gives no keys, because a missing member of a const Json::Value reads as null.
std::vector<std::string> Keys(const ClientsPage& page) {
  std::vector<std::string> keys;
  for (const Json::Value& c : page.answer["clients"]) keys.push_back(c["server"].asString() + "/" + c["id"].asString());
  return keys;
}

TEST(QueryClients, AServerWithoutDataIsMissingNotZero) {
  // A limit of 0 asks for the count alone, hence no "clients" member in the answer; -1, used
  // further down, sets no limit.
  ClientQuery count;
  count.limit = 0;
  const ClientsPage page = QueryClients(Fleet(), count);
  EXPECT_EQ(page.answer["total"].asInt(), 4);  // a and b; c's are unknown
  EXPECT_TRUE(page.answer["partial"].asBool());
  EXPECT_EQ(AnswerText(page.answer["missing"]), R"(["c"])");
  EXPECT_EQ(AnswerText(page.answer["stale"]), R"(["b"])");
  EXPECT_FALSE(page.answer.isMember("clients"));
  // Only current servers in scope: not partial.
  ClientQuery only_a;
  only_a.labels["server"] = {"a"};
  const ClientsPage whole = QueryClients(Fleet(), only_a);
  EXPECT_FALSE(whole.answer["partial"].asBool());
  EXPECT_EQ(Keys(whole), (std::vector<std::string>{"a/c1", "a/c2"}));
}

TEST(QueryClients, SortPageFilterSearch) {
  struct Row {
    const char* name;
    std::map<std::string, std::vector<std::string>> labels;
    const char* q;
    const char* sort_by;
    bool desc;
    int64_t offset, limit;
    std::vector<std::string> keys;
  };
  // Descending order is the exact reverse, ties included: b/c3 comes before a/c2 from Z to A and
  // after it from A to Z. Several values of one label are alternatives, and a server without the
  // label does not match. Searching for "b" finds nothing on server a although its site is
  // "berlin", so label values are not searched.
  const Row rows[] = {
      {"all, by server then id", {}, "", "", false, 0, -1, {"a/c1", "a/c2", "b/c1", "b/c3"}},
      {"by name without letter case, ties by (server, id)", {}, "", "name", false, 0, -1, {"a/c2", "b/c3", "b/c1", "a/c1"}},
      {"by name from Z to A", {}, "", "name", true, 0, -1, {"a/c1", "b/c1", "b/c3", "a/c2"}},
      {"by id", {}, "", "id", false, 0, -1, {"a/c1", "b/c1", "a/c2", "b/c3"}},
      {"a page", {}, "", "name", false, 1, 2, {"b/c3", "b/c1"}},
      {"past the end", {}, "", "", false, 9, 2, {}},
      {"a label", {{"site", {"paris"}}}, "", "", false, 0, -1, {"b/c1", "b/c3"}},
      {"a label with two values", {{"site", {"paris", "berlin"}}}, "", "", false, 0, -1, {"a/c1", "a/c2", "b/c1", "b/c3"}},
      {"an unknown label", {{"rack", {"1"}}}, "", "", false, 0, -1, {}},
      {"search in names", {}, "ALICE", "", false, 0, -1, {"a/c2", "b/c3"}},
      {"search in shares", {}, "c3-SH", "", false, 0, -1, {"b/c3"}},
      {"search for a server", {}, "b", "", false, 0, -1, {"b/c1", "b/c3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientQuery q;
    q.labels = row.labels;
    q.q = row.q;
    q.sort_by = row.sort_by;
    q.descending = row.desc;
    q.offset = row.offset;
    q.limit = row.limit;
    const ClientsPage page = QueryClients(Fleet(), q);
    EXPECT_EQ(Keys(page), row.keys);
    EXPECT_EQ(page.answer["total"].asUInt(), row.keys.size());
    // The offset comes back as it was asked for, even 9 with only four records.
    EXPECT_EQ(page.answer["offset"].asInt64(), row.offset);
  }
}

TEST(QueryClients, TagFollowsQueryDataAndState) {
  const std::string base = QueryClients(Fleet(), {}).etag;
  EXPECT_EQ(QueryClients(Fleet(), {}).etag, base);
  ClientQuery other;
  other.sort_by = "name";
  EXPECT_NE(QueryClients(Fleet(), other).etag, base);
  // Only the digest changes here and the records stay the same, so the tag must be made from the
  // digest.
  auto changed = Fleet();
  changed[0].digest = "another";
  EXPECT_NE(QueryClients(changed, {}).etag, base);
  auto aged = Fleet();
  aged[0].state = State::kStale;
  EXPECT_NE(QueryClients(aged, {}).etag, base);
  // A server out of scope does not move the tag of a filtered view.
  ClientQuery paris;
  paris.labels["site"] = {"paris"};
  // The changed server is a, in berlin, so the paris filter leaves only b, whose digest and state
  // are as before.
  EXPECT_EQ(QueryClients(changed, paris).etag, QueryClients(Fleet(), paris).etag);
}

TEST(ParseClientQuery, ParametersAsListTakesThem) {
  ClientQuery q;
  std::string error;
  // Names the query does not know, such as "site", become label filters, and a repeated name adds
  // its values in the order given. An empty "additional" list turns the shares off.
  ASSERT_TRUE(ParseClientQuery({{"sort_by", "name"}, {"sort_direction", "desc"}, {"offset", "5"}, {"limit", "50"},
                                {"q", "bob"}, {"site", "paris"}, {"site", "rome"}, {"additional", "[]"}},
                               &q, &error));
  EXPECT_EQ(q.sort_by, "name");
  EXPECT_TRUE(q.descending);
  EXPECT_EQ(q.offset, 5);
  EXPECT_EQ(q.limit, 50);
  EXPECT_EQ(q.q, "bob");
  EXPECT_EQ(q.labels["site"], (std::vector<std::string>{"paris", "rome"}));
  EXPECT_FALSE(q.with_shares);
  EXPECT_FALSE(ParseClientQuery({{"offset", "-1"}}, &q, &error));
  // The lower bounds differ: -1 is a valid limit but not a valid offset.
  EXPECT_FALSE(ParseClientQuery({{"limit", "-2"}}, &q, &error));
  ASSERT_TRUE(ParseClientQuery({{"offset", "\"3\""}}, &q, &error));  // a string is not an offset
  // The value is ignored, not refused and not read as 3. Since q held 5 after the first call, 0
  // also shows that an earlier value does not linger.
  EXPECT_EQ(q.offset, 0);
}

// Owns its strings, because Add is given views and something has to keep the text alive during the
// call.
struct Kept {
  std::string id, name;
  std::vector<std::string> shares;
};

// With `ordered`, Shrink sorts the kept orders; without it there are none, and code that looks for
// an id has to scan.
ClientRecords Build(const std::vector<Kept>& clients, bool ordered) {
  ClientRecords r;
  for (const Kept& c : clients) r.Add(c.id, c.name, std::vector<std::string_view>(c.shares.begin(), c.shares.end()));
  if (ordered) r.Shrink();
  return r;
}

// Clients appear in the order they are stored, so comparing two texts compares positions too.
// Client c1 named A with folders a and b gives "c1/A:a,b, ".
std::string Text(const ClientRecords& x) {
  std::string t;
  for (size_t i = 0; i < x.size(); ++i) {
    t += std::string(x.id(i)) + "/" + std::string(x.name(i)) + ":";
    for (size_t k = 0; k < x.share_count(i); ++k) t += std::string(x.share(i, k)) + ",";
    t += " ";
  }
  return t;
}

// What a release leaves of a server's copy equals those records built
// afresh: the same clients, folders, digest and names, found through the
// id order or by a scan, with few names or many.
TEST(ClientRecords, WithoutEqualsTheRecordsLeftBuiltAfresh) {
  // The ids are deliberately out of order, so a position in the id order differs from the position
  // in storage. Folders a and b each belong to two clients, and c5 has none.
  std::vector<Kept> all = {{"c1", "A", {"a", "b"}}, {"c2", "B", {"c"}}, {"c0", "C", {"a", "d", "e"}},
                           {"c9", "D", {"b"}},      {"c5", "", {}}};
  for (int i = 10; i < 30; ++i) all.push_back({"x" + std::to_string(i), "n" + std::to_string(i), {"s" + std::to_string(i)}});
  struct Row {
    const char* what;
    std::vector<std::string> names;
    bool shares;
  };
  std::vector<std::string> many_ids, many_shares;
  // Every other one of the 20 added clients is picked, x10 to x28. With c0 that makes 11 names
  // against 25 clients, the case of many names.
  for (int i = 10; i < 30; i += 2) many_ids.push_back("x" + std::to_string(i)), many_shares.push_back("s" + std::to_string(i));
  many_ids.push_back("c0");
  many_shares.push_back("a");
  const Row rows[] = {
      {"nothing named", {}, false},
      {"a client", {"c1"}, false},
      {"the first and the last client", {"c1", "x29"}, false},
      {"an id no client has", {"c3"}, false},
      {"a client without folders", {"c5"}, false},
      {"many clients", many_ids, false},
      {"a folder of two clients", {"a"}, true},
      {"a client's only folder", {"c"}, true},
      {"every folder of a client", {"a", "d", "e"}, true},
      {"a folder no client has", {"q"}, true},
      {"many folders", many_shares, true},
  };
  for (const Row& row : rows) {
    for (bool ordered : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (ordered ? ", ordered" : ", by scan"));
      std::vector<Kept> left;
      // Taken by copy, since folders are erased from it while `all` must stay whole for the next
      // row. This loop is the plain model that Without is held against.
      for (Kept c : all) {
        auto named = [&](const std::string& n) { return std::count(row.names.begin(), row.names.end(), n) > 0; };
        if (!row.shares && named(c.id)) continue;
        if (row.shares) {
          const size_t had = c.shares.size();
          c.shares.erase(std::remove_if(c.shares.begin(), c.shares.end(), named), c.shares.end());
          // A client goes when its last folder is released, but one that had none to begin with
          // stays. Releasing a, d and e removes c0 and leaves c1 with b, while c5 is kept.
          if (had > 0 && c.shares.empty()) continue;
        }
        left.push_back(c);
      }
      // The set holds views into row.names, which outlives it.
      const std::unordered_set<std::string_view> names(row.names.begin(), row.names.end());
      const ClientRecords kept = Build(all, ordered).Without(names, row.shares);
      const ClientRecords fresh = Build(left, ordered);
      EXPECT_EQ(Text(kept), Text(fresh));
      EXPECT_EQ(kept.Digest(), fresh.Digest());
      EXPECT_EQ(kept.Names(true), fresh.Names(true));
      EXPECT_EQ(kept.Names(false), fresh.Names(false));
      // A second release on the copy.
      EXPECT_EQ(kept.Without({"c2"}, false).Digest(), Build(left, true).Without({"c2"}, false).Digest());
    }
  }
}

// The digest follows each client's content, not the order of the clients.
TEST(ClientRecords, DigestIsOfTheContentInAnyOrder) {
  const std::vector<Kept> base = {{"c1", "A", {"a", "b"}}, {"c2", "B", {"c"}}};
  const std::string digest = Build(base, true).Digest();
  EXPECT_EQ(Build({base[1], base[0]}, false).Digest(), digest) << "the clients in another order";
  // The case of "ab" against "a" and "b" requires the digest to cover where each string ends, not
  // just the bytes. The case with c2 twice requires repeats to count, so the clients cannot be
  // treated as a plain set.
  const std::vector<std::vector<Kept>> changed = {
      {{"c1", "A", {"b", "a"}}, {"c2", "B", {"c"}}},  // a client's folders in another order
      {{"c1", "A", {"a"}}, {"c2", "B", {"b", "c"}}},  // a folder under another client
      {{"c1", "A2", {"a", "b"}}, {"c2", "B", {"c"}}},  // a new name
      {{"c1", "A", {"ab"}}, {"c2", "B", {"c"}}},       // the same bytes split otherwise
      {{"c1", "A", {"a", "b"}}},                       // a client gone
      {{"c1", "A", {"a", "b"}}, {"c2", "B", {"c"}}, {"c2", "B", {"c"}}},  // a client twice
      {},
  };
  for (size_t k = 0; k < changed.size(); ++k) EXPECT_NE(Build(changed[k], true).Digest(), digest) << "case " << k;
}

// The records of a "list" answer take less memory than twice its JSON.
TEST(ClientRecords, CompactAgainstTheJson) {
  std::string body = R"({"success":true,"data":{"clients":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) body += ',';
    // For i = 7 this gives the folders "share-7-docs" and "photos-7", the id "c100007" and the
    // name "Workstation 7". Strings that differ from client to client keep the measurement from
    // profiting from repeated text.
    body += R"({"additional":{"sync_shares":["share-)" + std::to_string(i) + R"(-docs","photos-)" + std::to_string(i) +
            R"("]},"id":"c)" + std::to_string(100000 + i) + R"(","name":"Workstation )" + std::to_string(i) + "\"}";
  }
  body += R"(],"offset":0,"total":100000}})";
  ClientRecords records;
  std::string error;
  int code;
  ASSERT_TRUE(ParseListAnswer(body, &records, &error, &code)) << error;
  ASSERT_EQ(records.size(), 100000u);
  // Both sizes go into the test report, so growth can be followed while the test still passes. The
  // body is about 11 million bytes, well within an int.
  RecordProperty("json_bytes", static_cast<int>(body.size()));
  RecordProperty("record_bytes", static_cast<int>(records.bytes()));
  EXPECT_LT(records.bytes(), body.size()) << records.bytes() << " bytes for " << body.size() << " of JSON";
}

}  // namespace
}  // namespace vorn::fleet
