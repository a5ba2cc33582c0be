// Privileged sections, IsFileExist and SplitString, with the real id calls:
// each section runs in a forked child that first takes the ids of its case.
#include "frame/common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "test_support.h"

namespace {

using vorn::test::CurrentIds;
using vorn::test::Ids;
using vorn::test::InChild;
using vorn::test::kNobody;
using vorn::test::kNogroup;
using vorn::test::kStranger;
using VORN_QEL::PrivilegedSection;
using vorn::test::LogLine;

constexpr char kSrc[] = "sect";
constexpr int kEnterLine = 10;
constexpr int kLeaveLine = 20;
// The facility is part of the priority that LogLine holds, so a line logged with the right level
// but another facility does not match.
constexpr int kRaised = LOG_AUTH | LOG_INFO;
constexpr int kFailed = LOG_AUTH | LOG_ERR;

// The caller leaves out the "set" prefix: Warning(10, "resgid") expects "sect:10 WARNING:
// setresgid(-1, 0, -1)". The id is fixed at 0, as these lines announce a change of an effective id
// to root.
LogLine Warning(int line, const char* call) {
  return {kRaised, std::string(kSrc) + ":" + std::to_string(line) + " WARNING: set" + call + "(-1, 0, -1)"};
}
// CallFailed(20, "resuid", 12345) expects "sect:20 ERROR: setresuid(-1, 12345, -1)" followed by
// the system's text for EPERM in brackets. A call that failed for another reason therefore does
// not match.
LogLine CallFailed(int line, const char* call, unsigned id) {
  return {kFailed, std::string(kSrc) + ":" + std::to_string(line) + " ERROR: set" + call + "(-1, " +
                       std::to_string(id) + ", -1) [" + std::strerror(EPERM) + "]"};
}
// Names the whole step that gave up. In the table it follows the CallFailed line of the same step
// and carries no errno text.
LogLine StepFailed(int line, const char* step) {
  return {kFailed, std::string(kSrc) + ":" + std::to_string(line) + " ERROR: " + step};
}

// Ids a case's child takes before the section; cap is a capability it
// gives up for good (-1: none).
struct Start {
  Ids ids;
  int cap = -1;
};

// What the child saw.
struct Outcome {
  bool started;
  Ids before;
  VORN_QEL::SavedIds saved;
  Ids after_enter;
  int enter_errno;
  bool inside_ok;
  Ids after_leave;
  int leave_errno;
};

struct SectionCase {
  const char* name;
  Start start;
  // What the operation inside the section does to the ids (none when null).
  bool (*inside)();
  // The saved ids LEAVE gets instead of ENTER's, to reach ids the process
  // cannot return to.
  std::optional<VORN_QEL::SavedIds> leave_with;
  std::vector<LogLine> lines;
  Ids after_enter;
  int enter_errno;
  Ids after_leave;
  int leave_errno;
};

// Plays one case in a child, which may give up ids and capabilities for good without harming the
// test process. The case can be captured by reference because the forked child has its own copy of
// the parent's memory.
Outcome RunSection(const SectionCase& c) {
  return InChild<Outcome>([&c] {
    Outcome o{};
    // A failure here does not stop the child; the caller has to look at `started` before it trusts
    // the other fields.
    o.started = vorn::test::TakeIds(c.start.ids, c.start.cap);
    o.before = CurrentIds();
    o.saved = ENTERCriticalSection(kSrc, kEnterLine);
    // Read before CurrentIds(), whose system calls could overwrite errno. The same order is kept
    // after leaving.
    o.enter_errno = errno;
    o.after_enter = CurrentIds();
    o.inside_ok = c.inside == nullptr || c.inside();
    errno = ENOENT;  // a failure of the operation: the section does not keep it
    LEAVECriticalSection(kSrc, kLeaveLine, c.leave_with ? *c.leave_with : o.saved);
    o.leave_errno = errno;
    o.after_leave = CurrentIds();
    return o;
  });
}

// The group goes first: once the effective user is nobody, the right to take a group that is none
// of the process's own is gone. The -1 arguments keep the real and saved ids, so a process with
// saved root can still return.
bool DropEffectiveIds() { return setresgid(-1, kNogroup, -1) == 0 && setresuid(-1, kNobody, -1) == 0; }
// Run inside a section that has raised the user to root, which gives the right to take nogroup.
// The saved group stays as it was.
bool DropEffectiveGroup() { return setresgid(-1, kNogroup, -1) == 0; }

// The fields are real, effective, saved user, then the same three for the group.
const Ids kRoot{0, 0, 0, 0, 0, 0};
// An unprivileged process may set its effective id to its saved one, so the saved 0 is what allows
// both raises from here.
const Ids kSavedRoot{kNobody, kNobody, 0, kNogroup, kNogroup, 0};
// kSavedRoot after entering: the two effective ids became 0, while the real and saved ones did not
// move.
const Ids kRaisedFromSavedRoot{kNobody, 0, 0, kNogroup, 0, 0};
// No id is 0, so neither raise is permitted.
const Ids kUnprivileged{kNobody, kNobody, kNobody, kNogroup, kNogroup, kNogroup};
const Ids kGroupRootUserSaved{kNobody, kNobody, 0, 0, 0, 0};
// The user could return to root through its saved id, but the group has no 0 to return to. This
// shows that a failed group raise stops the step before the user is tried.
const Ids kGroupsGoneUserSaved{kNobody, kNobody, 0, kNogroup, kNogroup, kNogroup};

std::vector<SectionCase> SectionCases() {
  return {
      {"already root: no call, no line", {kRoot}, nullptr, std::nullopt, {}, kRoot, 0, kRoot, 0},
      {"unprivileged ids, saved root: raise group then user, leave through root",
       {kSavedRoot},
       nullptr,
       std::nullopt,
       {Warning(kEnterLine, "resgid"), Warning(kEnterLine, "resuid"), Warning(kLeaveLine, "resuid")},
       kRaisedFromSavedRoot,
       0,
       kSavedRoot,
       0},
      {"group root, user saved root: only the user is raised",
       {kGroupRootUserSaved},
       nullptr,
       std::nullopt,
       {Warning(kEnterLine, "resuid"), Warning(kLeaveLine, "resuid")},
       {kNobody, 0, 0, 0, 0, 0},
       0,
       kGroupRootUserSaved,
       0},
      {"saved group root comes back with a WARNING line, a saved user other than root without",
       {kGroupRootUserSaved},
       DropEffectiveGroup,
       std::nullopt,
       {Warning(kEnterLine, "resuid"), Warning(kLeaveLine, "resuid"), Warning(kLeaveLine, "resgid")},
       {kNobody, 0, 0, 0, 0, 0},
       0,
       kGroupRootUserSaved,
       0},
      {"root whose operation dropped its effective ids gets both back",
       {kRoot},
       DropEffectiveIds,
       std::nullopt,
       {Warning(kLeaveLine, "resuid"), Warning(kLeaveLine, "resgid"), Warning(kLeaveLine, "resuid")},
       kRoot,
       0,
       kRoot,
       0},
      {"no right to switch: the group raise fails, the section goes on unraised",
       {kUnprivileged},
       nullptr,
       std::nullopt,
       {CallFailed(kEnterLine, "resgid", 0), StepFailed(kEnterLine, "ENTERCriticalSection")},
       kUnprivileged,
       EPERM,
       kUnprivileged,
       0},
      {"the group raise fails: the user is not raised although it could be",
       {kGroupsGoneUserSaved, CAP_SETGID},
       nullptr,
       std::nullopt,
       {CallFailed(kEnterLine, "resgid", 0), StepFailed(kEnterLine, "ENTERCriticalSection")},
       kGroupsGoneUserSaved,
       EPERM,
       kGroupsGoneUserSaved,
       0},
      {"leave cannot go through root: nothing further is tried",
       {kUnprivileged},
       nullptr,
       VORN_QEL::SavedIds{0, 0},
       {CallFailed(kEnterLine, "resgid", 0), StepFailed(kEnterLine, "ENTERCriticalSection"),
        CallFailed(kLeaveLine, "resuid", 0), StepFailed(kLeaveLine, "LEAVECriticalSection")},
       kUnprivileged,
       EPERM,
       kUnprivileged,
       EPERM},
      {"leave cannot put back the saved group: the user stays root",
       {kGroupsGoneUserSaved, CAP_SETGID},
       nullptr,
       VORN_QEL::SavedIds{kStranger, kStranger},
       {CallFailed(kEnterLine, "resgid", 0), StepFailed(kEnterLine, "ENTERCriticalSection"),
        Warning(kLeaveLine, "resuid"), CallFailed(kLeaveLine, "resgid", kStranger),
        StepFailed(kLeaveLine, "LEAVECriticalSection")},
       kGroupsGoneUserSaved,
       EPERM,
       {kNobody, 0, 0, kNogroup, kNogroup, kNogroup},
       EPERM},
      {"leave cannot put back the saved user: it stays root",
       {kGroupRootUserSaved, CAP_SETUID},
       nullptr,
       VORN_QEL::SavedIds{kStranger, 0},
       {Warning(kEnterLine, "resuid"), Warning(kLeaveLine, "resuid"),
        CallFailed(kLeaveLine, "resuid", kStranger), StepFailed(kLeaveLine, "LEAVECriticalSection")},
       {kNobody, 0, 0, 0, 0, 0},
       0,
       {kNobody, 0, 0, 0, 0, 0},
       EPERM},
  };
}

TEST(PrivilegedSection, LogsIdsAndErrnoOfEachStep) {
  for (const SectionCase& c : SectionCases()) {
    SCOPED_TRACE(c.name);
    // Set up before the child is forked and read after InChild has waited for its end, so the
    // child's logging is complete when the lines are compared.
    vorn::test::SyslogCapture log;
    const Outcome o = RunSection(c);
    // ASSERT returns from the whole test, so the cases after this one are not run either.
    ASSERT_TRUE(o.started) << "the child could not take the ids of the case";
    EXPECT_EQ(o.saved.euid, o.before.euid);
    EXPECT_EQ(o.saved.egid, o.before.egid);
    EXPECT_EQ(o.after_enter, c.after_enter);
    EXPECT_EQ(o.enter_errno, c.enter_errno);
    EXPECT_TRUE(o.inside_ok);
    EXPECT_EQ(o.after_leave, c.after_leave);
    EXPECT_EQ(o.leave_errno, c.leave_errno);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

// The scope object leaves on every path: at the line of its Leave(), or,
// when the scope ends without one (here by an exception), at the line that
// entered. A second Leave() and the destructor after Leave() do nothing.
TEST(PrivilegedSection, ScopeLeavesOnEveryPathAtItsOwnLines) {
  // Different numbers for each place let the log tell which call wrote a line.
  constexpr int kThrowEnter = 30;
  constexpr int kEnter = 40;
  constexpr int kLeave = 50;
  struct Seen {
    bool started;
    Ids inside;
    Ids after_throw;
    Ids after_leave;
    Ids after_scope;
  };
  vorn::test::SyslogCapture log;
  const Seen seen = InChild<Seen>([] {
    Seen s{};
    s.started = vorn::test::TakeIds(kSavedRoot);
    // The exception has to be caught inside the body. If it escaped, the child would leave InChild
    // without reaching _exit and go on as a second copy of the test program.
    try {
      PrivilegedSection section(kSrc, kThrowEnter);
      s.inside = CurrentIds();
      throw std::runtime_error("a failure inside the section");
    } catch (const std::runtime_error&) {
    }
    // Unwinding has already destroyed the section here, so these are the ids that its destructor
    // left.
    s.after_throw = CurrentIds();
    {
      PrivilegedSection section(kSrc, kEnter);
      section.Leave(kLeave);
      s.after_leave = CurrentIds();
      section.Leave(kLeave + 1);
    }
    s.after_scope = CurrentIds();
    return s;
  });
  ASSERT_TRUE(seen.started);
  EXPECT_EQ(seen.inside, kRaisedFromSavedRoot);
  EXPECT_EQ(seen.after_throw, kSavedRoot);
  EXPECT_EQ(seen.after_leave, kSavedRoot);
  EXPECT_EQ(seen.after_scope, kSavedRoot);
  // Three lines for each scope. Leaving logs setresuid to 0 although the effective user is 0
  // already, and the way back to nobody and nogroup logs nothing.
  EXPECT_EQ(log.Lines(), (std::vector<LogLine>{Warning(kThrowEnter, "resgid"), Warning(kThrowEnter, "resuid"),
                                               Warning(kThrowEnter, "resuid"), Warning(kEnter, "resgid"),
                                               Warning(kEnter, "resuid"), Warning(kLeave, "resuid")}));
}

// Two threads of one host whose sections overlap: B enters while A has
// raised the ids (and so saves root), A leaves first and puts back the
// caller's ids, then B leaves. B decides from the ids it finds when it
// leaves, not from those that its entering left: it finds the caller's ids,
// which differ from the root it saved, and puts root back.
TEST(PrivilegedSection, LeavingReadsTheIdsThatOtherSectionsLeft) {
  constexpr int kEnterA = 60, kEnterB = 61, kLeaveA = 62, kLeaveB = 63;
  struct Seen {
    bool started;
    Ids after_a;
    Ids after_b;
    int b_errno;
  };
  vorn::test::SyslogCapture log;
  // The threads are started inside the child because fork copies just the calling thread.
  const Seen seen = InChild<Seen>([] {
    Seen s{};
    s.started = vorn::test::TakeIds(kSavedRoot);
    // The three promises force the order A enters, B enters, A leaves, B leaves. They are declared
    // before the thread that refers to them and outlive it through the join.
    std::promise<void> a_entered, b_entered, a_left;
    std::thread b([&] {
      a_entered.get_future().wait();
      PrivilegedSection section(kSrc, kEnterB);
      b_entered.set_value();
      a_left.get_future().wait();
      section.Leave(kLeaveB);
      // errno belongs to the thread, so B has to read its own before it ends.
      s.b_errno = errno;
    });
    {
      PrivilegedSection section(kSrc, kEnterA);
      a_entered.set_value();
      b_entered.get_future().wait();
      section.Leave(kLeaveA);
      // Taken before B is released; afterwards B's leaving could already have raised the ids
      // again.
      s.after_a = CurrentIds();
      a_left.set_value();
    }
    // B's leaving must be over before the ids are read, and destroying a thread that was not
    // joined would terminate the child.
    b.join();
    s.after_b = CurrentIds();
    return s;
  });
  ASSERT_TRUE(seen.started);
  EXPECT_EQ(seen.after_a, kSavedRoot);
  EXPECT_EQ(seen.after_b, kRaisedFromSavedRoot);
  EXPECT_EQ(seen.b_errno, 0);
  EXPECT_EQ(log.Lines(), (std::vector<LogLine>{Warning(kEnterA, "resgid"), Warning(kEnterA, "resuid"),
                                               Warning(kLeaveA, "resuid"), Warning(kLeaveB, "resuid"),
                                               Warning(kLeaveB, "resgid"), Warning(kLeaveB, "resuid")}));
}

// ---------------------------------------------------------------- IsFileExist

class IsFileExistTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = vorn::test::MakeTempDir(); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string MakeFile(const char* name) const {
    vorn::test::WriteFile(Path(name), "[x]\n");
    return Path(name);
  }
  std::string MakeLink(const char* name, const std::string& target) const {
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
    // target need not exist, which is how the dangling link is made.
    EXPECT_EQ(symlink(target.c_str(), Path(name).c_str()), 0) << std::strerror(errno);
    return Path(name);
  }
  std::string dir_;
};

TEST_F(IsFileExistTest, RegularFilesOnlyFollowingLinks) {
  const std::string file = MakeFile("file");
  const std::string sub = Path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  struct Row {
    const char* name;
    std::string path;
    bool exists;
  } rows[] = {
      {"regular file", file, true},
      {"link to a regular file", MakeLink("to-file", file), true},
      {"link to a link to a regular file", MakeLink("to-link", Path("to-file")), true},
      {"missing", Path("none"), false},
      {"directory", sub, false},
      {"link to a directory", MakeLink("to-dir", sub), false},
      {"dangling link", MakeLink("dangling", Path("none")), false},
      {"path through a file", file + "/x", false},
      {"empty path", "", false},
  };
  vorn::test::SyslogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsFileExist(row.path.c_str()), row.exists);
  }
  // This holds when the test itself runs as root, as in the table's "already root" case.
  EXPECT_TRUE(log.Lines().empty()) << "a root process changes no ids";
}

TEST_F(IsFileExistTest, NullPathEntersNoSection) {
  // As an unprivileged user with saved root, a section would log.
  vorn::test::SyslogCapture log;
  struct Seen {
    bool exists;
    Ids after;
  };
  const Seen seen = InChild<Seen>([] {
    // If the ids cannot be taken, `exists` is reported as true so that the expectation below fails
    // instead of passing unnoticed.
    if (!vorn::test::TakeIds(kSavedRoot)) return Seen{true, {}};
    return Seen{IsFileExist(nullptr), CurrentIds()};
  });
  EXPECT_FALSE(seen.exists);
  EXPECT_EQ(seen.after, kSavedRoot);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(IsFileExistTest, SeesWithRootRightsAndPutsBackTheIds) {
  // A file that only root may reach.
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  const std::string file = MakeFile("registry");
  vorn::test::SyslogCapture log;
  struct Seen {
    bool direct;
    bool exists;
    int err;
    Ids after;
  };
  const Seen seen = InChild<Seen>([&file] {
    // Values chosen to fail: each of these four contradicts its expectation below.
    if (!vorn::test::TakeIds(kSavedRoot)) return Seen{true, false, -1, {}};
    struct stat st;
    // The failing stat also leaves errno set, so the 0 expected later shows that IsFileExist
    // cleared it.
    const bool direct = stat(file.c_str(), &st) == 0;
    const bool exists = IsFileExist(file.c_str());
    // Braced initializers are evaluated from left to right, so errno is read before CurrentIds()
    // makes its calls.
    return Seen{direct, exists, errno, CurrentIds()};
  });
  EXPECT_FALSE(seen.direct) << "the unprivileged child should not reach the file itself";
  EXPECT_TRUE(seen.exists);
  EXPECT_EQ(seen.err, 0);
  EXPECT_EQ(seen.after, kSavedRoot);

  const std::vector<LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  // The line numbers are those of the implementation and change with it, so they are captured and
  // compared with each other instead of being fixed. The second group tells setresgid from
  // setresuid.
  const std::regex shape(R"(common:(\d+) WARNING: setres([ug])id\(-1, 0, -1\))");
  const char* expected_ids[] = {"g", "u", "u"};
  std::string enter_line, leave_line;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].text);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i].text, m, shape));
    EXPECT_EQ(lines[i].priority, kRaised);
    EXPECT_EQ(m[2].str(), expected_ids[i]);
    (i < 2 ? enter_line : leave_line) = m[1].str();
  }
  // "common:" takes 7 of the 12 characters, which leaves room for a line number of up to five
  // digits: "common:123 W" must be the same in both.
  EXPECT_EQ(lines[0].text.substr(0, 12), lines[1].text.substr(0, 12)) << "both raises are one step";
  EXPECT_NE(enter_line, leave_line) << "the two steps log their own lines";
}

// ---------------------------------------------------------------- SplitString

TEST(SplitString, KeepsEveryPartIncludingEmptyOnes) {
  struct Row {
    std::string text;
    char delimiter;
    std::vector<std::string> parts;
  } rows[] = {
      {"", ',', {}},
      {"abc", ',', {"abc"}},
      {",", ',', {"", ""}},
      {"a,b", ',', {"a", "b"}},
      {"a,,b", ',', {"a", "", "b"}},
      {"a,b,", ',', {"a", "b", ""}},
      {",a", ',', {"", "a"}},
      {",,", ',', {"", "", ""}},
      {"a,b;c", ';', {"a,b", "c"}},
      {" a , b ", ',', {" a ", " b "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\" at '" + row.delimiter + "'");
    const Json::Value got = SplitString(row.text, row.delimiter);
    // Created as an array so that the row without parts expects [] and not null, which JsonCpp
    // treats as different values.
    Json::Value want(Json::arrayValue);
    for (const std::string& part : row.parts) want.append(part);
    EXPECT_TRUE(got.isArray());
    EXPECT_EQ(got, want) << got.toStyledString();
  }
}

}  // namespace
