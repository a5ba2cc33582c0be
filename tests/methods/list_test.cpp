// The method "list" in process: the order of its records, sorting and
// paging, the client that the service status names, and its failures with
// the service status released once, after the buffers and unraised.
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <syslog.h>

#include <climits>
#include <cstdlib>

#include "../frame/child.h"
#include "frame/handlers.h"
#include "readers_support.h"

namespace {

using vorn::test::Call;
using vorn::test::J;
using vorn::test::Text;

// Three named clients with one folder each: c1 "beta", c2 "Alpha", c3
// "Gamma" (a byte order of the names would put "Gamma" before "beta").
constexpr char kThree[] =
    "[CLIENTID_c1]\nServerName=beta\n[SHARE_s1]\nRunningID=c1\n"
    "[CLIENTID_c2]\nServerName=Alpha\n[SHARE_s2]\nRunningID=c2\n"
    "[CLIENTID_c3]\nServerName=Gamma\n[SHARE_s3]\nRunningID=c3\n";

// Cases for ListPairV1: the inherited helpers write the registry and status files and run the
// handler, while List and Ids reduce the answer to what a case compares. Cases about errors call
// Run directly, because List expects success.
class ListTest : public vorn::test::ReaderTest {
 protected:
  // Asks "list" and expects success; returns the answer.
  Json::Value List(const Json::Value& params) {
    // The expectation does not stop the test: after an error the code is printed and the caller
    // goes on with whatever data the response holds.
    const VORN::APIResponse response = Run(ListPairV1, params);
    EXPECT_TRUE(response.IsSuccess()) << "error " << response.ErrorCode();
    return response.Data();
  }
  // The "id" members of the answer's records, in order.
  static std::vector<std::string> Ids(const Json::Value& answer) {
    std::vector<std::string> ids;
    // A const lookup of a missing "clients" yields a null value, which iterates as empty, so an
    // answer with no records and one without the member both give no identifiers.
    for (const Json::Value& record : answer["clients"]) ids.push_back(record["id"].asString());
    return ids;
  }
};

TEST_F(ListTest, RecordsComeInUnsignedByteOrderOfIdentifiers) {
  std::string registry;
  // The double backslashes put the escapes as text into the registry file, while the expected
  // identifier below holds the two raw bytes. As signed chars those bytes would be negative and
  // sort first; as unsigned ones 0xC3 follows 'b' (0x62). "a10" precedes "a9" because '1' is less
  // than '9': digits are not compared as numbers.
  for (const char* id : {"b", "\\xC3\\xA9", "a10", "B", "a9"}) {
    registry += std::string("[CLIENTID_") + id + "]\nServerName=n\n[SHARE_" + id + "]\nRunningID=" + id + "\n";
  }
  Registry(registry);
  const Json::Value answer = List(J("{}"));
  EXPECT_EQ(Ids(answer), (std::vector<std::string>{"B", "a10", "a9", "b", "\xC3\xA9"}));
  // JsonCpp's == also compares the number types, so these two lines pin "total" as unsigned and
  // "offset" as signed.
  EXPECT_EQ(answer["total"], Json::Value(5u));
  EXPECT_EQ(answer["offset"], Json::Value(0));
  EXPECT_EQ(answer["clients"][0], J(R"({"id": "B", "name": "n"})"));
}

// Folded names order as alpha, beta, gamma, hence c2, c1, c3, and the exact text "desc" reverses
// that to c3, c1, c2. "DESC" and "descending" sort increasing. When "sort_by" is no text or names
// a member that the records lack, the identifier order stays, even with "desc".
TEST_F(ListTest, SortsByTheNamedMemberCaseFolded) {
  Registry(kThree);
  const struct {
    const char* params;
    std::vector<std::string> ids;
  } rows[] = {
      {R"({})", {"c1", "c2", "c3"}},
      {R"({"sort_by": "name"})", {"c2", "c1", "c3"}},
      {R"({"sort_by": "name", "sort_direction": "asc"})", {"c2", "c1", "c3"}},
      {R"({"sort_by": "name", "sort_direction": "desc"})", {"c3", "c1", "c2"}},
      {R"({"sort_by": "name", "sort_direction": "DESC"})", {"c2", "c1", "c3"}},
      {R"({"sort_by": "name", "sort_direction": "descending"})", {"c2", "c1", "c3"}},
      // A direction that is no text sorts increasing (and does not throw).
      {R"({"sort_by": "name", "sort_direction": ["desc"]})", {"c2", "c1", "c3"}},
      {R"({"sort_by": "id", "sort_direction": "desc"})", {"c3", "c2", "c1"}},
      {R"({"sort_by": 5, "sort_direction": "desc"})", {"c1", "c2", "c3"}},
      {R"({"sort_by": "missing", "sort_direction": "desc"})", {"c1", "c2", "c3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params);
    EXPECT_EQ(Ids(List(J(row.params))), row.ids);
  }
}

// "total" counts the records on the page, not those in the registry: offset 1 and limit 1 of three
// records give 1. A limit of -1 means no limit, an offset past the end gives an empty page, and an
// offset given as text counts as 0. A limit of 0 is a case of its own: it answers just the full
// count of 3, ignores offset 2 and leaves out "clients" and "offset".
TEST_F(ListTest, PagesWithOffsetAndLimit) {
  Registry(kThree);
  // With offset 1 and limit 2147483647 the end of the page, computed as an int sum, would
  // overflow; the answer must still be c2 and c3. The last row shows that sorting comes before
  // paging: by name the order is c2, c1, c3, so offset 1 gives c1.
  const struct {
    const char* params;
    const char* answer;  // with the records' identifiers only
  } rows[] = {
      {R"({"offset": 1, "limit": 1})", R"({"clients": ["c2"], "total": 1, "offset": 1})"},
      {R"({"offset": 2, "limit": 2})", R"({"clients": ["c3"], "total": 1, "offset": 2})"},
      {R"({"offset": 5})", R"({"clients": [], "total": 0, "offset": 5})"},
      {R"({"limit": -1})", R"({"clients": ["c1", "c2", "c3"], "total": 3, "offset": 0})"},
      {R"({"limit": 0, "offset": 2})", R"({"total": 3})"},
      {R"({"offset": "1"})", R"({"clients": ["c1", "c2", "c3"], "total": 3, "offset": 0})"},
      {R"({"offset": 1, "limit": 2147483647})", R"({"clients": ["c2", "c3"], "total": 2, "offset": 1})"},
      {R"({"sort_by": "name", "offset": 1, "limit": 1})", R"({"clients": ["c1"], "total": 1, "offset": 1})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params);
    Json::Value answer = List(J(row.params));
    // The guard leaves the answer to limit 0 as it is: assigning to answer["clients"] would add
    // the member and hide that the handler left it out.
    if (answer.isMember("clients")) {
      Json::Value ids(Json::arrayValue);
      for (const std::string& id : Ids(answer)) ids.append(id);
      answer["clients"] = ids;
    }
    // Compared as text because "total" is unsigned in the answer but signed once parsed from the
    // row, which == would report as different.
    EXPECT_EQ(Text(answer), Text(J(row.answer)));
  }
}

// Out-of-range paging answers 402, but only after the reader ran; a
// failing reader answers its own code instead.
TEST_F(ListTest, PagingErrorsAreTestedAfterTheReaderRan) {
  Registry(kThree);
  const struct {
    const char* params;
    // Fault for the core library, empty for none; "FileGetSection@3" fails the third section read.
    const char* fail;
    int code;
  } rows[] = {
      {R"({"offset": -1})", "", 402},
      {R"({"limit": -2})", "", 402},
      {R"({"offset": -1, "limit": 0})", "", 402},
      {R"({"offset": -1})", "FileEnumSection", 705},
      {R"({"limit": -2})", "FileGetSection@3", 709},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.params) + " " + row.fail);
    // Clears the recorded calls and the library's call counters, so the counts below belong to
    // this row alone.
    Fresh(row.fail);
    const VORN::APIResponse response = Run(ListPairV1, J(row.params));
    EXPECT_EQ(response.ErrorCode(), row.code);
    EXPECT_TRUE(response.Data().isNull());
    // The release is expected in the failing rows too, even where the enumeration fails before the
    // status is asked.
    EXPECT_EQ(vorn::test::CountOf(Call::kPutStatus), 1);
    if (row.code == 402) {
      EXPECT_EQ(vorn::test::CountOf(Call::kGetStatus), 1);
      // Three folder sections and three client sections make six reads, which shows that the whole
      // registry was read before the paging values were refused.
      EXPECT_EQ(QUORTEST_CallCount("FileGetSection"), 6);
    }
  }
}

// A status file exists here, so the counts of 0 come from the missing registry and not from a
// missing status. The paging rules still hold: limit 0 gives just the total, and offset -1 gives
// 402.
TEST_F(ListTest, WithoutRegistryFilePagesNoRecordsAndAsksNoStatus) {
  Status("s", "S");
  EXPECT_EQ(Text(List(J("{}"))), Text(J(R"({"clients": [], "total": 0, "offset": 0})")));
  EXPECT_EQ(Text(List(J(R"({"limit": 0})"))), Text(J(R"({"total": 0})")));
  EXPECT_EQ(Run(ListPairV1, J(R"({"offset": -1})")).ErrorCode(), 402);
  // The counts cover all three runs above, as nothing resets the record between them.
  EXPECT_EQ(vorn::test::CountOf(Call::kGetStatus), 0);
  EXPECT_EQ(vorn::test::CountOf(Call::kPutStatus), 0);
}

// The client in the status file is listed under ClientName unless its own section holds a
// ServerName, which wins. Either way a folder's RunningID must name the client. A client with a
// folder but no name from either source is left out, and one with two folders gives a single
// record.
TEST_F(ListTest, TheStatusClientIsListedByName) {
  const struct {
    const char* name;
    const char* registry;
    const char* status;  // the status file; null: none
    const char* clients;
  } rows[] = {
      {"status client without client section", "[SHARE_a]\nRunningID=s\n",
       "[Status]\nClientID=s\nClientName=From Status\n", R"([{"id": "s", "name": "From Status"}])"},
      {"its section holds ServerName", "[CLIENTID_s]\nServerName=From Section\n[SHARE_a]\nRunningID=s\n",
       "[Status]\nClientID=s\nClientName=From Status\n", R"([{"id": "s", "name": "From Section"}])"},
      {"its section lacks ServerName", "[CLIENTID_s]\nOther=1\n[SHARE_a]\nRunningID=s\n",
       "[Status]\nClientID=s\nClientName=From Status\n", R"([{"id": "s", "name": "From Status"}])"},
      {"status client without folder", "[SHARE_a]\nRunningID=x\n",
       "[Status]\nClientID=s\nClientName=From Status\n", R"([])"},
      // Null texts enter the empty identifier, which no folder can name.
      {"status with two null texts", "[CLIENTID_]\nOther=1\n[SHARE_a]\nRunningID=\n", "[Status]\n", R"([])"},
      {"no status file", "[SHARE_a]\nRunningID=\n", nullptr, R"([])"},
      {"client with folders but no name", "[SHARE_a]\nRunningID=x\n[CLIENTID_x]\nOther=1\n",
       "[Status]\nClientID=s\nClientName=S\n", R"([])"},
      {"one record for two folders",
       "[SHARE_b]\nRunningID=k\n[CLIENTID_k]\nServerName=K\n[SHARE_a]\nRunningID=k\n", nullptr,
       R"([{"id": "k", "name": "K"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Registry(row.registry);
    if (row.status != nullptr) {
      vorn::test::WriteFile(vorn::test::StatusPath(), row.status);
    } else {
      // The rows share one registry tree, so the status file of an earlier row has to go.
      std::remove(vorn::test::StatusPath().c_str());
    }
    EXPECT_EQ(List(J("{}"))["clients"], J(row.clients));
  }
}

TEST_F(ListTest, SyncSharesOnlyWhenAskedInAnArray) {
  // Folders are listed in the order of their sections in the registry, "b" before "a", not sorted.
  // A plain text instead of an array is ignored rather than refused, and the record then has no
  // "additional" member.
  Registry("[SHARE_b]\nRunningID=k\n[CLIENTID_k]\nServerName=K\n[SHARE_a]\nRunningID=k\n");
  EXPECT_EQ(List(J(R"({"additional": ["sync_shares"]})"))["clients"],
            J(R"([{"id": "k", "name": "K", "additional": {"sync_shares": ["b", "a"]}}])"));
  EXPECT_EQ(List(J(R"({"additional": "sync_shares"})"))["clients"], J(R"([{"id": "k", "name": "K"}])"));
}

// The page holds whole records whatever the sort compared, and a sort by
// "additional" compares the records' "additional" objects in JsonCpp's order
// (here: by their folder lists, ["x"] before ["y"] before ["z"]).
TEST_F(ListTest, PagesHoldWholeRecordsWhateverTheSortCompares) {
  // The folder names y, z, x give the order c3, c1, c2, which differs from the order by identifier
  // and from the order by name (c2, c1, c3), so the rows can tell which member was compared.
  Registry("[CLIENTID_c1]\nServerName=beta\n[SHARE_y]\nRunningID=c1\n"
           "[CLIENTID_c2]\nServerName=Alpha\n[SHARE_z]\nRunningID=c2\n"
           "[CLIENTID_c3]\nServerName=Gamma\n[SHARE_x]\nRunningID=c3\n");
  const struct {
    const char* params;
    const char* clients;
  } rows[] = {
      {R"({"sort_by": "name", "sort_direction": "desc", "offset": 1, "limit": 2, "additional": ["sync_shares"]})",
       R"([{"id": "c1", "name": "beta", "additional": {"sync_shares": ["y"]}},
           {"id": "c2", "name": "Alpha", "additional": {"sync_shares": ["z"]}}])"},
      {R"({"sort_by": "additional", "additional": ["sync_shares"]})",
       R"([{"id": "c3", "name": "Gamma", "additional": {"sync_shares": ["x"]}},
           {"id": "c1", "name": "beta", "additional": {"sync_shares": ["y"]}},
           {"id": "c2", "name": "Alpha", "additional": {"sync_shares": ["z"]}}])"},
      {R"({"sort_by": "additional", "sort_direction": "desc", "limit": 1, "additional": ["sync_shares"]})",
       R"([{"id": "c2", "name": "Alpha", "additional": {"sync_shares": ["z"]}}])"},
      {R"({"sort_by": "id", "limit": 1})", R"([{"id": "c1", "name": "beta"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params);
    EXPECT_EQ(List(J(row.params))["clients"], J(row.clients));
  }
}

// Each row fails one step of the handler (hash buffer, list buffer, enumeration, status query,
// section read) and expects that the later steps do not run, while the release of the status still
// does.
TEST_F(ListTest, FailuresReleaseBuffersThenTheStatusOnce) {
  // Sections are read in file order, so read 2 is [CLIENTID_c1] and read 3 is [SHARE_b]. The
  // failing read is counted as well, hence 2 and 3 in sections_read.
  const char registry[] = "[SHARE_a]\nRunningID=c1\n[CLIENTID_c1]\nServerName=One\n[SHARE_b]\nRunningID=s\n";
  const struct {
    const char* fail;
    bool status_fails;
    int code;
    const char* line;
    int status_calls;
    long sections_read;
    // The release also runs where no query was made or the query failed, so the record has to be
    // zeroed from the start to give it defined input.
    bool put_zeroed;  // the status was never filled
  } rows[] = {
      {"SzHashAlloc", false, 403, R"(list:\d+ Failed to malloc of hash\.)", 0, 0, true},
      {"SzListAlloc", false, 403, R"(list:\d+ Failed to malloc of list\.)", 0, 0, true},
      {"FileEnumSection", false, 705, R"(list:\d+ Fail to enumerate vornQEL\.info sections\.)", 0, 0, true},
      {"", true, 700, R"(list:\d+ get server status fail\.)", 1, 0, true},
      {"FileGetSection@2", false, 709, R"(list:\d+ Failed to get section\[CLIENTID_c1\] value\.)", 1, 2, false},
      {"FileGetSection@3", false, 709, R"(list:\d+ Failed to get section\[SHARE_b\] value\.)", 1, 3, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Registry(registry);
    Status("s", "S");
    Fresh(row.fail);
    // The service library takes its fault from the environment, apart from the core library's
    // fault text. It is removed right after the run so that it cannot reach the next row.
    if (row.status_fails) setenv("QEL_SVR_FAIL", "get_status", 1);
    const VORN::APIResponse response = Run(ListPairV1, J(R"({"additional": ["sync_shares"]})"));
    unsetenv("QEL_SVR_FAIL");
    EXPECT_EQ(response.ErrorCode(), row.code);
    EXPECT_TRUE(response.Data().isNull());
    ExpectErrorLine(row.line);
    EXPECT_EQ(vorn::test::CountOf(Call::kGetStatus), row.status_calls);
    EXPECT_EQ(QUORTEST_CallCount("FileGetSection"), row.sections_read);
    vorn::test::ExpectReleased(true);
    for (const vorn::test::Event& e : vorn::test::Events()) {
      if (e.call == Call::kPutStatus) {
        EXPECT_EQ(e.zeroed, row.put_zeroed);
      }
      if (e.call == Call::kGetStatus) {
        EXPECT_TRUE(e.zeroed) << "the status record is not zeroed";
      }
    }
  }
}

TEST_F(ListTest, SuccessReleasesBuffersThenTheStatusOnce) {
  Registry(kThree);
  Status("s", "S");
  EXPECT_EQ(Ids(List(J("{}"))).size(), 3u);
  EXPECT_EQ(vorn::test::CountOf(Call::kGetStatus), 1);
  vorn::test::ExpectReleased(true);
  // Nothing is logged in this run, unlike the run with changed ids below, where the raised
  // sections leave lines.
  EXPECT_TRUE(Lines().empty()) << testing::PrintToString(Lines());
}

// Run as the web host runs modules (effective nobody, saved root): the
// status is asked raised to root in a section of its own, between the
// enumeration and the section reads, and released unraised.
TEST_F(ListTest, StatusIsAskedRaisedAndReleasedUnraised) {
  // Mode 0600 keeps the file from the effective user nobody, so the three clients can be listed
  // only if the reads are raised.
  vorn::test::WriteFile(vorn::test::RegistryPath(), kThree, 0600);
  Status("c1", "S");
  // The child records its calls in its own memory, so it condenses them into these plain values
  // for the parent.
  struct Seen {
    int clients;
    int puts;
    uid_t get_euid;
    uid_t put_euid;
  };
  const Seen seen = vorn::test::InChild<Seen>([] {
    // A count of -1 stays when the ids cannot be taken, and -2 marks an error answer. The id 1 is
    // not root, so get_euid can pass only when a query was recorded.
    Seen s{-1, 0, 1, 1};
    if (!vorn::test::TakeIds({0, vorn::test::kNobody, 0, 0, vorn::test::kNogroup, 0})) return s;
    vorn::test::ResetEvents();
    VORN::APIRequest request;
    VORN::APIResponse response;
    ListPairV1(&request, &response);
    s.clients = response.IsSuccess() ? static_cast<int>(response.Data()["clients"].size()) : -2;
    for (const vorn::test::Event& e : vorn::test::Events()) {
      if (e.call == Call::kGetStatus) s.get_euid = e.euid;
      if (e.call == Call::kPutStatus) {
        s.put_euid = e.euid;
        ++s.puts;
      }
    }
    return s;
  });
  EXPECT_EQ(seen.clients, 3);
  EXPECT_EQ(seen.puts, 1);
  EXPECT_EQ(seen.get_euid, 0u);
  EXPECT_EQ(seen.put_euid, vorn::test::kNobody);
  int raised = 0;
  for (const vorn::test::LogLine& line : Lines()) {
    // Searching back from position 0 can match only at the start, so this is a prefix test. Three
    // such lines are expected per raised section, 3 * 8 = 24 in all; joining two sections or
    // raising for another step would change the sum.
    if (line.text.rfind("list:", 0) == 0) ++raised;
  }
  // The enumeration, the status call and six section reads.
  EXPECT_EQ(raised, 3 * (1 + 1 + 6));
}

}  // namespace
