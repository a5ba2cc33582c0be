// The atomic replace against power loss: its system calls go through a
// table that records them, and a model of the file system replays them to
// tell what a power loss after each of them would leave. What was not
// flushed may be lost: a file's bytes until its fsync, the directory's names
// until the directory's fsync. Each moment is judged twice: once with every
// unflushed change lost, once with the names' changes kept but the bytes
// lost (a file system that commits a rename before the data it names).
#include "replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorn::quor {
namespace {

using vorn::test::FileExists;
using vorn::test::MakeTempDir;
using vorn::test::ReadFile;
using vorn::test::WriteFile;

struct Call {
  enum Kind { kOpen, kWrite, kSync, kLink, kRename } kind;
  int fd = -1;       // kOpen: the new descriptor; kWrite, kSync: its argument; kLink: the linked descriptor
  std::string name;  // kOpen: the name created (empty for O_TMPFILE); kLink, kRename: the new name
  std::string from;  // kRename: the old name
  std::string bytes;  // kWrite: what was written
};

// The calls of the replace under test, and whether the file system refuses
// O_TMPFILE (as some do), so that the replace falls back to a named
// temporary file.
std::vector<Call>* g_calls = nullptr;
bool g_refuse_tmpfile = false;

int RecordOpen(int dirfd, const char* name, int flags, mode_t mode) {
  if (g_refuse_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = openat(dirfd, name, flags, mode);
  if (fd >= 0) g_calls->push_back({Call::kOpen, fd, (flags & O_TMPFILE) == O_TMPFILE ? "" : name, "", ""});
  return fd;
}

ssize_t RecordWrite(int fd, const void* data, size_t size) {
  const ssize_t n = write(fd, data, size);
  if (n > 0) g_calls->push_back({Call::kWrite, fd, "", "", std::string(static_cast<const char*>(data), n)});
  return n;
}

int RecordSync(int fd) {
  const int r = fsync(fd);
  if (r == 0) g_calls->push_back({Call::kSync, fd, "", "", ""});
  return r;
}

int RecordLink(int olddirfd, const char* oldname, int newdirfd, const char* newname, int flags) {
  const int r = linkat(olddirfd, oldname, newdirfd, newname, flags);
  int fd = -1;
  // The replace links its unnamed file by its descriptor's /proc name.
  if (r == 0 && std::sscanf(oldname, "/proc/self/fd/%d", &fd) == 1)
    g_calls->push_back({Call::kLink, fd, newname, "", ""});
  return r;
}

int RecordRename(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
  const int r = renameat(olddirfd, oldname, newdirfd, newname);
  if (r == 0) g_calls->push_back({Call::kRename, -1, newname, oldname, ""});
  return r;
}

const ReplaceCalls kRecorded = {RecordOpen, RecordWrite, RecordSync, RecordLink, RecordRename};

// The directory and its files as the recorded calls leave them: each
// file's bytes now and as last flushed, each name now and as last flushed.
class PowerLossModel {
 public:
  PowerLossModel(int dirfd, const std::string& name, const std::string& old_text) : dirfd_(dirfd) {
    files_.push_back({old_text, old_text});
    names_[name] = names_flushed_[name] = 0;
  }

  void Apply(const Call& call) {
    switch (call.kind) {
      case Call::kOpen:
        file_of_[call.fd] = files_.size();
        files_.push_back({});
        if (!call.name.empty()) names_[call.name] = file_of_[call.fd];
        break;
      case Call::kWrite:
        files_.at(file_of_.at(call.fd)).now += call.bytes;
        break;
      case Call::kSync:
        if (call.fd == dirfd_) {
          names_flushed_ = names_;
        } else {
          File& f = files_.at(file_of_.at(call.fd));
          f.flushed = f.now;
        }
        break;
      case Call::kLink:
        names_[call.name] = file_of_.at(call.fd);
        break;
      case Call::kRename:
        names_[call.name] = names_.at(call.from);
        names_.erase(call.from);
        break;
    }
  }

  // What `name` holds after a power loss now: "(missing)" when it names no
  // file. names_kept: the unflushed changes of names survive.
  std::string AfterPowerLoss(const std::string& name, bool names_kept) const {
    const std::map<std::string, size_t>& names = names_kept ? names_ : names_flushed_;
    auto it = names.find(name);
    return it == names.end() ? "(missing)" : files_.at(it->second).flushed;
  }

 private:
  struct File {
    std::string now, flushed;
  };
  const int dirfd_;
  std::vector<File> files_;
  std::map<int, size_t> file_of_;
  std::map<std::string, size_t> names_, names_flushed_;
};

TEST(ReplaceTest, PowerLossLeavesTheOldOrTheNewTextAndAfterSuccessTheNew) {
  const std::string old_text = "[a]\nk=1\n";
  const std::string long_line = "v=" + std::string(70000, 'x') + "\n";
  const TextPieces new_text = {"[a]\n", "k=2\n", long_line, "[b]\n"};
  std::string joined;
  for (std::string_view p : new_text) joined += p;

  struct Row {
    const char* what;
    bool refuse_tmpfile;
  };
  const Row rows[] = {{"unnamed temporary file (O_TMPFILE)", false}, {"named temporary file", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/reg.info", old_text);
    Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd.valid());
    struct stat old;
    ASSERT_EQ(stat((dir + "/reg.info").c_str(), &old), 0);

    std::vector<Call> calls;
    g_calls = &calls;
    g_refuse_tmpfile = row.refuse_tmpfile;
    ASSERT_EQ(Replace(dirfd.get(), "reg.info", ".reg.info.new", new_text, &old, [](int) {}, kRecorded), 0);
    g_calls = nullptr;
    ASSERT_EQ(ReadFile(dir + "/reg.info"), joined);
    EXPECT_FALSE(FileExists(dir + "/.reg.info.new"));

    PowerLossModel model(dirfd.get(), "reg.info", old_text);
    for (size_t i = 0; i <= calls.size(); ++i) {
      if (i > 0) model.Apply(calls[i - 1]);
      for (bool names_kept : {false, true}) {
        SCOPED_TRACE("power loss after " + std::to_string(i) + " of " + std::to_string(calls.size()) +
                     " calls, " + (names_kept ? "unflushed names kept" : "everything unflushed lost"));
        const std::string left = model.AfterPowerLoss("reg.info", names_kept);
        if (i == calls.size()) {
          EXPECT_TRUE(left == joined) << "a replace that succeeded is lost: the file holds " << left.size()
                                      << " bytes";
        } else {
          EXPECT_TRUE(left == old_text || left == joined)
              << "neither the old nor the new text: " << left.size() << " bytes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn::quor
