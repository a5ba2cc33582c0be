// Shadowing a directory that other users cannot search: it becomes
// searchable in this mount namespace, everything below it stays where it
// was, and the directory on disk keeps its mode.
#include "isolation.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Whether the user nobody can read `path` (a child process takes its ids).
bool NobodyReads(const std::string& path) {
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) ADD_FAILURE() << "no user nobody";
  const uid_t uid = pw ? pw->pw_uid : 65534;
  const gid_t gid = pw ? pw->pw_gid : 65534;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    const int fd = open(path.c_str(), O_RDONLY);
    char c;
    _exit(fd >= 0 && read(fd, &c, 1) == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ShadowDirectory, OpensAPrivateDirectoryToOthersWithoutChangingIt) {
  const std::string dir = vorn::test::MakeTempDir();  // 0700, as mkdtemp makes it
  ASSERT_EQ(mkdir((dir + "/tree").c_str(), 0755), 0);
  vorn::test::WriteFile(dir + "/tree/file", "below");
  vorn::test::WriteFile(dir + "/top", "top");
  ASSERT_EQ(symlink("tree/file", (dir + "/link").c_str()), 0);
  const int on_disk = open(dir.c_str(), O_PATH);
  ASSERT_GE(on_disk, 0);
  ASSERT_FALSE(NobodyReads(dir + "/tree/file"));

  ShadowDirectory(dir);

  for (const char* path : {"/tree/file", "/top", "/link"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(NobodyReads(dir + path));
  }
  EXPECT_EQ(vorn::test::ReadFile(dir + "/link"), "below");
  // Writes below the directory reach the disk: the entry is the real one.
  vorn::test::WriteFile(dir + "/tree/new", "kept");
  EXPECT_EQ(vorn::test::ReadFile("/proc/self/fd/" + std::to_string(on_disk) + "/tree/new"), "kept");
  struct stat st;
  ASSERT_EQ(fstat(on_disk, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  close(on_disk);
}

}  // namespace
