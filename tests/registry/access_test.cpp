// The registry operations of "delete", in process: their codes, their log
// lines, what they write and that the registry lock is free after each path.
// The operations are internal to the module, so this program links the
// registry layer itself.
#include "registry/access.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "delete_fixture.h"
#include "registry/quor_owners.h"
#include "test_support.h"

namespace {

// Drives the registry operations on a registry text that each case writes first, with chosen core
// calls made to fail by name through QUORTEST_SetFail. The two table tests take the same path for
// each row: write the registry, fill a hash, arm the failure, start the log capture, call the
// operation, compare the results, then disarm. The last test runs the lock-free operations in
// sequence on one registry, so its later checks build on earlier writes. All tests share this one
// const object.
const VORN_QEL::registry::RegistryAccess kOps;
// The site of the calling line, under the source name of "delete".
VORN_QEL::Site Here(int line = __builtin_LINE()) { return {"delete", line}; }

using vorn::test::DeleteLines;
using vorn::test::kConverted;
using vorn::test::kOlder;
using vorn::test::kOlderWithClient;
using vorn::test::LockValue;
using vorn::test::Registry;
using vorn::test::WriteRegistry;

// A hash buffer filled with `pairs`.
void Fill(VORN_QEL::HashBuffer& hash, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // A fatal assertion here returns from Fill alone; the calling test is marked failed but runs on.
  ASSERT_TRUE(hash.Alloc(1024));
  for (const auto& [key, value] : pairs) ASSERT_EQ(QUORSzHashSetValue(hash.address(), key.c_str(), value.c_str()), 0);
}

// sem_opens counts attempts, not successes: the row whose SemOpen fails still expects 1, while
// rows that stop before the lock expect 0.
struct AddRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> info;
  const char* fail;  // QUORTEST_SetFail list, armed after the buffer is filled
  int code;
  std::vector<std::string> logged;
  std::string after;
  long sem_opens;
};

TEST(DeleteOperations, AddClientSection) {
  const std::vector<std::pair<std::string, std::string>> full = {
      {"clientID", "c1"}, {"serverName", "Office PC"}, {"Version", "2"}};
  // The rows fix the order of the steps: building the section's values comes before the lock, the
  // write after it. A present but empty clientID is valid and yields "[CLIENTID_]"; only an absent
  // key gives 711. Both lock failures share 704, but only a failed SemLock is logged.
  const AddRow rows[] = {
      {"added", full, "", 0, {}, kOlderWithClient, 1},
      {"empty identifier", {{"clientID", ""}, {"serverName", "x"}}, "", 0, {},
       kOlder + "[CLIENTID_]\nServerName=x\n", 1},
      {"no buffer", full, "SzHashAlloc", 403, {}, kOlder, 0},
      {"no clientID", {{"serverName", "x"}}, "", 711, {"Failed to get clientID from hash."}, kOlder, 0},
      {"no serverName", {{"clientID", "c1"}}, "", 711, {"Failed to get serverName from hash."}, kOlder, 0},
      {"ServerName not stored", full, "SzHashSetValue", 712, {}, kOlder, 0},
      {"lock not opened", full, "SemOpen", 704, {}, kOlder, 1},
      {"lock not taken", full, "SemLock", 704, {"Failed to lock semaphore."}, kOlder, 1},
      {"add failed", full, "FileAddSection", 708, {"Failed to add section [CLIENTID_c1]."}, kOlder, 1},
  };
  for (const AddRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed for each row, since a successful row leaves its new section behind.
    WriteRegistry(kOlder);
    VORN_QEL::HashBuffer info;
    Fill(info, row.info);
    // Arming before Fill would break the "SzHashSetValue" row in its own setup instead of in the
    // operation.
    ASSERT_EQ(QUORTEST_SetFail(row.fail), 0);
    vorn::test::SyslogCapture log;
    EXPECT_EQ(kOps.AddClientSection(info.get(), Here()), row.code);
    for (const vorn::test::LogLine& line : log.Lines()) EXPECT_EQ(line.priority, LOG_ERR) << line;
    EXPECT_EQ(DeleteLines(log.Texts()), row.logged);
    EXPECT_EQ(Registry(), row.after);
    // The count must not run on across rows: the first two rows expect 1 each and the third 0.
    EXPECT_EQ(QUORTEST_CallCount("SemOpen"), row.sem_opens);
    // A lock value of 0 means taken, so this must hold on failure paths too.
    EXPECT_NE(LockValue(), 0) << "the lock is left taken";
    // Disarmed so that the next row's setup runs without injected failures.
    QUORTEST_SetFail("");
  }
}

// logged comes last with a default, so rows that expect no log line can leave it out.
struct SaveRow {
  const char* name;
  std::string before;
  const char* fail;
  int code;
  std::string after;
  std::vector<std::string> logged = {};
};

TEST(DeleteOperations, SavePairedClientInfoRewritesOrAdds) {
  // With no [PairedClientInfo] section there is nothing to rewrite, which sends the operation to
  // its fallback of adding one.
  const std::string without = "[SHARE_docs]\nRunningID=c1\n";
  // Unlike AddClientSection, a failed write gives 708 without a log line.
  const SaveRow rows[] = {
      {"rewritten, other keys kept", kOlderWithClient, "", 0, kConverted},
      {"added when missing", without, "", 0,
       without + "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\nVersion=2\n"},
      {"lock not opened", kOlderWithClient, "SemOpen", 704, kOlderWithClient},
      {"lock not taken", kOlderWithClient, "SemLock", 704, kOlderWithClient, {"Failed to lock semaphore."}},
      {"rewrite failed", kOlderWithClient, "IFileModifySection", 708, kOlderWithClient},
      {"fallback add failed", without, "FileAddSection", 708, without},
  };
  for (const SaveRow& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRegistry(row.before);
    VORN_QEL::HashBuffer info;
    Fill(info, {{"clientID", "QELMULTI-SRC-SUPPORT"}, {"serverName", "QELMULTI-SRC-SUPPORT"}, {"Version", "2"}});
    ASSERT_EQ(QUORTEST_SetFail(row.fail), 0);
    vorn::test::SyslogCapture log;
    EXPECT_EQ(kOps.SavePairedClientInfo(info.get(), Here()), row.code);
    EXPECT_EQ(DeleteLines(log.Texts()), row.logged);
    EXPECT_EQ(Registry(), row.after);
    EXPECT_NE(LockValue(), 0) << "the lock is left taken";
    QUORTEST_SetFail("");
  }
}

// The three plain operations answer the core library's result and log
// nothing of their own; they take no lock.
TEST(DeleteOperations, PlainOperationsPassTheCoreResult) {
  WriteRegistry("[A]\nk=v\nx=1\n[B]\n");
  vorn::test::SyslogCapture log;

  VORN_QEL::HashBuffer hash;
  ASSERT_TRUE(hash.Alloc(1024));
  // A registry without the section is no error: the result is not negative and the hash simply
  // holds no clientID.
  EXPECT_GE(kOps.ReadPairedClientInfo(hash.address(), Here()), 0);
  EXPECT_EQ(QUORSzHashGetValue(hash.get(), "clientID"), nullptr);

  VORN_QEL::ListBuffer list;
  ASSERT_TRUE(list.Alloc(1024));
  EXPECT_GE(kOps.EnumRegistrySections(list.address(), Here()), 0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_STREQ(list.Item(0), "A");
  EXPECT_STREQ(list.Item(1), "B");

  // The key is emptied, never removed; a missing key gets the empty text.
  EXPECT_GE(kOps.ResetSectionValue("A", "k", Here()), 0);
  EXPECT_GE(kOps.ResetSectionValue("B", "k", Here()), 0);
  EXPECT_EQ(Registry(), "[A]\nk=\nx=1\n[B]\nk=\n");
  // A missing section, unlike a missing key, is an error and is not created.
  EXPECT_LT(kOps.ResetSectionValue("C", "k", Here()), 0);

  // One failure for each operation, armed together. Section A and its key x exist, so the negative
  // result below comes from the injected failure, and x must keep its 1.
  ASSERT_EQ(QUORTEST_SetFail("FileGetSection,FileEnumSection,FileSetSectionValue"), 0);
  EXPECT_LT(kOps.ReadPairedClientInfo(hash.address(), Here()), 0);
  EXPECT_LT(kOps.EnumRegistrySections(list.address(), Here()), 0);
  EXPECT_LT(kOps.ResetSectionValue("A", "x", Here()), 0);
  EXPECT_EQ(Registry(), "[A]\nk=\nx=1\n[B]\nk=\n");
  EXPECT_EQ(QUORTEST_CallCount("SemOpen"), 0);
  // The capture was opened before the first operation, so this covers the successful and the
  // failing calls alike.
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
