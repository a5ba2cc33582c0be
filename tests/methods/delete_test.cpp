// DeletePairV1 in process: the answers of the layout test and every failure
// while releasing one identifier, made by the core library's fault switch,
// with the exact log lines, the registry text and the lock after the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vorn/webapi.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "delete_fixture.h"
#include "frame/handlers.h"
#include "test_support.h"

namespace {

using vorn::test::Blank;
using vorn::test::DeleteLines;
using vorn::test::kMulti;
using vorn::test::LockValue;
using vorn::test::Registry;
using vorn::test::Released;
using vorn::test::WriteRegistry;

Json::Value Ids(std::initializer_list<const char*> ids) {
  Json::Value array(Json::arrayValue);
  for (const char* id : ids) array.append(id);
  return array;
}

// One call of the handler; the response must have been answered once.
VORN::APIResponse Delete(const Json::Value& id, const Json::Value& id_type) {
  VORN::APIRequest request;
  if (!id.isNull()) request.SetParam("id", id);
  if (!id_type.isNull()) request.SetParam("id_type", id_type);
  VORN::APIResponse response;
  DeletePairV1(&request, &response);
  EXPECT_EQ(response.AnswerCount(), 1);
  EXPECT_TRUE(response.Data().isNull());
  return response;
}

TEST(DeleteHandler, MissingObjectsAndMissingRegistry) {
  VORN::APIResponse response;
  DeletePairV1(nullptr, &response);
  EXPECT_EQ(response.ErrorCode(), 101);
  DeletePairV1(nullptr, nullptr);  // nothing to answer on

  // No registry: success without reading any parameter, nothing created.
  VORN::APIResponse missing = Delete(Json::Value(), Json::Value());
  EXPECT_TRUE(missing.IsSuccess());
  EXPECT_FALSE(vorn::test::FileExists(vorn::test::RegistryPath()));
}

// The layout test's failures are the only ones answered.
TEST(DeleteHandler, LayoutTestFailuresAreAnswered) {
  struct Row {
    const char* fail;
    int code;
  } const rows[] = {{"SzHashAlloc@1", 403}, {"FileGetSection@1", 709}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fail);
    WriteRegistry(kMulti);
    ASSERT_EQ(QUORTEST_SetFail(row.fail), 0);
    vorn::test::SyslogCapture log;
    VORN::APIResponse response = Delete(Ids({"c1"}), "");
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.ErrorCode(), row.code);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(Registry(), kMulti);
    EXPECT_EQ(QUORTEST_CallCount("SemOpen"), 0);
  }
}

// A failure on one identifier stops the work on it alone: what was released
// before stays released, the lock is given back, the next identifier is
// handled and the answer is success. Faults count calls from the start of
// the call: the layout test makes SzHashAlloc 1 and FileGetSection 1.
TEST(DeleteHandler, PerIdentifierFailuresAreLoggedOnly) {
  const std::string c2_released = Released(kMulti, {"photos"});
  struct Row {
    const char* name;
    const char* fail;
    Json::Value id;
    const char* id_type;
    std::vector<std::string> logged;
    std::string after;
  } const rows[] = {
      {"lock not opened", "SemOpen@1", Ids({"c1", "c2"}), "", {"Failed to open semaphore."}, c2_released},
      // Nothing is written without the lock.
      {"lock not taken", "SemLock@1", Ids({"c1", "c2"}), "", {"Failed to lock semaphore."}, c2_released},
      {"lock not taken for a share", "SemLock@1", Ids({"docs", "photos"}), "sync_share",
       {"Failed to lock semaphore."}, c2_released},
      {"no hash buffer", "SzHashAlloc@2", Ids({"c1", "c2"}), "", {"Failed to malloc of hash."}, c2_released},
      {"no list buffer", "SzListAlloc@1", Ids({"c1", "c2"}), "", {"Failed to malloc of list."}, c2_released},
      {"sections not enumerated", "FileEnumSection@1", Ids({"c1", "c2"}), "",
       {"Fail to enumerate vornQEL.info sections."}, c2_released},
      {"first share section not read", "FileGetSection@2", Ids({"c1", "c2"}), "",
       {"Failed to get section[SHARE_docs] value."}, c2_released},
      // docs is released, then reading photos fails: music is not examined.
      {"later share section not read", "FileGetSection@3", Ids({"c1", "c2"}), "",
       {"Failed to get section[SHARE_photos] value."}, Released(kMulti, {"docs", "photos"})},
      {"RunningID not reset", "FileSetSectionValue@1", Ids({"c1", "c2"}), "",
       {"Failed to reset share paired info."}, c2_released},
      {"CompleteID not reset", "FileSetSectionValue@2", Ids({"c1", "c2"}), "",
       {"Failed to reset share paired info."},
       Blank(kMulti, {{"SHARE_docs", "RunningID"}, {"SHARE_photos", "RunningID"}, {"SHARE_photos", "CompleteID"}})},
      {"share not reset", "FileSetSectionValue@1", Ids({"docs", "photos"}), "sync_share",
       {"Failed to reset share paired info."}, c2_released},
      {"share without a section", "", Ids({"nosuch", "photos"}), "sync_share",
       {"Failed to reset share paired info."}, c2_released},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRegistry(kMulti);
    ASSERT_EQ(QUORTEST_SetFail(row.fail), 0);
    vorn::test::SyslogCapture log;
    VORN::APIResponse response = Delete(row.id, row.id_type);
    EXPECT_TRUE(response.IsSuccess());
    for (const vorn::test::LogLine& line : log.Lines()) EXPECT_EQ(line.priority, LOG_ERR) << line;
    EXPECT_EQ(DeleteLines(log.Texts()), row.logged);
    EXPECT_EQ(Registry(), row.after);
    EXPECT_EQ(QUORTEST_CallCount("SemOpen"), 2) << "one lock per identifier";
    EXPECT_EQ(LockValue(), 1) << "the lock is left taken";
  }
}

// Each client identifier enumerates the registry again and reads every share
// section, under a lock of its own; an empty identifier takes no lock.
TEST(DeleteHandler, EveryClientScansTheRegistryAgain) {
  WriteRegistry(kMulti);
  ASSERT_EQ(QUORTEST_SetFail(""), 0);
  VORN::APIResponse response = Delete(Ids({"c1", "", "c1", "c9"}), "");
  EXPECT_TRUE(response.IsSuccess());
  EXPECT_EQ(Registry(), Released(kMulti, {"docs", "music"}));
  EXPECT_EQ(QUORTEST_CallCount("SemOpen"), 3);
  EXPECT_EQ(QUORTEST_CallCount("FileEnumSection"), 3);
  // The layout test, then the four share sections for each identifier.
  EXPECT_EQ(QUORTEST_CallCount("FileGetSection"), 1 + 3 * 4);
  // Two keys for each of the two shares of c1, once.
  EXPECT_EQ(QUORTEST_CallCount("FileSetSectionValue"), 4);
}

// A release that ended between its two writes ("RunningID" emptied,
// "CompleteID" still the client) is finished by the next delete of that
// client; other shares with an empty "RunningID" stay as they are.
TEST(DeleteHandler, NextDeleteFinishesAnInterruptedRelease) {
  const std::string registry =
      "[PairedClientInfo]\n"
      "clientID=QELMULTI-SRC-SUPPORT\n"
      "[SHARE_one]\n"
      "RunningID=c1\n"
      "CompleteID=c1\n"
      "[SHARE_left]\n"        // an earlier interrupted release of c1
      "RunningID=\n"
      "CompleteID=c1\n"
      "[SHARE_norun]\n"       // never paired through RunningID
      "CompleteID=c1\n"
      "[SHARE_case]\n"
      "RunningID=\n"
      "CompleteID=C1\n"
      "[SHARE_other]\n"       // paired anew with c2
      "RunningID=c2\n"
      "CompleteID=c1\n";
  WriteRegistry(registry);
  const std::string finished = Released(registry, {"one", "left"});

  // Interrupted: "RunningID" of "one" is emptied, its "CompleteID" is not;
  // the release of c1 stops there.
  ASSERT_EQ(QUORTEST_SetFail("FileSetSectionValue@2"), 0);
  EXPECT_TRUE(Delete(Ids({"c1"}), "").IsSuccess());
  EXPECT_EQ(Registry(), Blank(registry, {{"SHARE_one", "RunningID"}}));

  // The same delete again: both leftovers of c1 are finished.
  ASSERT_EQ(QUORTEST_SetFail(""), 0);
  EXPECT_TRUE(Delete(Ids({"c1"}), "").IsSuccess());
  EXPECT_EQ(Registry(), finished);
  EXPECT_EQ(LockValue(), 1);

  // The client that "RunningID" names releases its share as ever.
  EXPECT_TRUE(Delete(Ids({"c2"}), "").IsSuccess());
  EXPECT_EQ(Registry(), Released(finished, {"other"}));
}

// A process that has read the registry before (a worker of the web host,
// say) and then deletes: another program's change made through a shared
// writable mapping of the file, which tells no watcher and, on a tmpfs,
// leaves the file's times as they were, is in the file after the delete.
TEST(DeleteHandler, AChangeThroughASharedMappingSurvivesTheNextDelete) {
  WriteRegistry(kMulti);
  EXPECT_TRUE(Delete(Ids({"c2"}), "").IsSuccess());
  const std::string after_first = Released(kMulti, {"photos"});
  ASSERT_EQ(Registry(), after_first);

  const int fd = open(vorn::test::RegistryPath().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::string from = "ServerName=Laptop", to = "ServerName=Tablet";
  const size_t at = std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)).find(from);
  ASSERT_NE(at, std::string_view::npos);
  std::memcpy(static_cast<char*>(map) + at, to.data(), to.size());
  munmap(map, static_cast<size_t>(st.st_size));
  close(fd);

  EXPECT_TRUE(Delete(Ids({"c1"}), "").IsSuccess());
  std::string expected = Released(after_first, {"docs", "music"});
  expected.replace(expected.find(from), from.size(), to);
  EXPECT_EQ(Registry(), expected);
}

}  // namespace
