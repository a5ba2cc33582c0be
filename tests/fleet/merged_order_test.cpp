// A page of the merged view walks each server's kept orders (records made
// by ParseListAnswer, whose Shrink sorts them); records made by Add alone
// have none and are sorted whole. Both must give the same page for every
// query: sorts both ways, ties without letter case, the same ids on several
// servers, searches, offsets past the end.
#include <gtest/gtest.h>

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
      for (const char* q : {"", "docs", "ALPHA", "c1", "nothing"}) {
        for (int64_t offset : {0, 1, 4, 30}) {
          for (int64_t limit : {1, 3, 50}) {
            ClientQuery query;
            query.sort_by = sort_by;
            query.descending = descending;
            query.q = q;
            query.offset = offset;
            query.limit = limit;
            const ClientsPage a = QueryClients(walked, query), b = QueryClients(sorted, query);
            ASSERT_EQ(AnswerText(a.answer), AnswerText(b.answer))
                << "sort_by=" << sort_by << " desc=" << descending << " q=" << q << " offset=" << offset
                << " limit=" << limit;
            ++compared;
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
