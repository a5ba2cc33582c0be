// A page of the merged view walks each server's kept orders (records made
// by ParseListAnswer, whose Shrink sorts them); records made by Add alone
// have none and are sorted whole. Both must give the same page for every
// query: sorts both ways, ties without letter case, the same ids on several
// servers, searches, offsets past the end.
#include <gtest/gtest.h>

#include <set>

#include <vorn/webapi.h>

#include "fleet/merged_view.h"

namespace vorn::fleet {
namespace {

struct Client {
  const char* id;
  const char* name;
  std::vector<std::string_view> shares;
};

// Ids and names that tie without letter case, and the same ids on each server.
const std::vector<Client> kClients = {
    {"c2", "beta", {"docs"}},         {"C2", "Beta", {"Photos"}},   {"c10", "alpha", {"docs", "x"}},
    {"a1", "ALPHA", {"music"}},       {"b7", "gamma", {"DOCS"}},    {"B7", "alpha", {"y"}},
    {"z9", "Zeta", {"docs-2024"}},    {"m3", "beta", {"z"}},        {"m4", "", {"docs"}},
};

std::shared_ptr<const ClientRecords> Records(size_t skip, bool ordered) {
  auto r = std::make_shared<ClientRecords>();
  for (size_t i = 0; i < kClients.size(); ++i) {
    if (i % 4 == skip) continue;  // each server lacks a few
    r->Add(kClients[i].id, kClients[i].name, kClients[i].shares);
  }
  if (ordered) r->Shrink();
  return r;
}

std::vector<ServerData> Servers(bool ordered) {
  std::vector<ServerData> out;
  const char* names[] = {"east", "north", "west-docs"};
  for (size_t s = 0; s < 3; ++s) {
    ServerData d;
    d.name = names[s];
    d.labels["server"] = d.name;
    d.state = s == 1 ? State::kStale : State::kCurrent;
    d.records = Records(s, ordered);
    d.digest = std::to_string(s);
    out.push_back(d);
  }
  return out;
}

TEST(MergedOrder, PageWalkEqualsTheWholeSort) {
  const std::vector<ServerData> walked = Servers(true), sorted = Servers(false);
  ASSERT_EQ(walked[0].records->order(ClientRecords::Order::kNameNoCase).size(), walked[0].records->size());
  ASSERT_TRUE(sorted[0].records->order(ClientRecords::Order::kNameNoCase).empty());
  int compared = 0;
  for (const char* sort_by : {"", "server", "id", "name", "other"}) {
    for (bool descending : {false, true}) {
      // Searches that match none, few (sorted alone), many (walked), the
      // server's name (all of its records), and text needing folding.
      for (const char* q : {"", "docs", "ALPHA", "c1", "nothing", "DOCS-2", "pHoToS", "zeta", "WEST", "s-2024", "b7",
                            "x"}) {
        for (const char* only : {"", "east"}) {
        for (int64_t offset : {0, 1, 4, 30}) {
          for (int64_t limit : {1, 3, 50}) {
            ClientQuery query;
            query.sort_by = sort_by;
            query.descending = descending;
            query.q = q;
            if (*only) query.labels["server"] = {only};
            query.offset = offset;
            query.limit = limit;
            const ClientsPage a = QueryClients(walked, query), b = QueryClients(sorted, query);
            ASSERT_EQ(AnswerText(a.answer), AnswerText(b.answer))
                << "sort_by=" << sort_by << " desc=" << descending << " q=" << q << " server=" << only
                << " offset=" << offset << " limit=" << limit;
            ++compared;
          }
        }
        }
      }
    }
  }
  // The walk must have covered pages that hold several servers' records.
  ClientQuery all;
  all.sort_by = "name";
  all.limit = 50;
  EXPECT_EQ(QueryClients(walked, all).answer["clients"].size(), 3 * kClients.size() - 7);
}

// A search finds exactly the records whose server, id, name or one shared
// folder holds the text with ASCII letters folded (other bytes as they are),
// never a match across two fields, whichever way the page is made.
TEST(MergedOrder, SearchMatchesWhatAPlainScanFinds) {
  auto fold = [](std::string t) {
    for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return t;
  };
  std::vector<ServerData> servers = Servers(true);
  auto odd = std::make_shared<ClientRecords>();
  odd->Add("\xc3\x84rger", "NAMEx", {"\xff\xfeShare", "aaab"});
  odd->Add("ab", "cd", {"ef"});
  for (int i = 0; i < 40; ++i) odd->Add("pad" + std::to_string(i), "pad", {"pad"});
  odd->Shrink();
  ServerData extra;
  extra.name = "zz";
  extra.records = odd;
  servers.push_back(extra);
  for (const char* q : {"\xc3\x84R", "\xc3\xa4r", "namex", "\xff\xfesh", "aab", "abcd", "bc", "cde", "PAD1", "pad",
                        "zz", "a", "nothing", "EAST"}) {
    ClientQuery query;
    query.q = q;
    std::set<std::string> want;
    const std::string needle = fold(q);
    for (const ServerData& d : servers) {
      const ClientRecords& r = *d.records;
      for (size_t i = 0; i < r.size(); ++i) {
        bool hit = fold(d.name).find(needle) != std::string::npos ||
                   fold(std::string(r.id(i))).find(needle) != std::string::npos ||
                   fold(std::string(r.name(i))).find(needle) != std::string::npos;
        for (size_t k = 0; k < r.share_count(i); ++k) hit = hit || fold(std::string(r.share(i, k))).find(needle) != std::string::npos;
        if (hit) want.insert(d.name + '/' + std::string(r.id(i)));
      }
    }
    for (int64_t limit : {-1, 50}) {
      query.limit = limit;
      std::set<std::string> got;
      const ClientsPage page = QueryClients(servers, query);
      for (const Json::Value& c : page.answer["clients"]) {
        got.insert(c["server"].asString() + '/' + VORN::RestoreStrayBytes(c["id"].asString()));
      }
      if (limit < 0 || want.size() <= 50) {
        EXPECT_EQ(got, want) << "q=" << q << " limit=" << limit;
      } else {
        EXPECT_EQ(got.size(), 50u) << "q=" << q;
      }
    }
    query.limit = 0;
    EXPECT_EQ(QueryClients(servers, query).answer["total"].asUInt64(), want.size()) << "q=" << q;
  }
}

// Dropping released clients or shares keeps the others' orders: the orders
// carried over equal those sorted afresh over what is left.
TEST(MergedOrder, WithoutCarriesTheOrdersOver) {
  const auto whole = Records(9, true);
  for (bool shares : {false, true}) {
    const std::unordered_set<std::string_view> names =
        shares ? std::unordered_set<std::string_view>{"docs", "y"} : std::unordered_set<std::string_view>{"C2", "a1", "m4"};
    ClientRecords kept = whole->Without(names, shares);
    ClientRecords fresh = kept;
    fresh.Shrink();
    for (auto o : {ClientRecords::Order::kId, ClientRecords::Order::kIdNoCase, ClientRecords::Order::kNameNoCase}) {
      EXPECT_EQ(kept.order(o), fresh.order(o)) << "shares=" << shares << " order " << static_cast<int>(o);
      EXPECT_EQ(kept.order(o).size(), kept.size());
    }
  }
}

// A record added after the orders were sorted drops them: the query sorts
// again rather than walk orders that miss it.
TEST(MergedOrder, AnAddAfterShrinkDropsTheOrders) {
  ClientRecords r;
  r.Add("b", "B", {"s"});
  r.Shrink();
  ASSERT_EQ(r.order(ClientRecords::Order::kId).size(), 1u);
  r.Add("a", "A", {"s"});
  EXPECT_TRUE(r.order(ClientRecords::Order::kId).empty());
}

}  // namespace
}  // namespace vorn::fleet
