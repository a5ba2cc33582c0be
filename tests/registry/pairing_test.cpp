// The pairing rules' tables: the share names, names from the status
// and from client sections, and the clients that "get" and "list" make of
// them.
#include "registry/pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace reg = VORN_QEL::registry;

// A client's share names, however many sections give them, are each kept
// whole, in section order: a "," stays in its name, and an empty name is
// listed once the client has another.
TEST(PairingTablesTest, ShareNamesStayWholeInSectionOrder) {
  using Names = std::vector<std::string>;
  const struct {
    const char* name;
    Names shares;  // share names, in section order
    Names listed;  // empty: no shared folder
  } cases[] = {
      {"one", {"a"}, {"a"}},
      {"a comma stays in its name", {"docs,evil", "b"}, {"docs,evil", "b"}},
      {"only commas", {",", ",,"}, {",", ",,"}},
      {"an empty name alone makes no client", {""}, {}},
      {"empty names alone make none either", {"", ""}, {}},
      {"an empty name first is listed", {"", "b"}, {"", "b"}},
      {"an empty name later is listed", {"a", "", "b"}, {"a", "", "b"}},
      {"long names", {std::string(40, 'x'), "yyy", std::string(100, 'z')},
       {std::string(40, 'x'), "yyy", std::string(100, 'z')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg::ClientTables tables;
    for (const std::string& share : c.shares) reg::AddShareSectionToTables(tables, ("SHARE_" + share).c_str(), "c1");
    reg::AddShareSectionToTables(tables, "SHARE_free", "");
    reg::AddShareSectionToTables(tables, "SHARE_missing", nullptr);
    const reg::ShareNames* shares = reg::SharesOf(tables, "c1");
    if (c.listed.empty()) {
      EXPECT_EQ(shares, nullptr);
      EXPECT_FALSE(reg::FindClient(tables, "c1").has_value());
    } else {
      ASSERT_NE(shares, nullptr);
      EXPECT_EQ(shares->Names(), c.listed);
      ASSERT_TRUE(reg::FindClient(tables, "c1").has_value());
      EXPECT_EQ(reg::FindClient(tables, "c1")->shares.Names(), c.listed);
    }
    EXPECT_EQ(reg::SharesOf(tables, ""), nullptr);
  }

  // Many shares of one client, and others' shares between them.
  reg::ClientTables tables;
  Names expected;
  for (int i = 0; i < 500; ++i) {
    const std::string name = "folder_" + std::to_string(i);
    reg::AddShareSectionToTables(tables, ("SHARE_" + name).c_str(), "many");
    reg::AddShareSectionToTables(tables, ("SHARE_other" + std::to_string(i)).c_str(), i % 2 == 0 ? "even" : "odd");
    expected.push_back(name);
  }
  ASSERT_NE(reg::SharesOf(tables, "many"), nullptr);
  EXPECT_EQ(reg::SharesOf(tables, "many")->Names(), expected);
  ASSERT_NE(reg::SharesOf(tables, "odd"), nullptr);
  EXPECT_EQ(reg::SharesOf(tables, "odd")->Names().at(1), "other3");
}

// Which clients "get" and "list" see, with which name: the status names its
// client first, a client section's "ServerName" replaces that; "list" takes
// only the named clients with shares, in identifier order, and takes the
// tables apart.
TEST(PairingTablesTest, ClientsOfGetAndList) {
  reg::ClientTables tables;
  reg::AddStatusClient(tables, "status", "From status");
  reg::AddStatusClient(tables, "b", "Status name");
  reg::AddClientSectionToTables(tables, "CLIENTID_b", "Section name");
  reg::AddClientSectionToTables(tables, "CLIENTID_a", "Alpha");
  reg::AddClientSectionToTables(tables, "CLIENTID_nameless", nullptr);
  reg::AddClientSectionToTables(tables, "CLIENTID_noshares", "No shares");
  reg::AddClientSectionToTables(tables, "CLIENTID_empty", "");
  for (const char* client : {"b", "a", "status", "nameless", "unnamed", "empty"}) {
    reg::AddShareSectionToTables(tables, (std::string("SHARE_s_") + client).c_str(), client);
  }

  const auto unnamed = reg::FindClient(tables, "unnamed");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_FALSE(unnamed->named);
  EXPECT_EQ(unnamed->name, "");
  EXPECT_FALSE(reg::FindClient(tables, "noshares").has_value());
  const auto b = reg::FindClient(tables, "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->named);
  EXPECT_EQ(b->name, "Section name");
  EXPECT_EQ(b->shares.Names(), std::vector<std::string>{"s_b"});

  std::vector<std::string> paired;
  for (const reg::PairedClient& client : reg::PairedClients(tables)) paired.push_back(client.id);
  EXPECT_EQ(paired, (std::vector<std::string>{"a", "b", "empty", "nameless", "status", "unnamed"}));

  std::vector<std::pair<std::string, std::string>> listed;
  for (const reg::PairedClient& client : reg::NamedClients(std::move(tables))) {
    EXPECT_TRUE(client.named);
    EXPECT_EQ(client.shares.Names(), std::vector<std::string>{"s_" + client.id});
    listed.push_back({client.id, client.name});
  }
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "Alpha"}, {"b", "Section name"}, {"empty", ""}, {"status", "From status"}}));
  EXPECT_TRUE(tables.clients.empty());
}

}  // namespace
