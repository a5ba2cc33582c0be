// The service status: read from the status file, released by put_status.
#include <qel/qel_svr.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.h"

namespace {

// Exercises the status calls against files written at the test's status path. Most cases go
// through GetStatus, which copies the returned C strings into a Status before put_status releases
// them, so the checks never touch released memory. An empty optional stands for a null pointer and
// so stays distinct from an empty string. The malformed-file case calls the library directly,
// because it checks errno and the record before put_status runs.
struct Status {
  int rc;
  std::optional<std::string> id, name;
};

// One get_status call on a zeroed record, then put_status, which must leave
// the record zeroed.
Status GetStatus() {
  QEL_SVR_STATUS s = {0, nullptr, nullptr};
  Status out;
  out.rc = qel_svr_get_status(&s);
  if (s.szClientID != nullptr) out.id = s.szClientID;
  if (s.szClientName != nullptr) out.name = s.szClientName;
  EXPECT_EQ(qel_svr_put_status(&s), 0);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.szClientID, nullptr);
  EXPECT_EQ(s.szClientName, nullptr);
  return out;
}

TEST(QelSvrStatus, ReadsTheStatusFile) {
  struct Row {
    const char* what;
    const char* file;  // null: no file
    std::optional<std::string> id, name;
  };
  // In the last row "ClientID=" must give an empty string, not null, and "Host \x3D 1" must read
  // back as "Host = 1".
  const Row rows[] = {
      {"no file", nullptr, std::nullopt, std::nullopt},
      {"no Status section", "[Other]\nClientID=x\n", std::nullopt, std::nullopt},
      {"no keys", "[Status]\nState=1\n", std::nullopt, std::nullopt},
      {"only the identifier", "[Status]\nClientID=c1\n", "c1", std::nullopt},
      {"both, escaped", "# s\n[Status]\nClientName=Host \\x3D 1\nClientID=\n", "", "Host = 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Without this, the previous row's file would still be there for a row with no file.
    unlink(vorn::test::StatusPath().c_str());
    if (r.file != nullptr) vorn::test::WriteFile(vorn::test::StatusPath(), r.file);
    Status s = GetStatus();
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.id, r.id);
    EXPECT_EQ(s.name, r.name);
  }
}

TEST(QelSvrStatus, UnreadableOrMalformedFileFailsAndLeavesTheRecord) {
  // In order: a key before any section, a key given twice, an unclosed section header.
  const char* malformed[] = {"ClientID=x\n[Status]\n", "[Status]\nClientID=a\nClientID=b\n", "[Status\n"};
  for (const char* text : malformed) {
    SCOPED_TRACE(text);
    vorn::test::WriteFile(vorn::test::StatusPath(), text);
    QEL_SVR_STATUS s = {0, nullptr, nullptr};
    EXPECT_LT(qel_svr_get_status(&s), 0);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(s.szClientID, nullptr);
    EXPECT_EQ(s.szClientName, nullptr);
    EXPECT_EQ(qel_svr_put_status(&s), 0);
  }
  // mkdir fails while the last malformed file still holds the name.
  unlink(vorn::test::StatusPath().c_str());
  ASSERT_EQ(mkdir(vorn::test::StatusPath().c_str(), 0755), 0);
  EXPECT_LT(GetStatus().rc, 0);
}

TEST(QelSvrStatus, FaultSwitchFailsTheStatusCall) {
  vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=c1\n");
  setenv("QEL_SVR_FAIL", "other,get_status", 1);
  EXPECT_LT(GetStatus().rc, 0);
  // A longer name that merely starts with get_status must not match.
  setenv("QEL_SVR_FAIL", "get_status_not", 1);
  EXPECT_EQ(GetStatus().id, "c1");
  unsetenv("QEL_SVR_FAIL");
}

TEST(QelSvrStatus, PutStatusAcceptsZerosAndRefusesNull) {
  QEL_SVR_STATUS zeros = {0, nullptr, nullptr};
  EXPECT_EQ(qel_svr_put_status(&zeros), 0);
  EXPECT_LT(qel_svr_put_status(nullptr), 0);
  EXPECT_LT(qel_svr_get_status(nullptr), 0);
}

}  // namespace
