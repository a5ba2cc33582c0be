// qel-registry as an operator runs it: the built program against the
// registry of the test process's private tree, read back through the core
// library and, where it matters, through the module itself.
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "methods/record.h"
#include "registry/registry.h"
#include "registry_json.h"
#include "registry_view.h"
#include "shaping/attr_writer.h"
#include "test_support.h"

namespace {

namespace reg = VORN_QEL::registry;
using vorn::test::RunResult;
using Sections = std::map<std::string, std::map<std::string, std::string>>;

// The text that a multi-source registry holds as clientID, where an older single-client one names
// its client. It is a std::string so that the tests can join it to literals with +.
const std::string kMarker = reg::kMultiSourceMarker;

// The helpers are static and hold no state of their own; what the steps of a test share is the
// file at Path(). A test that doesn't call Place or Add first counts on finding no registry there.
class QelRegistry : public testing::Test {
 protected:
  // The arguments come by value, so putting the program's path in front leaves the caller's list
  // as it was. The status, out and err of the result are what the tests judge.
  static RunResult Tool(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), QEL_REGISTRY_TOOL);
    return vorn::test::Run(args, env);
  }
  // Each share gets its own --share option, so a comma in a name separates nothing: {"docs",
  // "new"} becomes --share docs --share new. What is in extra, such as --force, goes last.
  static RunResult Add(const std::string& client, const std::string& name, const std::vector<std::string>& shares,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"add", "--client", client, "--name", name};
    for (const std::string& s : shares) args.insert(args.end(), {"--share", s});
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  static std::string Path() { return vorn::test::RegistryPath(); }
  static std::string Text() { return vorn::test::ReadFile(Path()); }
  static void Place(const std::string& text) { vorn::test::WriteFile(Path(), text); }

  // Every section and its pairs, as the core library reads them.
  static Sections Read() {
    std::vector<vorn::tool::Section> sections;
    // The function returns a value, so a fatal ASSERT can't be used here. A failed load is
    // recorded, and the caller goes on with whatever sections were read.
    EXPECT_EQ(vorn::tool::LoadSections(Path(), &sections), 0);
    Sections out;
    // A section without pairs still gets its entry. Sections of one name are merged and the first
    // value of a repeated key wins, as map insert never overwrites. The order in the file is lost,
    // so a test of order or of exact bytes must use Text().
    for (const auto& s : sections) out[s.name].insert(s.pairs.begin(), s.pairs.end());
    return out;
  }
};

TEST_F(QelRegistry, AddCreatesTheMultiSourceRegistryAndShowListsIt) {
  ASSERT_EQ(Add("c1", "Alice PC", {"docs", "photos"}).status, 0);
  ASSERT_EQ(Add("c2", "Bob", {"music"}).status, 0);
  // The whole map is compared, so a section or key too many fails as much as one missing. A new
  // pairing sets both RunningID and CompleteID of the share to the client.
  EXPECT_EQ(Read(), (Sections{
                        {"PairedClientInfo", {{"clientID", kMarker}, {"serverName", kMarker}}},
                        {"CLIENTID_c1", {{"ServerName", "Alice PC"}}},
                        {"CLIENTID_c2", {{"ServerName", "Bob"}}},
                        {"SHARE_docs", {{"RunningID", "c1"}, {"CompleteID", "c1"}}},
                        {"SHARE_photos", {{"RunningID", "c1"}, {"CompleteID", "c1"}}},
                        {"SHARE_music", {{"RunningID", "c2"}, {"CompleteID", "c2"}}},
                    }));
  const RunResult show = Tool({"show"});
  EXPECT_EQ(show.status, 0) << show.err;
  // Each column is as wide as its widest cell plus two spaces: "Alice PC" with its quotes takes 10
  // characters, so SHARES starts 12 after NAME. A name with a space is quoted, while Bob stays
  // bare.
  EXPECT_EQ(show.out,
            "registry: " + Path() + "\n"
            "layout: multi-source\n"
            "CLIENT  NAME        SHARES\n"
            "c1      \"Alice PC\"  docs, photos\n"
            "c2      Bob         music\n");
}

// The registry is written for the module: its "get" and "list" see the pairing.
TEST_F(QelRegistry, ModuleReadsWhatAddWrote) {
  ASSERT_EQ(Add("c1", "Alice PC", {"docs", "photos"}).status, 0);
  const Json::Value want = vorn::test::ParseJson(
      R"({"id": "c1", "name": "Alice PC", "additional": {"sync_shares": ["docs", "photos"]}})");
  const RunResult get = vorn::test::CallHost("get", {R"(id=["c1"])", R"(additional=["sync_shares"])"});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  // Both sides are parsed before they are compared, so spacing and member order don't matter, but
  // the order of clients and of shares does.
  EXPECT_EQ(vorn::test::ParseJson(get.out)["data"]["clients"], vorn::test::ParseJson("[" + want.toStyledString() + "]"));
  const RunResult list = vorn::test::CallHost("list", {R"(additional=["sync_shares"])"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_EQ(vorn::test::ParseJson(list.out)["data"]["clients"], vorn::test::ParseJson("[" + want.toStyledString() + "]"));
}

// show decides through the module's own pairing rules, so it lists exactly
// the clients, names and shares that "get" answers, also where the text form
// makes them odd: a share named "" alone makes no client, a share name with
// a comma is one share, a client without a client section has the name "".
TEST_F(QelRegistry, ShowFindsWhatGetAnswers) {
  // Only RunningID pairs a share. c1 gets "a,b" and c3 gets x, which makes two clients; c2 has
  // only the share named "" and idle has none, so neither counts. The shares free and nokey name
  // c1 in CompleteID alone and stay without a client.
  Place("[PairedClientInfo]\nclientID=" + kMarker + "\n"
        "[CLIENTID_c1]\nServerName=One\n"
        "[CLIENTID_idle]\nServerName=Idle\n"
        "[SHARE_a,b]\nRunningID=c1\n"
        "[SHARE_]\nRunningID=c2\n"
        "[SHARE_x]\nRunningID=c3\n"
        "[SHARE_free]\nRunningID=\nCompleteID=c1\n"
        "[SHARE_nokey]\nCompleteID=c1\n");
  std::vector<vorn::tool::Section> sections;
  ASSERT_EQ(vorn::tool::LoadSections(Path(), &sections), 0);
  // This calls the code behind show directly instead of running the program, so the pairings can
  // be compared as values and not through the quoting of the printed table.
  const vorn::tool::Pairings pairings = vorn::tool::FindPairings(sections);
  Json::Value shown(Json::arrayValue);
  Json::Value sync_shares(Json::arrayValue);
  sync_shares.append("sync_shares");
  // The writer is built from the same additional list that the request to "get" below carries, so
  // both sides put sync_shares into their records.
  const VORN_QEL::AttrWriter writer(sync_shares);
  for (const VORN_QEL::registry::PairedClient& c : pairings.clients) shown.append(VORN_QEL::ClientRecord(c, writer));

  // The request also names c2 and idle, so the comparison shows that "get" leaves them out too,
  // and not merely that they were never asked for.
  const RunResult get =
      vorn::test::CallHost("get", {R"(id=["c1","c2","c3","idle"])", R"(additional=["sync_shares"])"});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  EXPECT_EQ(vorn::test::ParseJson(get.out)["data"]["clients"], shown);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(pairings.clients.at(0).shares.Names(), std::vector<std::string>{"a,b"});
  EXPECT_EQ(pairings.free_shares, (std::vector<std::string>{"free", "nokey"}));
  EXPECT_EQ(pairings.idle_clients, std::vector<std::string>{"idle"});
}

// show --json holds the very records that "list" answers, and "get"'s
// records of the clients that "list" leaves out for want of a name.
TEST_F(QelRegistry, ShowJsonHoldsTheRecordsOfListAndGet) {
  // Two kinds of missing name are told apart here. blank has a client section with an empty
  // ServerName and stays among the clients, while nameless has no client section and goes to
  // unnamed_clients.
  Place("[PairedClientInfo]\nclientID=" + kMarker + "\n"
        "[CLIENTID_c1]\nServerName=Alice PC\n"
        "[SHARE_docs]\nRunningID=c1\n"
        "[SHARE_music]\nRunningID=nameless\n"
        "[SHARE_ph\xffotos]\nRunningID=c1\n"
        "[CLIENTID_blank]\nServerName=\n"
        "[SHARE_x]\nRunningID=blank\n"
        "[CLIENTID_idle]\nServerName=Idle\n"
        "[SHARE_free]\nRunningID=\n");
  const RunResult show = Tool({"show", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  const Json::Value doc = vorn::test::ParseJson(show.out);
  // A byte that is not UTF-8 as the host writes it too, not as U+FFFD.
  EXPECT_NE(show.out.find(R"("ph\udcffotos")"), std::string::npos) << show.out;

  const RunResult list = vorn::test::CallHost("list", {R"(additional=["sync_shares"])"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_EQ(doc["clients"], vorn::test::ParseJson(list.out)["data"]["clients"]);
  EXPECT_EQ(doc["clients"].size(), 2u);  // blank and c1
  const RunResult get = vorn::test::CallHost("get", {R"(id=["nameless"])", R"(additional=["sync_shares"])"});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  EXPECT_EQ(doc["unnamed_clients"], vorn::test::ParseJson(get.out)["data"]["clients"]);
  EXPECT_EQ(doc["unnamed_clients"].size(), 1u);

  EXPECT_EQ(doc["registry"], Path());
  EXPECT_EQ(doc["exists"], true);
  EXPECT_EQ(doc["shares_of_no_client"], vorn::test::ParseJson(R"(["free"])"));
  EXPECT_EQ(doc["clients_without_shares"], vorn::test::ParseJson(R"(["idle"])"));

  // The second row has no PairedClientInfo section and still counts as multi-source;
  // layout_section is what tells it from the first. Only the single-client row has a single_client
  // member.
  const struct {
    std::string registry;
    const char* layout;  // the members of the document that tell it
  } layouts[] = {
      {"[PairedClientInfo]\nclientID=" + kMarker + "\n", R"({"layout": "multi-source", "layout_section": true})"},
      {"[SHARE_x]\nRunningID=c1\n", R"({"layout": "multi-source", "layout_section": false})"},
      {"[PairedClientInfo]\nclientID=c9\nserverName=Old PC\n",
       R"({"layout": "single-client", "layout_section": true, "single_client": {"id": "c9", "name": "Old PC"}})"},
  };
  for (const auto& row : layouts) {
    SCOPED_TRACE(row.registry);
    Place(row.registry);
    Json::Value told = vorn::test::ParseJson(Tool({"show", "--json"}).out);
    Json::Value want = vorn::test::ParseJson(row.layout);
    for (const char* member : {"layout", "layout_section", "single_client"}) {
      // Indexing a Json::Value by a member that isn't there gives null. A row without
      // single_client therefore also demands that the program leaves that member out or null.
      EXPECT_EQ(told[member], want[member]) << member;
    }
  }
}

// A registry file that is not there is an empty registry; a directory that
// is not there is a mistyped --registry, and says so.
TEST_F(QelRegistry, ShowOfAMissingFileOrAMissingDirectory) {
  // The temporary directory exists but no-such-dir below it does not, so it is the directory that
  // is missing and not just the file. The expected messages cut the path at its last slash to name
  // that directory.
  const std::string lost = vorn::test::MakeTempDir() + "/no-such-dir/vornQEL.info";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {{"show"}, 0, "no registry at " + Path() + " (nothing is paired)\n", ""},
      {{"show", "--json"}, 0, "", ""},
      {{"show", "--registry", lost}, 1, "",
       "qel-registry: cannot read " + lost + ": the directory " + lost.substr(0, lost.rfind('/')) +
           " does not exist\n"},
      {{"show", "--json", "--registry", lost}, 1, "",
       "qel-registry: cannot read " + lost + ": the directory " + lost.substr(0, lost.rfind('/')) +
           " does not exist\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    const RunResult show = Tool(row.args);
    EXPECT_EQ(show.status, row.status);
    EXPECT_EQ(show.err, row.err);
    // Only the second row ends in --json. The failing --json row ends in the path and takes the
    // other branch, which demands that nothing at all is printed on standard output when the
    // command fails.
    if (row.args.back() == "--json") {
      const Json::Value doc = vorn::test::ParseJson(show.out);
      EXPECT_EQ(doc["exists"], false);
      EXPECT_EQ(doc["clients"], Json::Value(Json::arrayValue));
    } else {
      EXPECT_EQ(show.out, row.out);
    }
  }
}

TEST_F(QelRegistry, AddIntoAnExistingRegistryKeepsEveryOtherByte) {
  // The text holds what a rewrite from parsed sections could lose: comments, a blank line, keys
  // that the tool doesn't set such as Version and Quota, and a pair with spaces around its = and
  // at its end.
  const std::string before =
      "# written by hand\n"
      "[PairedClientInfo]\n"
      "clientID=QELMULTI-SRC-SUPPORT\n"
      "serverName=QELMULTI-SRC-SUPPORT\n"
      "Version=3\n"
      "\n"
      "; released last week\n"
      "[SHARE_docs]\n"
      "RunningID=\n"
      "CompleteID=old\n"
      "Quota=10G\n"
      "\n"
      "[Other]\n"
      "a = b \n";
  Place(before);
  const RunResult add = Add("c1", "Alice", {"docs", "new"});
  ASSERT_EQ(add.status, 0) << add.err;
  std::string want = before;
  // The counts are the lengths of the replaced lines with their newline: "RunningID=\n" has 11
  // characters and "CompleteID=old\n" has 15. Values of the existing share change in place, at
  // their old position.
  want.replace(want.find("RunningID=\n"), 11, "RunningID=c1\n");
  want.replace(want.find("CompleteID=old\n"), 15, "CompleteID=c1\n");
  // Sections that were not there are appended at the end, the client's before the new share's. The
  // share docs had a section already, so it gets no second one.
  want += "[CLIENTID_c1]\nServerName=Alice\n[SHARE_new]\nRunningID=c1\nCompleteID=c1\n";
  EXPECT_EQ(Text(), want);
}

TEST_F(QelRegistry, AddRefusesASharePairedToAnotherClientUnlessForced) {
  ASSERT_EQ(Add("c1", "Alice", {"docs"}).status, 0);
  const std::string before = Text();

  // One taken share among free ones: nothing at all is written.
  RunResult add = Add("c2", "Bob", {"music", "docs"});
  // The free share music comes before the taken docs, so a tool that wrote share by share would
  // leave music behind. The unchanged text shows that the conflicts are looked for before the
  // first write.
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "qel-registry: share docs is paired to client c1 (--force takes it over)\n");
  EXPECT_EQ(Text(), before);

  add = Add("c2", "Bob", {"music", "docs"}, {"--force"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("taken over: share docs is paired to client c1"), std::string::npos) << add.out;
  const Sections after = Read();
  EXPECT_EQ(after.at("SHARE_docs"), (std::map<std::string, std::string>{{"RunningID", "c2"}, {"CompleteID", "c2"}}));
  EXPECT_EQ(after.at("CLIENTID_c2").at("ServerName"), "Bob");

  // A client's own share is no conflict: adding again renames the client.
  add = Add("c2", "Bob's laptop", {"docs"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(Read().at("CLIENTID_c2").at("ServerName"), "Bob's laptop");
}

TEST_F(QelRegistry, LegacyWritesTheOlderSingleClientLayout) {
  RunResult add = Add("c1", "Old PC", {"docs"}, {"--legacy"});
  ASSERT_EQ(add.status, 0) << add.err;
  // In this layout PairedClientInfo itself holds the client's id and name, and no CLIENTID_c1
  // section is written.
  EXPECT_EQ(Read(), (Sections{
                        {"PairedClientInfo", {{"clientID", "c1"}, {"serverName", "Old PC"}}},
                        {"SHARE_docs", {{"RunningID", "c1"}, {"CompleteID", "c1"}}},
                    }));
  const RunResult show = Tool({"show"});
  // The name column shows - because it is filled from client sections and this layout has none.
  // The name Old PC appears in the layout line only.
  EXPECT_EQ(show.out,
            "registry: " + Path() + "\n"
            "layout: older single-client (clientID c1, serverName \"Old PC\")\n"
            "CLIENT  NAME  SHARES\n"
            "c1      -     docs\n");

  // A second single client, or going back from the multi-source layout, is refused.
  const std::string before = Text();
  add = Add("c2", "Other", {"music"}, {"--legacy"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "qel-registry: the registry's single client is c1 (--force takes it over)\n");
  EXPECT_EQ(Text(), before);
  // Place replaces the whole file, so this starts from a multi-source registry with no clients.
  // The refusal comes from the layout alone, not from a share that is taken.
  Place("[PairedClientInfo]\nclientID=" + kMarker + "\nserverName=" + kMarker + "\n");
  add = Add("c2", "Other", {"music"}, {"--legacy"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "qel-registry: the registry is in the multi-source layout (--force takes it over)\n");
}

TEST_F(QelRegistry, AddToAnOlderLayoutLeavesTheLayoutToTheModule) {
  Place("[PairedClientInfo]\nclientID=c1\nserverName=Old PC\n");
  const RunResult add = Add("c2", "Bob", {"music"});
  ASSERT_EQ(add.status, 0) << add.err;
  // The add succeeds although c2 is not the single client of the registry. The note tells the
  // operator that the layout was not converted, and the check below shows both values of
  // PairedClientInfo untouched.
  EXPECT_NE(add.out.find("note: the registry stays in the older single-client layout"), std::string::npos);
  EXPECT_EQ(Read().at("PairedClientInfo"),
            (std::map<std::string, std::string>{{"clientID", "c1"}, {"serverName", "Old PC"}}));
}

TEST_F(QelRegistry, ShowTellsUnpairedSharesAndIdleClients) {
  // The share gone has no pairs at all and counts as unpaired, like free with its empty RunningID.
  // share_y is listed nowhere, as the prefix must be in capitals. An empty ServerName is shown as
  // "", a client without a section as -.
  Place(
      "[CLIENTID_idle]\nServerName=Idle\n"
      "[SHARE_free]\nRunningID=\n"
      "[SHARE_gone]\n"
      "[SHARE_x]\nRunningID=nameless\n"
      "[share_y]\nRunningID=nameless\n"
      "[CLIENTID_named]\nServerName=\n"
      "[SHARE_z]\nRunningID=named\n");
  const RunResult show = Tool({"show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out,
            "registry: " + Path() + "\n"
            "layout: multi-source (no PairedClientInfo section)\n"
            "CLIENT    NAME  SHARES\n"
            "named     \"\"    z\n"
            "nameless  -     x\n"
            "shares of no client: free, gone\n"
            "client sections without shares: idle\n");
}

TEST_F(QelRegistry, ShowWithoutRegistryOrWithABrokenOne) {
  RunResult show = Tool({"show"});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out, "no registry at " + Path() + " (nothing is paired)\n");

  // A line that is no pair makes the whole file unreadable to show: it prints no partial table and
  // exits with 1. That sets a broken registry apart from an absent one, which is a normal answer
  // with status 0.
  Place("[PairedClientInfo]\nno pair here\n");
  show = Tool({"show"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_NE(show.err.find("cannot read " + Path() + ": " + std::strerror(EBADMSG)), std::string::npos) << show.err;
}

// Texts that an operator's terminal must not act on, and separators that
// must not split a name, go through the registry unchanged and are shown
// escaped and quoted.
TEST_F(QelRegistry, HostileTextsRoundTripAndShowEscaped) {
  const std::string client = "c 1";
  // The bytes 0x1b and "[2J" form the terminal sequence that clears the screen, and 0x9b is the
  // one-byte form of the sequence's start. The comma and the quotes test the separators of the
  // printed list.
  const std::string name = "a, \"b\"\x01\x1b[2J\x9b";
  // The literal "\x07" "bell" is written in two parts because b and e are hex digits and would
  // otherwise be read as part of the escape.
  const RunResult add = Add(client, name, {"x,y", "\x07" "bell", "back\\slash"});
  ASSERT_EQ(add.status, 0) << add.err;
  const Sections s = Read();
  EXPECT_EQ(s.at("CLIENTID_" + client).at("ServerName"), name);
  EXPECT_EQ(s.at("SHARE_x,y").at("RunningID"), client);
  EXPECT_EQ(s.at("SHARE_\x07" "bell").at("RunningID"), client);
  const RunResult show = Tool({"show"});
  EXPECT_EQ(show.status, 0) << show.err;
  // The cast is needed because char may be signed, which would make bytes from 0x80 up negative.
  // Such bytes pass this test, so it is the exact row below that demands 0x9b in its escaped form.
  for (char c : show.out + add.out) {
    EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << int(c);
  }
  // The shares as "get" lists them: the share "x,y" is one, quoted.
  EXPECT_NE(show.out.find("\"c 1\"   \"a, \\\"b\\\"\\x01\\x1b[2J\\x9b\"  \"x,y\", \\x07bell, back\\\\slash\n"),
            std::string::npos)
      << show.out;
}

// The text is a std::string and not a char pointer because two cases contain NUL bytes, which
// would end a C string early.
struct CheckCase {
  const char* name;
  std::string text;
  int line;            // 0: well-formed
  const char* reason;  // or "N sections"
};

TEST_F(QelRegistry, CheckNamesTheFirstMalformedLine) {
  const CheckCase kCases[] = {
      {"empty file", "", 0, "0 sections"},
      {"comments, blanks, escapes", "# c\n; c\n\n[a\\x5d]\nk\\x3d=v\\x0a\n[b]", 0, "2 sections"},
      {"header without ]", "[a]\nk=v\n[b\nx=1\n", 3, "unclosed section header (it does not end with ])"},
      {"header with text after ]", "[a] x\n", 1, "unclosed section header (it does not end with ])"},
      {"section twice", "[a]\n[b]\n\n[a]\n", 4, "section [a] appears twice"},
      {"pair before any section", "# head\nk=v\n[a]\n", 2, "KEY=VALUE pair before the first section header"},
      {"key twice", "[a]\nk=1\n[b]\nk=1\nj=2\nk=3\n", 6, "key k appears twice in section [b]"},
      {"no pair", "[a]\nk=1\njunk\n", 3, "neither a section header, a KEY=VALUE pair nor a comment"},
      {"last line without newline", "[a]\nk=1\n[b", 3, "unclosed section header (it does not end with ])"},
      {"the first of several", "[a]\njunk\n[b\n[a]\n", 2, "neither a section header, a KEY=VALUE pair nor a comment"},
      {"NUL in a header", std::string("# \0 in a comment\n[a]\n[a\0b]\n", 27), 3,
       "a NUL byte in a section header or a KEY=VALUE pair"},
      {"NUL in a value", std::string("[a]\nk=v\0\n", 9), 2, "a NUL byte in a section header or a KEY=VALUE pair"},
  };
  for (const CheckCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Place(c.text);
    const RunResult check = Tool({"check"});
    if (c.line == 0) {
      EXPECT_EQ(check.status, 0) << check.err;
      EXPECT_EQ(check.out, std::string("ok: ") + c.reason + "\n");
    } else {
      EXPECT_EQ(check.status, 1);
      // A malformed file is a finding of check, so it goes to standard output as path:line:
      // reason, with status 1.
      EXPECT_EQ(check.out, Path() + ":" + std::to_string(c.line) + ": " + c.reason + "\n");
    }
  }
}

TEST_F(QelRegistry, CheckOfAFileThatCannotBeRead) {
  const std::string missing = vorn::test::MakeTempDir() + "/none.info";
  const RunResult check = Tool({"check", "--registry", missing});
  // For check a missing file is a failure, unlike for show, which takes it as an empty registry.
  // The message goes to standard error, since there is no line to report.
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "qel-registry: cannot read " + missing + ": " + std::strerror(ENOENT) + "\n");
}

// Each failing core-library call ends the command with the system's text
// and writes nothing: no new registry, no byte of one that exists.
TEST_F(QelRegistry, AddReportsFailuresOfTheCoreLibrary) {
  struct Case {
    const char* fail;
    const char* message;
    bool existing;  // a registry with another client is there before
  } kCases[] = {
      {"SemOpen", "cannot take the registry lock", false},
      {"FileAddSections", "cannot write the pairing to ", false},
      {"FileAddSections", "cannot write the pairing to ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.fail) + (c.existing ? " into a registry" : ""));
    // Each case starts without a registry, whatever the case before it left. The result is ignored
    // because the file may not be there.
    unlink(Path().c_str());
    std::string before;
    if (c.existing) {
      // This add runs without QUOR_FAIL and so succeeds. It gives the failing add below a file
      // whose bytes can be compared.
      ASSERT_EQ(Add("c0", "Bob", {"music"}).status, 0);
      before = vorn::test::ReadFile(Path());
    }
    // The variable QUOR_FAIL names the library call that is to fail in the program started here,
    // and EIO is the error whose text the message must carry.
    const RunResult add = Tool({"add", "--client", "c1", "--name", "n", "--share", "s"}, {{"QUOR_FAIL", c.fail}});
    EXPECT_EQ(add.status, 1);
    EXPECT_NE(add.err.find(c.message), std::string::npos) << add.err;
    EXPECT_NE(add.err.find(std::strerror(EIO)), std::string::npos) << add.err;
    EXPECT_EQ(vorn::test::FileExists(Path()), c.existing);
    if (c.existing) {
      EXPECT_EQ(vorn::test::ReadFile(Path()), before);
    }
  }
}

// The tool takes the registry lock before it reads or writes: while another
// program holds it, add waits on the semaphore and writes nothing.
TEST_F(QelRegistry, AddWaitsForTheRegistryLock) {
  int sem = QUORSemOpen(reg::kLockKey);
  ASSERT_GE(sem, 0);
  ASSERT_EQ(QUORSemLock(sem), 0);
  // With no flags semget only looks up the set that QUORSemOpen opened and creates nothing. The
  // plain id is needed for semctl, which can count the waiting processes.
  const int semid = semget(reg::kLockKey, 1, 0);
  ASSERT_GE(semid, 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it runs neither the rest of the test nor the exit
  // handlers inherited from the test program. Its exit status carries the status of the tool to
  // the parent.
  if (child == 0) _exit(Add("c1", "Alice", {"docs"}).status);

  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    // GETNCNT is the number of processes waiting for the semaphore's value to rise, so 1 means
    // that the tool has reached the lock. The loop looks up to 1000 times, 10 ms apart, which
    // gives it about ten seconds.
    waiting = semctl(semid, 0, GETNCNT) == 1;
    if (!waiting) usleep(10000);
  }
  // This is an EXPECT so that a failure still reaches the unlock and the waitpid below. An ASSERT
  // would return with the lock held and the child not collected.
  EXPECT_TRUE(waiting);
  int status = 0;
  // With WNOHANG a result of 0 means that the child is still running, so the add has neither
  // finished nor given up.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  EXPECT_FALSE(vorn::test::FileExists(Path()));

  // The lock must be released before the blocking waitpid, or the parent would wait for a child
  // that itself waits for the lock.
  QUORSemUnlock(sem);
  QUORSemClose(sem);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Read().at("SHARE_docs").at("RunningID"), "c1");
  // Released again: the lock is free for the next writer.
  EXPECT_EQ(semctl(semid, 0, GETVAL), 1);
}

TEST_F(QelRegistry, UsageErrorsExitWithTwo) {
  // In turn: no command, an unknown command, an unknown option, no client, no share, and a client
  // id that is given but empty. Status 2 keeps these apart from the failures of a valid command,
  // which end with 1.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"bogus"},
      {"show", "--bogus"},
      {"add", "--name", "n", "--share", "s"},
      {"add", "--client", "c", "--name", "n"},
      {"add", "--client", "", "--name", "n", "--share", "s"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = Tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(vorn::test::FileExists(Path()));
  for (const char* sub : {"show", "check", "add"}) {
    // For add, --help must work without the options that add otherwise requires.
    const RunResult help = Tool({sub, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--registry"), std::string::npos) << sub;
  }
}

}  // namespace

namespace {

// The registry lock's set as `lock` leaves it: owner, group, mode and value.
std::string LockSetState() {
  // With no flags the lookup never creates a set, so asking for the state leaves it unchanged, and
  // "none" means that there is no set or that it can't be opened.
  const int id = semget(VORN_QEL::registry::kLockKey, 1, 0);
  if (id < 0) return "none";
  semid_ds ds{};
  // On Linux the caller has to define this union for semctl. IPC_STAT takes the buf member and
  // fills ds, while GETVAL below needs no argument.
  union {
    int val;
    semid_ds* buf;
  } arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return "unreadable";
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o value %d", static_cast<unsigned>(ds.sem_perm.uid),
                static_cast<unsigned>(ds.sem_perm.gid), ds.sem_perm.mode & 0777, semctl(id, 0, GETVAL));
  return text;
}

// Makes the set as user 12345 with `mode`, free or (`never_freed`) as its
// maker left it.
void MakeLockSetAs12345(int mode, bool never_freed) {
  // The ids are changed in a child, because a process that gives up root this way can't take it
  // back and the test needs root again afterwards.
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group any more. Exit status 1 means that this step failed, 2 that the set could not be made
    // or freed.
    if (setresgid(12345, 12345, 12345) != 0 || setresuid(12345, 12345, 12345) != 0) _exit(1);
    // IPC_EXCL makes this fail when a set already exists, so the caller has to remove the old one
    // first.
    const int sem = semget(VORN_QEL::registry::kLockKey, 1, IPC_CREAT | IPC_EXCL | mode);
    // Adding 1 to semaphore 0 frees the lock. The flags leave out SEM_UNDO, which would take the 1
    // back when the child exits.
    struct sembuf free_it = {0, 1, 0};
    _exit(sem >= 0 && (never_freed || semop(sem, &free_it, 1) == 0) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
}

TEST_F(QelRegistry, LockMakesTheSetRootsWithTheModeOfTheRegistrysPrograms) {
  const std::string key = std::to_string(VORN_QEL::registry::kLockKey);
  const struct Row {
    const char* what;
    int made_by_other;  // the mode of a set user 12345 made first; 0: none
    bool never_freed;
    const char* said;
  } rows[] = {
      {"no set yet", 0, false, ", root's, mode 0666\n"},
      {"another user's, 0600", 0600, false, " was uid 12345, gid 12345, mode 0600; now root's, mode 0666, free\n"},
      {"another user's, 0666", 0666, false, " was uid 12345, gid 12345, mode 0666; now root's, mode 0666, free\n"},
      {"another user's, 0600, never freed", 0600, true,
       " was uid 12345, gid 12345, mode 0600, never freed; now root's, mode 0666, free\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // When there is no set, semget gives -1 and this call fails without effect, which is just the
    // state that the row needs.
    semctl(semget(VORN_QEL::registry::kLockKey, 1, 0), 0, IPC_RMID);
    if (r.made_by_other != 0) MakeLockSetAs12345(r.made_by_other, r.never_freed);
    RunResult lock = Tool({"lock"});
    EXPECT_EQ(lock.status, 0) << lock.err;
    EXPECT_NE(lock.out.find("registry lock: key " + key), std::string::npos) << lock.out;
    EXPECT_NE(lock.out.find(r.said), std::string::npos) << lock.out;
    // The state is the same for each row, also where the set was never freed: root's user and
    // group, mode 0666, and value 1, which means free.
    EXPECT_EQ(LockSetState(), "0:0 0666 value 1");
    // Once root's, it stays as it is.
    EXPECT_EQ(Tool({"lock"}).out, "registry lock: key " + key + ", root's, mode 0666\n");
  }
}

}  // namespace
