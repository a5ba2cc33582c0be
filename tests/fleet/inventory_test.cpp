/*
 * Exercises loading a fleet inventory from a directory of JSON files, both what is accepted and
 * how faults are reported. The fixture keeps inventory files and token files in two separate
 * directories, and its helpers build JSON groups whose labels point at the tokens. The tests write
 * files first and then call LoadInventory or Check on the whole directory. Files stay in place
 * within a test, so a later load sees the earlier ones too, which the tests that mix good and bad
 * files depend on.
 */
#include "fleet/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace vorn::fleet {
namespace {

using vorn::test::WriteFile;

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vorn::test::MakeTempDir();
    tokens_ = vorn::test::MakeTempDir();
    Token("read", "r-secret", 0600);
    Token("full", "f-secret", 0600);
  }
  // The chmod sets the exact mode whatever the umask is: under umask 022, a file created with 0620
  // would end up as 0600 and lose the fault a test wants. The added newline means that an empty
  // `text` gives an empty first line, not an empty file.
  std::string Token(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = tokens_ + "/" + name;
    WriteFile(path, text + "\n", mode);
    chmod(path.c_str(), mode);
    return path;
  }
  // A group for `server` at `target` with the two tokens and `extra` labels.
  std::string Group(const std::string& server, const std::string& target = "127.0.0.1:5443",
                    const std::string& extra = "") {
    // The pieces are joined without any JSON escaping, so arguments must not need it. `extra`
    // lands after the last label and therefore has to start with its own comma.
    return R"({"targets":[")" + target + R"("],"labels":{"server":")" + server + R"(","__vorn_read_token_file":")" +
           tokens_ + R"(/read","__vorn_token_file":")" + tokens_ + "/full\"" + extra + "}}";
  }
  void File(const std::string& name, const std::string& text) { WriteFile(dir_ + "/" + name, text); }
  // Usable only where the load must fail, since success is itself a test failure here.
  std::vector<InventoryError> Errors() {
    Inventory inv;
    std::vector<InventoryError> errors;
    EXPECT_FALSE(LoadInventory(dir_, &inv, &errors));
    return errors;
  }

  std::string dir_, tokens_;
};

TEST_F(InventoryTest, ReadsServersAndLabels) {
  // nas2 comes first on purpose: the entry numbers checked below follow the position in the file,
  // not the name. The CA label only needs a file that can be read, so /etc/hostname will do.
  File("a.json", "[" + Group("nas2", "nas2.example:5443", R"(,"site":"berlin","__vorn_ca_file":"/etc/hostname")") +
                     "," + Group("nas1", "[::1]:5000", R"(,"__scheme__":"http","__metrics_path__":"/metrics")") + "]");
  // This server has a read-only token and no full one, which is what makes can_act() false below.
  File("b.json", R"([{"targets":["127.0.0.2:80"],"labels":{"server":"view","__vorn_read_token_file":")" + tokens_ +
                     R"(/read","__vorn_pinned_key":"sha256//YhKJKSzoTt2b5FP18fvpHo7fJYqQCjAa3HWY3tvRMwE="}}])");
  // Neither this file nor the hidden one parses as JSON, so the load can succeed only if both are
  // passed over.
  File("notes.txt", "not an inventory file");
  File(".hidden.json", "garbage");
  Inventory inv;
  std::vector<InventoryError> errors;
  ASSERT_TRUE(LoadInventory(dir_, &inv, &errors)) << errors[0].Text();
  ASSERT_EQ(inv.servers.size(), 3u);
  const ServerEntry* nas1 = inv.Find("nas1");
  const ServerEntry* nas2 = inv.Find("nas2");
  const ServerEntry* view = inv.Find("view");
  ASSERT_TRUE(nas1 && nas2 && view);
  EXPECT_EQ(nas1->base_url, "http://[::1]:5000");
  EXPECT_EQ(nas2->base_url, "https://nas2.example:5443");
  // Labels that start with two underscores are settings for the loader and do not show up among
  // the server's labels.
  EXPECT_EQ(nas2->labels, (std::map<std::string, std::string>{{"server", "nas2"}, {"site", "berlin"}}));
  EXPECT_EQ(nas1->labels.count("__metrics_path__"), 0u);
  EXPECT_EQ(nas2->ca_file, "/etc/hostname");
  EXPECT_EQ(nas2->read_token, "r-secret");
  EXPECT_EQ(nas2->token, "f-secret");
  EXPECT_TRUE(nas2->can_act());
  EXPECT_FALSE(view->can_act());
  EXPECT_EQ(nas2->source, dir_ + "/a.json entry 1");
  EXPECT_EQ(nas1->source, dir_ + "/a.json entry 2");
}

// Each row is one file with one fault; the error names the file, the entry and the fault.
TEST_F(InventoryTest, EveryFaultNamesItsFileAndEntry) {
  // Except for the empty one, the token texts contain "secret", so one search in the loop below
  // can tell whether an error leaks a token.
  Token("open", "o-secret", 0644);
  Token("group", "g-secret", 0620);
  Token("empty", "", 0600);
  // The link leads to a token file with mode 0600, so the link itself is the only fault.
  symlink((tokens_ + "/read").c_str(), (tokens_ + "/link").c_str());
  struct Row {
    const char* name;
    std::string text;
    // Entries count from 1; 0 means that the fault concerns the file as a whole.
    int entry;
    const char* message;  // a part of the error
  };
  const std::string t = tokens_;
  // One server whose read-only token is the file `name` of the tokens' folder.
  auto read_token = [&t](const char* name) {
    return R"([{"targets":["127.0.0.1:1"],"labels":{"server":"x","__vorn_read_token_file":")" + t + "/" + name +
           R"("}}])";
  };
  // The rows for two targets and for no targets also lack a read-only token, yet one error is
  // expected: an entry is reported for its first fault, and targets are looked at before tokens.
  const Row rows[] = {
      {"not JSON", "[{", 0, "not JSON"},
      {"not a list", R"({"targets":[]})", 0, "not a JSON list"},
      {"no server label", R"([{"targets":["127.0.0.1:1"],"labels":{"__vorn_read_token_file":")" + t + R"(/read"}}])", 1,
       "\"server\" is missing"},
      {"two targets in one group", R"([{"targets":["127.0.0.1:1","127.0.0.1:2"],"labels":{"server":"x"}}])", 1,
       "each server needs a group of its own"},
      {"no targets", R"([{"labels":{"server":"x"}}])", 1, "\"targets\""},
      {"a target without a port", "[" + Group("x", "nas1") + "]", 1, "is not host:port"},
      {"a port out of range", "[" + Group("x", "nas1:70000") + "]", 1, "is not host:port"},
      {"a URL as target", "[" + Group("x", "https://nas1:5443") + "]", 1, "is not host:port"},
      {"plain http off loopback", "[" + Group("x", "10.0.0.5:5000", R"(,"__scheme__":"http")") + "]", 1,
       "not a loopback address"},
      {"an unknown scheme", "[" + Group("x", "127.0.0.1:1", R"(,"__scheme__":"ftp")") + "]", 1, "neither https nor http"},
      {"a misspelt token label", "[" + Group("x", "127.0.0.1:1", R"(,"__vorn_tokenfile":"/x")") + "]", 1,
       "unknown label \"__vorn_tokenfile\""},
      {"a label that is not a string", "[" + Group("x", "127.0.0.1:1", R"(,"rack":5)") + "]", 1, "must be a string"},
      {"a bad label name", "[" + Group("x", "127.0.0.1:1", R"(,"my-site":"a")") + "]", 1, "is not a label name"},
      {"a bad pin", "[" + Group("x", "127.0.0.1:1", R"(,"__vorn_pinned_key":"abcd")") + "]", 1, "__vorn_pinned_key"},
      {"a missing CA file", "[" + Group("x", "127.0.0.1:1", R"(,"__vorn_ca_file":"/nonexistent/ca.pem")") + "]", 1,
       "is not a readable file"},
      {"no read-only token", R"([{"targets":["127.0.0.1:1"],"labels":{"server":"x"}}])", 1, "__vorn_read_token_file"},
      {"a token file others may read", read_token("open"), 1, "lets its group or others read it"},
      {"a token file the group may write", read_token("group"), 1, "lets its group or others"},
      {"a token file through a link", read_token("link"), 1, "symbolic link"},
      {"a missing token file", read_token("none"), 1, "No such file"},
      {"an empty token", read_token("empty"), 1, "empty first line"},
      {"the same token twice",
       R"([{"targets":["127.0.0.1:1"],"labels":{"server":"x","__vorn_read_token_file":")" + t +
           R"(/read","__vorn_token_file":")" + t + R"(/read"}}])",
       1, "hold the same token"},
      {"the same server twice", "[" + Group("x") + "," + Group("x", "127.0.0.1:2") + "]", 2, "already named by"},
      {"the second entry is bad", "[" + Group("x") + ",5]", 2, "not an object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same name is used for each row, so the previous row's fault is replaced rather than
    // added to.
    File("fleet.json", row.text);
    const std::vector<InventoryError> errors = Errors();
    // The text is built only when the count is not 1, so a list that is not empty has an element
    // at index 1.
    ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors[1].Text());
    EXPECT_EQ(errors[0].file, dir_ + "/fleet.json");
    EXPECT_EQ(errors[0].entry, row.entry);
    EXPECT_NE(errors[0].message.find(row.message), std::string::npos) << errors[0].message;
    // The server's token is never in a message.
    EXPECT_EQ(errors[0].Text().find("secret"), std::string::npos);
  }
  // No file creates a token: the missing one is still missing.
  EXPECT_FALSE(vorn::test::FileExists(t + "/none"));
}

TEST_F(InventoryTest, AllOrNothing) {
  File("a.json", "[" + Group("a") + "]");
  Inventory inv;
  std::vector<InventoryError> errors;
  ASSERT_TRUE(LoadInventory(dir_, &inv, &errors));
  // One good file, two bad ones, and a server named in two files: every
  // problem is reported and the inventory held is kept.
  File("b.json", "[" + Group("b") + "]");
  File("c.json", "nonsense");
  // Entry 1 repeats the server of a.json and entry 2 has an empty server name.
  File("d.json", "[" + Group("a", "127.0.0.1:7") + "," + Group("", "127.0.0.1:8") + "]");
  EXPECT_FALSE(LoadInventory(dir_, &inv, &errors));
  ASSERT_EQ(errors.size(), 3u);
  // With entry 0 the text has no entry part. "not JSON: " is 10 characters long, so substr(10)
  // leaves the parser's own words, which the test does not fix.
  EXPECT_EQ(errors[0].Text().substr(dir_.size()), "/c.json: not JSON: " + errors[0].message.substr(10));
  EXPECT_EQ(errors[1].file, dir_ + "/d.json");
  // Entry 2 is reported before entry 1 because a name used in two files is reported after the
  // faults found within single entries.
  EXPECT_EQ(errors[1].entry, 2);
  EXPECT_EQ(errors[2].file, dir_ + "/d.json");
  EXPECT_EQ(errors[2].entry, 1);
  EXPECT_NE(errors[2].message.find("already named by " + dir_ + "/a.json entry 1"), std::string::npos);
  ASSERT_EQ(inv.servers.size(), 1u);
  EXPECT_EQ(inv.servers[0].name, "a");
  // A directory that is not there is an error, an empty one is not.
  errors.clear();
  EXPECT_FALSE(LoadInventory(dir_ + "/none", &inv, &errors));
  EXPECT_EQ(errors.size(), 1u);
  // The inventory still held server "a" here, so its being empty afterwards shows that a
  // successful load replaces the old content.
  EXPECT_TRUE(LoadInventory(vorn::test::MakeTempDir(), &inv, &errors));
  EXPECT_TRUE(inv.servers.empty());
}

TEST_F(InventoryTest, CheckWithoutProbe) {
  File("a.json", "[" + Group("a") + "]");
  const CheckReport good = Check(dir_, false);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(CheckText(good), "1 server(s), ok\n");
  File("b.json", "[5]");
  // Probes are asked for this time, but an inventory with errors is not probed at all.
  const CheckReport bad = Check(dir_, true);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.probes.empty());
  EXPECT_EQ(CheckText(bad), dir_ + "/b.json: entry 1: not an object with \"targets\" and \"labels\"\n"
                                   "1 error(s); the inventory is not taken\n");
}

}  // namespace
}  // namespace vorn::fleet
