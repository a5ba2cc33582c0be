// The read-back after a delete: gone, still paired, never paired.
#include "tool_api_support.h"

#include "api/read_back.h"
#include "section_file.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

// What a delete's read-back tells of each id it named, from one read of
// the registry.
TEST(ReadBack, TellsGoneStillPairedAndNeverPaired) {
  const std::string registry =
      "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
      "[CLIENTID_c1]\nServerName=alpha\n[CLIENTID_c2]\nServerName=beta\n[CLIENTID_c3]\nServerName=gamma\n"
      "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n"
      "[SHARE_old]\nRunningID=\nCompleteID=c2\n"
      "[SHARE_half]\nRunningID=\nCompleteID=c4\n"  // ended between its two writes
      "[SHARE_free]\n"
      "[SHARE_nameless]\nRunningID=c5\nCompleteID=c5\n";
  vorn::quor::SectionFile file;
  ASSERT_EQ(vorn::quor::SectionFile::Parse(registry, &file), 0);
  const struct Row {
    const char* what;
    bool shares;
    std::vector<std::string> ids;
    std::vector<std::string> gone, still_paired, never_paired;
  } rows[] = {
      {"a paired client", false, {"c1"}, {}, {"c1"}, {}},
      {"released clients", false, {"c2", "c4"}, {"c2", "c4"}, {}, {}},
      {"a client section and no share", false, {"c3"}, {"c3"}, {}, {}},
      {"a share without the client's section", false, {"c5"}, {}, {"c5"}, {}},
      {"unknown, empty and NUL ids", false, {"c9", "", std::string("c1\0x", 4), "docs"}, {}, {}, {"c9", "docs"}},
      {"an id named twice", false, {"c1", "c2", "c1"}, {"c2"}, {"c1", "c1"}, {}},
      {"shares", true, {"docs", "old", "free", "half", "nosuch", "", "c1"}, {"old", "free", "half"}, {"docs"},
       {"nosuch", "c1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const vorn::serve::ReadBack back = vorn::serve::Classify(file, r.ids, r.shares);
    EXPECT_FALSE(back.failed);
    EXPECT_TRUE(back.names.empty()) << "no client was asked for by name";
    EXPECT_EQ(back.gone, r.gone);
    EXPECT_EQ(back.still_paired, r.still_paired);
    EXPECT_EQ(back.never_paired, r.never_paired);
  }
  // From the file: a missing one is an empty registry, a malformed one is no answer.
  const std::string dir = vorn::test::MakeTempDir();
  const vorn::serve::ReadBack missing = vorn::serve::ReadRegistryBack(dir + "/none", {"c1", "docs"}, false);
  EXPECT_FALSE(missing.failed);
  EXPECT_EQ(missing.never_paired, std::vector<std::string>({"c1", "docs"}));
  vorn::test::WriteFile(dir + "/bad", "[unclosed\n");
  EXPECT_TRUE(vorn::serve::ReadRegistryBack(dir + "/bad", {"c1"}, false).failed);
  vorn::test::WriteFile(dir + "/good", registry);
  EXPECT_EQ(vorn::serve::ReadRegistryBack(dir + "/good", {"c1", "c2"}, false).still_paired,
            std::vector<std::string>({"c1"}));
  // Names come from the client sections, which stay once a pairing ended;
  // a client without a section, or without a name in it, has none.
  const vorn::serve::ReadBack named =
      vorn::serve::ReadRegistryBack(dir + "/good", {"old"}, true, {"c2", "c5", "c9", "", "c1", "c2"});
  EXPECT_EQ(named.gone, std::vector<std::string>({"old"}));
  EXPECT_EQ(named.names, (std::map<std::string, std::string>{{"c1", "alpha"}, {"c2", "beta"}}));
  // The client each share belongs to, as read before a release empties it.
  EXPECT_EQ(vorn::serve::ShareOwners(dir + "/good", {"docs", "half", "old", "free", "nosuch", "", "c1"}),
            (std::map<std::string, std::string>{{"docs", "c1"}, {"half", "c4"}, {"old", "c2"}}));
  EXPECT_TRUE(vorn::serve::ShareOwners(dir + "/bad", {"docs"}).empty());
  EXPECT_TRUE(vorn::serve::ShareOwners(dir + "/none", {"docs"}).empty());
}

}  // namespace
