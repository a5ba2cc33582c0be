// The core library through its C interface, as the module and the product's
// other programs use it: buffers, section files, the semaphore, formatted
// strings and fault injection.
#include <quor/quor.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hash_pairs.h"
#include "test_support.h"

namespace {

using vorn::test::Pairs;
constexpr uid_t kNobody = 65534;

// ------------------------------------------------------------- helpers

struct Hash {
  explicit Hash(const Pairs& pairs = {}) : h(QUORSzHashAlloc(1024)) {
    for (const auto& [k, v] : pairs) EXPECT_EQ(QUORSzHashSetValue(&h, k.c_str(), v.c_str()), 0);
  }
  ~Hash() { QUORSzHashFree(h); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  Pairs Get() const { return vorn::test::HashPairs(h); }
  QUOR_HASH* h;
};

struct List {
  List() : l(QUORSzListAlloc(1024)) {}
  ~List() { QUORSzListFree(l); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  // Read the way the module reads it: the count at byte 4, the pointers
  // from byte 32.
  std::vector<std::string> Items() const {
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(l);
    int32_t n;
    std::memcpy(&n, raw + 4, sizeof n);
    std::vector<std::string> items;
    for (int32_t i = 0; i < n; ++i) {
      const char* p;
      std::memcpy(&p, raw + 32 + 8 * static_cast<size_t>(i), sizeof p);
      items.push_back(p);
    }
    return items;
  }
  QUOR_LIST* l;
};

Pairs ReadSection(const std::string& path, const std::string& name, int* rc = nullptr) {
  Hash hash;
  int r = QUORFileGetSection(path.c_str(), name.c_str(), &hash.h);
  if (rc != nullptr) *rc = r;
  return hash.Get();
}

std::vector<std::string> Sections(const std::string& path) {
  List list;
  EXPECT_GE(QUORFileEnumSection(path.c_str(), &list.l), 0);
  return list.Items();
}

std::set<std::string> DirEntries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  if (d != nullptr) closedir(d);
  return names;
}

// Runs body in a child process; its exit status (128 + signal when killed).
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The registry file of the test's private tree.
class QuorFile : public testing::Test {
 protected:
  const std::string path_ = vorn::test::RegistryPath();
  const std::string dir_ = std::string(VORN_ROOT) + "/etc";
  void Write(const std::string& text) { vorn::test::WriteFile(path_, text); }
  std::string Text() const { return vorn::test::ReadFile(path_); }
  // The directory holds the file, the writers' lock file and nothing else.
  void ExpectNoTemporaryFile() const {
    for (const std::string& n : DirEntries(dir_))
      EXPECT_TRUE(n == "vornQEL.info" || n == ".vornQEL.info.lock") << n;
  }
};

// ------------------------------------------------------------- buffers

TEST(QuorHash, GrowsPastItsStartingSizeKeepingOrderAndValues) {
  Hash hash;
  ASSERT_NE(hash.h, nullptr);
  EXPECT_EQ(QUORSzHashSetValue(&hash.h, "first", "1"), 0);
  const char* first = QUORSzHashGetValue(hash.h, "first");
  for (int i = 0; i < 3000; ++i) {
    std::string k = "k" + std::to_string(i);
    ASSERT_EQ(QUORSzHashSetValue(&hash.h, k.c_str(), k.c_str()), 0);
  }
  EXPECT_EQ(QUORSzHashCount(hash.h), 3001);
  // A value handed out stays valid while other keys are added.
  EXPECT_STREQ(first, "1");
  EXPECT_STREQ(QUORSzHashGetValue(hash.h, "k2999"), "k2999");
  EXPECT_EQ(QUORSzHashSetValue(&hash.h, "first", "again"), 0);
  Pairs pairs = hash.Get();
  EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"first", "again"}));
  EXPECT_EQ(pairs.back().first, "k2999");
  EXPECT_EQ(QUORSzHashGetValue(hash.h, "missing"), nullptr);
  QUORHashRemoveAll(hash.h);
  EXPECT_EQ(QUORSzHashCount(hash.h), 0);
  EXPECT_EQ(QUORSzHashGetValue(hash.h, "first"), nullptr);
}

TEST(QuorHash, NullArgumentsFailWithoutEffect) {
  Hash hash;
  EXPECT_LT(QUORSzHashSetValue(&hash.h, "k", nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(QUORSzHashSetValue(nullptr, "k", "v"), 0);
  EXPECT_EQ(QUORSzHashGetValue(nullptr, "k"), nullptr);
  EXPECT_EQ(QUORSzHashCount(hash.h), 0);
  QUORHashRemoveAll(nullptr);
  QUORSzHashFree(nullptr);
  QUORSzListFree(nullptr);
  QUORStrPut(nullptr);
}

TEST(QuorList, LayoutAtByteOffsetsFourAndThirtyTwoAsItGrows) {
  List list;
  std::vector<std::string> expected;
  for (int i = 0; i < 2500; ++i) {
    expected.push_back("item " + std::to_string(i));
    ASSERT_EQ(QUORSzListPush(&list.l, expected.back().c_str()), 0);
  }
  EXPECT_EQ(list.Items(), expected);
  QUORSzListRemoveAll(list.l);
  EXPECT_TRUE(list.Items().empty());
}

TEST(QuorStr, FormatsIntoANewAllocation) {
  char* text = QUORStrGet("CLIENTID_%s-%d", "abc", 42);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "CLIENTID_abc-42");
  QUORStrPut(text);
}

// --------------------------------------------------------- section files

TEST_F(QuorFile, ReadsSectionsInFileOrderAndMissingSectionsAsEmpty) {
  Write("# c\n[b]\nk=1\n[a]\nx=\\x3D\ny=2\n[c]\n");
  EXPECT_EQ(Sections(path_), (std::vector<std::string>{"b", "a", "c"}));
  int rc = -1;
  EXPECT_EQ(ReadSection(path_, "a", &rc), (Pairs{{"x", "="}, {"y", "2"}}));
  EXPECT_EQ(rc, 2);
  EXPECT_TRUE(ReadSection(path_, "nope", &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ReadSection(path_, "c", &rc).empty());
  EXPECT_EQ(rc, 0);
}

// A read into a buffer that already holds pairs sets the section's keys and
// leaves the others where they are: a value handed out for such a key stays
// the same text at the same address.
TEST_F(QuorFile, ReadIntoAFilledBufferKeepsTheTextsOfOtherKeys) {
  Write("[a]\nk=new\nx=1\n");
  Hash hash(Pairs{{"kept", "a value longer than any short-string buffer"}, {"k", "old"}});
  const char* kept = QUORSzHashGetValue(hash.h, "kept");
  ASSERT_EQ(QUORFileGetSection(path_.c_str(), "a", &hash.h), 2);
  EXPECT_EQ(QUORSzHashGetValue(hash.h, "kept"), kept);
  EXPECT_STREQ(kept, "a value longer than any short-string buffer");
  EXPECT_EQ(hash.Get(), (Pairs{{"kept", "a value longer than any short-string buffer"},
                               {"k", "new"},
                               {"x", "1"}}));
}

// An emptied buffer keeps its storage for the next fill and a large one keeps
// an index: neither may let a key of an earlier fill show through, in a
// lookup, the pairs, or what a write makes of them. Each row fills the buffer,
// empties it, sets "kept", then sets `second` keys in the opposite order
// (from the file or one by one), crossing the point where the buffer starts
// to index its keys in some rows and dropping kept storage in others.
TEST_F(QuorFile, EmptiedBufferRefilledHoldsOnlyTheNewPairs) {
  const struct {
    int first, second;
    bool from_file;
  } rows[] = {{5, 2, true},    {2, 5, false},  {40, 3, true},   {3, 40, false},  {3, 40, true},
              {40, 30, false}, {40, 30, true}, {16, 15, true},  {15, 16, true},  {16, 17, false},
              {300, 4, false}, {4, 300, true}};
  auto key = [](int i) { return "k" + std::to_string(i); };
  auto value = [](int fill, int i) {
    return "value " + std::to_string(i) + " of fill " + std::to_string(fill) + ", longer than a short string";
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.first << " then " << r.second << (r.from_file ? " from the file" : ""));
    Hash hash;
    for (int i = 0; i < r.first; ++i)
      ASSERT_EQ(QUORSzHashSetValue(&hash.h, key(i).c_str(), value(1, i).c_str()), 0);
    QUORHashRemoveAll(hash.h);
    ASSERT_EQ(QUORSzHashSetValue(&hash.h, "kept", "the kept key's value, longer than a short string"), 0);
    const char* kept = QUORSzHashGetValue(hash.h, "kept");
    Pairs expected = {{"kept", kept}};
    std::string section = "[s]\n";
    for (int i = r.second - 1; i >= 0; --i) {
      expected.push_back({key(i), value(2, i)});
      section += key(i) + "=" + value(2, i) + "\n";
    }
    if (r.from_file) {
      Write(section);
      ASSERT_EQ(QUORFileGetSection(path_.c_str(), "s", &hash.h), r.second);
    } else {
      for (size_t i = 1; i < expected.size(); ++i)
        ASSERT_EQ(QUORSzHashSetValue(&hash.h, expected[i].first.c_str(), expected[i].second.c_str()), 0);
    }
    EXPECT_EQ(QUORSzHashGetValue(hash.h, "kept"), kept);
    EXPECT_EQ(hash.Get(), expected);
    EXPECT_EQ(QUORSzHashCount(hash.h), r.second + 1);
    const char* k = nullptr;
    EXPECT_LT(QUORSzHashGetPair(hash.h, r.second + 1, &k, nullptr), 0);
    for (int i = 0; i < std::max(r.first, r.second); ++i) {
      const char* v = QUORSzHashGetValue(hash.h, key(i).c_str());
      EXPECT_EQ(v == nullptr ? "(none)" : std::string(v), i < r.second ? value(2, i) : "(none)") << key(i);
    }
    // A key set again keeps its place.
    ASSERT_EQ(QUORSzHashSetValue(&hash.h, "kept", "again"), 0);
    expected.front().second = "again";
    EXPECT_EQ(hash.Get(), expected);
    // Writes take exactly the buffer's pairs.
    std::string old = "[s]\n";
    for (int i = 0; i < r.first; ++i) old += key(i) + "=" + value(1, i) + "\n";
    Write(old);
    ASSERT_EQ(QUORIFileModifySection(path_.c_str(), "s", nullptr, hash.h, 1, 0), 1);
    ASSERT_GT(QUORFileAddSection(path_.c_str(), "t", hash.h, 0), 0);
    EXPECT_EQ(ReadSection(path_, "t"), expected);
    Pairs in_file = ReadSection(path_, "s");
    std::sort(in_file.begin(), in_file.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(in_file, expected);
  }
}

// Reads share one parse of the file, but never across a change of its
// bytes: not even an in-place rewrite of the same size that keeps the inode
// and the timestamps; an enumeration sees it at once too.
TEST_F(QuorFile, ReadsSeeInPlaceChangesThatKeepInodeSizeAndTimes) {
  Write("[a]\nk=1\n");
  EXPECT_EQ(ReadSection(path_, "a"), (Pairs{{"k", "1"}}));
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  const struct {
    const char* text;
    int rc;  // of QUORFileGetSection for "a"
    Pairs pairs;
    int sections;  // what QUORFileEnumSection answers
  } rows[] = {{"[a]\nk=2\n", 1, {{"k", "2"}}, 1}, {"[b]\nk=2\n", 0, {}, 1}, {"[a]\nk\n2\n", -1, {}, -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, r.text, std::strlen(r.text), 0), static_cast<ssize_t>(std::strlen(r.text)));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    List list;
    EXPECT_EQ(QUORFileEnumSection(path_.c_str(), &list.l), r.sections);
    if (r.sections > 0) {
      EXPECT_EQ(list.Items(), std::vector<std::string>{std::string(1, r.text[1])}) << "an enumeration sees it at once";
    }
    int rc = 0;
    EXPECT_EQ(ReadSection(path_, "a", &rc), r.pairs);
    EXPECT_EQ(rc, r.rc);
  }
}

TEST_F(QuorFile, AnyByteTextsSurviveTheLibrarysWritesAndReads) {
  std::mt19937 rng(7);
  auto text = [&] {
    std::string t(1 + rng() % 20, ' ');
    for (char& c : t) c = static_cast<char>(1 + rng() % 255);
    return t;
  };
  std::vector<std::pair<std::string, Pairs>> model;
  for (int s = 0; s < 30; ++s) {
    std::string name = text() + std::to_string(s);  // distinct names
    Pairs pairs = {{text() + "0", text()}, {text() + "1", text()}};
    Hash hash(pairs);
    ASSERT_GT(QUORFileAddSection(path_.c_str(), name.c_str(), hash.h, 0), 0);
    std::string key = text() + "2", value = text();
    ASSERT_EQ(QUORFileSetSectionValue(path_.c_str(), name.c_str(), key.c_str(), value.c_str()), 0);
    pairs.push_back({key, value});
    model.push_back({name, pairs});
  }
  std::vector<std::string> names;
  for (const auto& [name, pairs] : model) {
    names.push_back(name);
    EXPECT_EQ(ReadSection(path_, name), pairs);
  }
  EXPECT_EQ(Sections(path_), names);
}

TEST_F(QuorFile, NameWithBracketAndNewlineCannotCreateASection) {
  Write("[a]\nk=v\n");
  Hash hash(Pairs{{"k\n[evil]\nx", "v\n[evil2]\n"}});
  ASSERT_GT(QUORFileAddSection(path_.c_str(), "x]\n[evil]\n", hash.h, 0), 0);
  ASSERT_EQ(QUORFileSetSectionValue(path_.c_str(), "a", "n]\n[e]\n", "]\n[f]"), 0);
  EXPECT_EQ(Sections(path_), (std::vector<std::string>{"a", "x]\n[evil]\n"}));
  EXPECT_EQ(ReadSection(path_, "x]\n[evil]\n"), (Pairs{{"k\n[evil]\nx", "v\n[evil2]\n"}}));
  EXPECT_EQ(ReadSection(path_, "a"), (Pairs{{"k", "v"}, {"n]\n[e]\n", "]\n[f]"}}));
}

// Every write changes only what it must, and keeps the file's mode and
// owner while replacing its inode.
TEST_F(QuorFile, WritesKeepEveryOtherByteAndModeAndOwner) {
  const std::string base = "# head\n\n[a]\nk=1\n; keep me\nodd=\\q\n\n[unknown]\nu=1\n[b]\nx=y\n";
  struct Row {
    const char* what;
    std::function<int(const char*)> write;
    int result;
    std::string expected;
  };
  const Row rows[] = {
      {"set a changed value", [](const char* p) { return QUORFileSetSectionValue(p, "a", "k", "2"); }, 0,
       "# head\n\n[a]\nk=2\n; keep me\nodd=\\q\n\n[unknown]\nu=1\n[b]\nx=y\n"},
      {"set a new key", [](const char* p) { return QUORFileSetSectionValue(p, "a", "n", "v"); }, 0,
       "# head\n\n[a]\nk=1\n; keep me\nodd=\\q\nn=v\n\n[unknown]\nu=1\n[b]\nx=y\n"},
      {"add a new section",
       [](const char* p) {
         Hash h({{"p", "1"}, {"q", "2"}});
         return QUORFileAddSection(p, "c", h.h, 0);
       },
       1, base + "[c]\np=1\nq=2\n"},
      {"add an existing section merges",
       [](const char* p) {
         Hash h({{"x", "z"}, {"w", "1"}});
         return QUORFileAddSection(p, "b", h.h, 0);
       },
       1, "# head\n\n[a]\nk=1\n; keep me\nodd=\\q\n\n[unknown]\nu=1\n[b]\nx=z\nw=1\n"},
      {"modify gives exactly the buffer's pairs",
       [](const char* p) {
         Hash h({{"new", "n"}, {"odd", "\\q"}});
         return QUORIFileModifySection(p, "a", nullptr, h.h, 1, 0);
       },
       1, "# head\n\n[a]\n; keep me\nodd=\\q\nnew=n\n\n[unknown]\nu=1\n[b]\nx=y\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Write(base);
    ASSERT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    struct stat before, after;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    EXPECT_EQ(r.write(path_.c_str()), r.result);
    EXPECT_EQ(Text(), r.expected);
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino);
    ExpectNoTemporaryFile();
  }
}

TEST_F(QuorFile, MissingSectionsAndMissingFiles) {
  Hash hash(Pairs{{"k", "v"}});
  // No file: reads fail, set fails and modify finds no section, and neither
  // creates anything; add creates the file.
  List list;
  EXPECT_LT(QUORFileEnumSection(path_.c_str(), &list.l), 0);
  EXPECT_EQ(errno, ENOENT);
  int rc = 0;
  ReadSection(path_, "s", &rc);
  EXPECT_LT(rc, 0);
  EXPECT_LT(QUORFileSetSectionValue(path_.c_str(), "s", "k", "v"), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(QUORIFileModifySection(path_.c_str(), "s", nullptr, hash.h, 1, 0), 0);
  EXPECT_TRUE(DirEntries(dir_).empty());
  EXPECT_GT(QUORFileAddSection(path_.c_str(), "s", hash.h, 0), 0);
  EXPECT_EQ(Text(), "[s]\nk=v\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A file without the section: set fails, modify answers 0, both write nothing.
  EXPECT_LT(QUORFileSetSectionValue(path_.c_str(), "other", "k", "v"), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(QUORIFileModifySection(path_.c_str(), "other", nullptr, hash.h, 1, 0), 0);
  EXPECT_EQ(Text(), "[s]\nk=v\n");
  ExpectNoTemporaryFile();
}

TEST_F(QuorFile, MalformedFilesAndInjectedFaultsFailEveryOperationAndChangeNothing) {
  const std::pair<const char*, std::function<int(const char*)>> ops[] = {
      {"FileEnumSection", [](const char* p) {
         List l;
         return QUORFileEnumSection(p, &l.l);
       }},
      {"FileGetSection",
       [](const char* p) {
         Hash h;
         return QUORFileGetSection(p, "a", &h.h);
       }},
      {"FileAddSection",
       [](const char* p) {
         Hash h(Pairs{{"n", "v"}});
         return QUORFileAddSection(p, "new", h.h, 0);
       }},
      {"IFileModifySection",
       [](const char* p) {
         Hash h(Pairs{{"n", "v"}});
         return QUORIFileModifySection(p, "a", nullptr, h.h, 1, 0);
       }},
      {"FileSetSectionValue", [](const char* p) { return QUORFileSetSectionValue(p, "a", "k", "2"); }},
  };
  const char* malformed[] = {"k=v\n[a]\nk=1\n", "[a]\nk=1\njunk\n", "[a]\nk=1\n[b\n", "[a]\nk=1\n[a]\n",
                             "[a]\nk=1\nk=2\n"};
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    for (const char* text : malformed) {
      SCOPED_TRACE(testing::PrintToString(std::string(text)));
      Write(text);
      EXPECT_LT(op(path_.c_str()), 0);
      EXPECT_EQ(errno, EBADMSG);
      EXPECT_EQ(Text(), text);
      ExpectNoTemporaryFile();
    }
    // The same operation on a good file, made to fail by the fault switch.
    const std::string good = "[a]\nk=1\n";
    Write(good);
    ASSERT_EQ(QUORTEST_SetFail(name), 0);
    EXPECT_LT(op(path_.c_str()), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(QUORTEST_CallCount(name), 1);
    ASSERT_EQ(QUORTEST_SetFail(nullptr), 0);
    EXPECT_EQ(Text(), good);
    EXPECT_GE(op(path_.c_str()), 0);
  }
}

// Writers are killed at random moments: the file is always one whole
// version, and a writer's leftover never outlives the next write.
TEST_F(QuorFile, WriterKilledAtAnyPointLeavesOldOrNewFile) {
  const std::string head = "# head\n[s]\nv=";
  const std::string tail = "\n[tail]\nk=v\n";
  const std::string pad(3000, 'p');
  Write(head + "start" + tail);
  std::mt19937 rng(42);
  int leftovers = 0, new_versions = 0;
  std::string previous = "start";
  for (int round = 0; round < 60; ++round) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      for (long i = 0;; ++i)
        QUORFileSetSectionValue(path_.c_str(), "s", "v", (std::to_string(round) + "-" + std::to_string(i) + pad).c_str());
    }
    usleep(rng() % 4000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string text = Text();
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << round;
    ASSERT_GE(text.size(), head.size() + tail.size());
    ASSERT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << round;
    std::string value = text.substr(head.size(), text.size() - head.size() - tail.size());
    ASSERT_TRUE(value == "start" || (value.size() > pad.size() &&
                                     value.compare(value.size() - pad.size(), pad.size(), pad) == 0))
        << value.substr(0, 40);
    new_versions += value != previous;
    previous = value;
    for (const std::string& n : DirEntries(dir_)) {
      if (n == ".vornQEL.info.new") ++leftovers;  // linked, not yet renamed
      else EXPECT_TRUE(n == "vornQEL.info" || n == ".vornQEL.info.lock") << n;
    }
  }
  ASSERT_EQ(QUORFileSetSectionValue(path_.c_str(), "s", "v", "end"), 0);
  EXPECT_EQ(Text(), head + "end" + tail);
  ExpectNoTemporaryFile();
  EXPECT_GT(new_versions, 0) << "no writer was killed after a rename";
  std::printf("%d of 60 kills left the linked temporary file\n", leftovers);
}

// QUOR_CRASH kills a writer right after the named passage of a step; a
// list that does not parse stops the writer loudly instead of letting a
// sweep run without its kills.
TEST_F(QuorFile, CrashPointsKillTheWriterAfterTheirStep) {
  struct Row {
    const char* crash;
    int status;
    const char* after;  // the file after the run
  } const rows[] = {
      {"rename@1", 128 + SIGKILL, "[s]\nv=1\n"},
      {"flush@2", 128 + SIGKILL, "[s]\nv=1\n"},
      {"dirflush@2", 128 + SIGKILL, "[s]\nv=2\n"},
      {"rename@3", 0, "[s]\nv=2\n"},
      {"rename", 128 + SIGABRT, "[s]\nv=0\n"},
      {"bogus@1", 128 + SIGABRT, "[s]\nv=0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.crash);
    Write("[s]\nv=0\n");
    EXPECT_EQ(InChild([&] {
                setenv("QUOR_CRASH", row.crash, 1);
                freopen("/dev/null", "w", stderr);
                for (const char* v : {"1", "2"})
                  if (QUORFileSetSectionValue(path_.c_str(), "s", "v", v) != 0) return 1;
                return 0;
              }),
              row.status);
    EXPECT_EQ(Text(), row.after);
  }
}

TEST_F(QuorFile, ConcurrentWritersLoseNothing) {
  Write("[shared]\n");
  constexpr int kWriters = 4, kKeys = 60;
  std::vector<pid_t> pids;
  std::fflush(nullptr);
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      int failures = 0;
      std::string own = "own" + std::to_string(w);
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
        failures += QUORFileSetSectionValue(path_.c_str(), "shared", key.c_str(), "v") != 0;
        Hash h(Pairs{{key, "x"}});
        failures += QUORFileAddSection(path_.c_str(), own.c_str(), h.h, 0) <= 0;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ReadSection(path_, "shared").size(), static_cast<size_t>(kWriters * kKeys));
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(ReadSection(path_, "own" + std::to_string(w)).size(), static_cast<size_t>(kKeys));
  ExpectNoTemporaryFile();
}

// ------------------------------------------------------------- semaphore

// The build's registry lock key (in the test's own IPC namespace).
constexpr key_t kKey = VORN_REGISTRY_LOCK_KEY;

int SemValue(int sem) { return semctl(sem, 0, GETVAL); }

// Waits (bounded) until `count` processes wait for the semaphore.
bool WaitForWaiters(int sem, int count) {
  for (int i = 0; i < 5000; ++i) {
    if (semctl(sem, 0, GETNCNT) == count) return true;
    usleep(1000);
  }
  return false;
}

TEST(QuorSem, FirstOpenCreatesAFreeLockThatLaterOpensShare) {
  int sem = QUORSemOpen(kKey);
  ASSERT_GE(sem, 0);
  EXPECT_EQ(SemValue(sem), 1);
  struct semid_ds ds;
  union {
    int val;
    struct semid_ds* buf;
  } arg;
  arg.buf = &ds;
  ASSERT_EQ(semctl(sem, 0, IPC_STAT, arg), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
  EXPECT_EQ(QUORSemOpen(kKey), sem);
  EXPECT_EQ(QUORSemLock(sem), 0);
  EXPECT_EQ(SemValue(sem), 0);
  EXPECT_EQ(QUORSemUnlock(sem), 0);
  EXPECT_EQ(SemValue(sem), 1);
  // An unlock of a free lock is refused: it would let two holders in.
  EXPECT_LT(QUORSemUnlock(sem), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(SemValue(sem), 1);
  EXPECT_EQ(QUORSemRetired(), 0) << "a free lock is not held: the process may lock again";
  EXPECT_EQ(QUORSemClose(sem), 0);
  EXPECT_LT(QUORSemLock(-1), 0);
  EXPECT_LT(QUORSemUnlock(-1), 0);
  EXPECT_LT(QUORSemClose(-1), 0);
}

TEST(QuorSem, OpenWaitsForTheCreatorToInitialise) {
  // A creator that has made the set but not yet freed it.
  int raw = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(raw, 0);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int sem = QUORSemOpen(kKey);
    char c = sem == raw && SemValue(sem) == 1 ? 'y' : 'n';
    _exit(write(done[1], &c, 1) == 1 ? 0 : 1);
  }
  struct pollfd p = {done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "the opener did not wait";
  struct sembuf init = {0, 1, 0};
  ASSERT_EQ(semop(raw, &init, 1), 0);
  char c = 0;
  EXPECT_EQ(read(done[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  waitpid(pid, nullptr, 0);
}

TEST(QuorSem, SecondLockerWaitsAndAKilledHolderFreesTheLock) {
  int sem = QUORSemOpen(kKey);
  ASSERT_GE(sem, 0);
  int held[2], got[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(got), 0);
  std::fflush(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    int s = QUORSemOpen(kKey);
    if (QUORSemLock(s) != 0) _exit(1);
    char c = 'h';
    if (write(held[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_EQ(SemValue(sem), 0);
  pid_t second = fork();
  if (second == 0) {
    int s = QUORSemOpen(kKey);
    if (QUORSemLock(s) != 0) _exit(1);
    char g = 'g';
    if (write(got[1], &g, 1) != 1) _exit(1);
    QUORSemUnlock(s);
    _exit(0);
  }
  ASSERT_TRUE(WaitForWaiters(sem, 1));
  struct pollfd p = {got[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the second locker did not wait";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(read(got[0], &c, 1), 1);
  int status;
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(SemValue(sem), 1);
}

// The set removed (ipcrm) before a lock or while one waits: the lock is
// taken on the set that the key names then, through the same handle, and
// waits while another process holds that set.
TEST(QuorSem, RemovedSetIsOpenedAgainAndWaitedOn) {
  const int sem = QUORSemOpen(kKey);
  ASSERT_GE(sem, 0);
  ASSERT_EQ(semctl(sem, 0, IPC_RMID), 0);
  ASSERT_EQ(QUORSemLock(sem), 0) << std::strerror(errno);
  const int second = semget(kKey, 1, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(second, sem);
  EXPECT_EQ(SemValue(second), 0);
  ASSERT_EQ(QUORSemUnlock(sem), 0);
  EXPECT_EQ(SemValue(second), 1);

  // A waiter is stopped while it waits; the set is removed and a new one
  // taken by this process before the waiter runs on.
  int got[2];
  ASSERT_EQ(pipe(got), 0);
  ASSERT_EQ(QUORSemLock(sem), 0);
  std::fflush(nullptr);
  pid_t waiter = fork();
  if (waiter == 0) {
    char c = QUORSemLock(sem) == 0 ? 'g' : 'f';
    _exit(write(got[1], &c, 1) == 1 ? 0 : 1);
  }
  ASSERT_TRUE(WaitForWaiters(second, 1));
  kill(waiter, SIGSTOP);
  ASSERT_EQ(semctl(second, 0, IPC_RMID), 0);
  const int third = QUORSemOpen(kKey);
  ASSERT_GE(third, 0);
  ASSERT_EQ(QUORSemLock(third), 0);
  kill(waiter, SIGCONT);
  EXPECT_TRUE(WaitForWaiters(third, 1)) << "the waiter did not wait on the new set";
  struct pollfd p = {got[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the waiter went on while the lock was held";
  ASSERT_EQ(QUORSemUnlock(third), 0);
  char c = 0;
  EXPECT_EQ(read(got[0], &c, 1), 1);
  EXPECT_EQ(c, 'g');
  int status;
  waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(SemValue(third), 1) << "the waiter's lock was not released at its exit";
}

// Any other error of the semaphore operation fails the lock at once.
TEST(QuorSem, OtherErrorsFailTheLock) {
  EXPECT_EQ(InChild([] {
              // A set that only root may change, locked by an unprivileged user.
              const int raw = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0600);
              struct sembuf init = {0, 1, 0};
              if (raw < 0 || semop(raw, &init, 1) != 0) return 10;
              const int sem = QUORSemOpen(kKey);
              if (sem != raw) return 11;
              if (setresuid(0, kNobody, 0) != 0) return 12;
              alarm(10);
              if (QUORSemLock(sem) == 0) return 13;
              return errno == EACCES ? 0 : 14;
            }),
            0);
  EXPECT_EQ(InChild([] {
              if (QUORTEST_SetFail("SemLock@1") != 0) return 10;
              const int sem = QUORSemOpen(kKey);
              if (QUORSemLock(sem) == 0 || errno != EIO) return 11;
              if (SemValue(sem) != 1) return 12;
              return QUORSemLock(sem) == 0 && QUORSemUnlock(sem) == 0 ? 0 : 13;
            }),
            0);
}

// An unlock that fails while the process holds the lock: the process says
// so, refuses every later lock (instead of waiting on itself) and is
// reported retired; its exit frees the lock. A child forked after it is not
// retired.
TEST(QuorSem, FailedUnlockRetiresTheProcess) {
  const int sem = QUORSemOpen(kKey);
  ASSERT_GE(sem, 0);
  vorn::test::SyslogCapture log;
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // without the refusal the second lock waits for ever
    if (QUORTEST_SetFail("SemUnlock@1") != 0) _exit(10);
    if (QUORSemLock(sem) != 0) _exit(11);
    if (QUORSemUnlock(sem) == 0 || errno != EIO) _exit(12);
    if (QUORSemRetired() != 1) _exit(13);
    if (QUORSemLock(sem) == 0 || errno != EDEADLK) _exit(14);
    if (InChild([&] { return QUORSemRetired() == 0 ? 0 : 1; }) != 0) _exit(15);
    char c = 'h';
    if (write(held[1], &c, 1) != 1) _exit(16);
    _exit(read(go[0], &c, 1) == 1 ? 0 : 17);
  }
  close(held[1]);
  close(go[0]);
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  EXPECT_EQ(SemValue(sem), 0) << "the failed unlock released the lock after all";
  ASSERT_EQ(write(go[1], &c, 1), 1);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(SemValue(sem), 1);
  EXPECT_EQ(QUORSemRetired(), 0);
  const std::vector<vorn::test::LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].text, "quor: registry lock not released (Input/output error): this process takes it no more");
  EXPECT_EQ(lines[1].text,
            "quor: registry lock refused: an unlock of this process failed, so it may hold the lock");
}

// A host run with --user has an unprivileged effective user while its real
// and saved ids are root; it opens and takes the lock as that user. Root
// programs share the lock whoever created it.
TEST(QuorSem, UsableByAHostRunWithUserAndByRoot) {
  auto as_host_user = [] {
    if (setresgid(0, kNobody, 0) != 0 || setresuid(0, kNobody, 0) != 0) return 10;
    int sem = QUORSemOpen(kKey);
    if (sem < 0) return 11;
    if (QUORSemLock(sem) != 0) return 12;
    return QUORSemUnlock(sem) == 0 ? 0 : 13;
  };
  auto as_root = [] {
    int sem = QUORSemOpen(kKey);
    if (sem < 0) return 21;
    if (QUORSemLock(sem) != 0) return 22;
    return QUORSemUnlock(sem) == 0 ? 0 : 23;
  };
  for (bool root_first : {true, false}) {
    SCOPED_TRACE(root_first ? "created by root" : "created by the host user");
    int sem = semget(kKey, 1, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
    EXPECT_EQ(InChild(root_first ? as_root : as_host_user), 0);
    EXPECT_EQ(InChild(root_first ? as_host_user : as_root), 0);
  }
}

// ------------------------------------------------ writes under the lock

// Two clients of two shares each, and a padding longer than one write of
// the crash hook (4096 bytes), so that a kill can land between two writes.
const std::string kPadding = "[PAD]\nfill=" + std::string(6000, 'x') + "\n";
const std::string kPaired =
    "[SHARE_a]\nRunningID=c1\nCompleteID=c1\n[SHARE_b]\nRunningID=c1\nCompleteID=c1\n[SHARE_c]\nRunningID=c2\n" +
    kPadding;
const std::string kReleased =
    "[SHARE_a]\nRunningID=\nCompleteID=\n[SHARE_b]\nRunningID=\nCompleteID=\n[SHARE_c]\nRunningID=c2\n" + kPadding;

// The start of a registry text, for a failure's message.
std::string Head(const std::string& text) { return text.substr(0, 100); }

// What "delete" of c1 writes: both keys of both of its shares. 0, or the
// number of the call that failed.
int ReleaseC1(const std::string& path) {
  int n = 0;
  for (const char* share : {"SHARE_a", "SHARE_b"})
    for (const char* key : {"RunningID", "CompleteID"}) {
      ++n;
      if (QUORFileSetSectionValue(path.c_str(), share, key, "") != 0) return n;
    }
  return 0;
}

// The registry of the test's tree with the lock of this build's key.
class QuorHold : public QuorFile {
 protected:
  void SetUp() override { Write(kPaired); }
  int LockValue() const { return SemValue(QUORSemOpen(kKey)); }
};

// A holder killed at each point of a release of one client: after each
// edit kept in memory, at each step of its one write at the unlock, and
// after the unlock. The file is then the old one or the new one, each
// client wholly paired or wholly released, and the killed holder's lock is
// free. One write carries the whole hold: there is no second rename.
TEST_F(QuorHold, KilledAnywhereInsideTheHoldLeavesTheOldOrTheNewFile) {
  struct Row {
    const char* crash;
    int status;
    const std::string& after;
  } const rows[] = {
      {"defer@1", 128 + SIGKILL, kPaired},    {"defer@3", 128 + SIGKILL, kPaired},
      {"defer@4", 128 + SIGKILL, kPaired},    {"create@1", 128 + SIGKILL, kPaired},
      {"write@1", 128 + SIGKILL, kPaired},    {"write@2", 128 + SIGKILL, kPaired},
      {"owner@1", 128 + SIGKILL, kPaired},    {"mode@1", 128 + SIGKILL, kPaired},
      {"flush@1", 128 + SIGKILL, kPaired},    {"link@1", 128 + SIGKILL, kPaired},
      {"rename@1", 128 + SIGKILL, kReleased}, {"dirflush@1", 128 + SIGKILL, kReleased},
      {"unlock@1", 128 + SIGKILL, kReleased}, {"rename@2", 0, kReleased},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.crash);
    Write(kPaired);
    EXPECT_EQ(InChild([&] {
                setenv("QUOR_CRASH", row.crash, 1);
                const int sem = QUORSemOpen(kKey);
                if (QUORSemLock(sem) != 0) return 1;
                if (ReleaseC1(path_) != 0) return 2;
                return QUORSemUnlock(sem) == 0 ? 0 : 3;
              }),
              row.status);
    EXPECT_TRUE(Text() == row.after) << Head(Text());
    EXPECT_EQ(LockValue(), 1);
  }
  ExpectNoTemporaryFile();
}

// Within the hold the holder reads its own edits (a "delete" reads the
// sections again after it released some); every other reader, another
// thread of the process, another process and a child forked meanwhile,
// reads the file as it was until the unlock. A failed edit (a missing
// section, an injected fault) keeps nothing.
// The section reads of a scan may answer from a parse whose event queue was
// read within the present tick; taking the registry lock ends that, so that
// a sequence under the lock sees every change the writers before it made.
TEST_F(QuorHold, TakingTheLockMakesTheNextSectionReadSeeEveryEarlierChange) {
  const int sem = QUORSemOpen(kKey);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Sections(path_).empty());  // watched from the third read
  std::string changed = kPaired;
  changed.replace(changed.find("RunningID=c1"), 12, "RunningID=c9");
  const Pairs before = {{"RunningID", "c1"}, {"CompleteID", "c1"}};
  const Pairs after = {{"RunningID", "c9"}, {"CompleteID", "c1"}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(Sections(path_).empty());  // the scan's start
    EXPECT_EQ(ReadSection(path_, "SHARE_a"), before);
    Write(changed);  // another program's change in place
    ASSERT_EQ(QUORSemLock(sem), 0);
    EXPECT_EQ(ReadSection(path_, "SHARE_a"), after);
    ASSERT_EQ(QUORSemUnlock(sem), 0);
    Write(kPaired);
    vorn::test::WaitCoarseTick();
  }
}

TEST_F(QuorHold, TheHolderReadsItsEditsAndOthersTheOldFileUntilTheUnlock) {
  const int sem = QUORSemOpen(kKey);
  ASSERT_EQ(QUORSemLock(sem), 0);
  ASSERT_EQ(QUORTEST_SetFail("FileSetSectionValue@2"), 0);
  EXPECT_EQ(QUORFileSetSectionValue(path_.c_str(), "SHARE_a", "RunningID", ""), 0);
  EXPECT_LT(QUORFileSetSectionValue(path_.c_str(), "SHARE_a", "CompleteID", ""), 0);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(QUORTEST_SetFail(""), 0);
  EXPECT_LT(QUORFileSetSectionValue(path_.c_str(), "SHARE_none", "RunningID", ""), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(QUORFileSetSectionValue(path_.c_str(), "SHARE_b", "RunningID", ""), 0);
  EXPECT_EQ(QUORFileSetSectionValue(path_.c_str(), "SHARE_b", "New", "1"), 0);
  const Pairs a_held = {{"RunningID", ""}, {"CompleteID", "c1"}};
  const Pairs b_held = {{"RunningID", ""}, {"CompleteID", "c1"}, {"New", "1"}};
  const Pairs a_before = {{"RunningID", "c1"}, {"CompleteID", "c1"}};
  EXPECT_EQ(ReadSection(path_, "SHARE_a"), a_held);
  EXPECT_EQ(ReadSection(path_, "SHARE_b"), b_held);
  EXPECT_EQ(Sections(path_), (std::vector<std::string>{"SHARE_a", "SHARE_b", "SHARE_c", "PAD"}));
  // Also by another name of the file.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(ReadSection("vornQEL.info", "SHARE_b"), b_held);
  ASSERT_EQ(chdir(cwd), 0);

  Pairs other_thread;
  std::thread([&] { other_thread = ReadSection(path_, "SHARE_a"); }).join();
  EXPECT_EQ(other_thread, a_before);
  EXPECT_EQ(InChild([&] { return ReadSection(path_, "SHARE_a") == a_before ? 0 : 1; }), 0);
  // A forked child holds nothing of its parent's: it reads the old file,
  // and its exit writes nothing.
  EXPECT_EQ(InChild([&] {
              if (ReadSection(path_, "SHARE_b").size() != 2) return 1;
              std::exit(0);
            }),
            0);
  EXPECT_TRUE(Text() == kPaired) << Head(Text());

  EXPECT_EQ(QUORSemUnlock(sem), 0);
  const std::string after =
      "[SHARE_a]\nRunningID=\nCompleteID=c1\n[SHARE_b]\nRunningID=\nCompleteID=c1\nNew=1\n[SHARE_c]\nRunningID=c2\n" +
      kPadding;
  EXPECT_TRUE(Text() == after) << Head(Text());
  std::thread([&] { other_thread = ReadSection(path_, "SHARE_a"); }).join();
  EXPECT_EQ(other_thread, a_held);
  // Outside a hold a write is made at once.
  EXPECT_EQ(QUORFileSetSectionValue(path_.c_str(), "SHARE_c", "RunningID", ""), 0);
  EXPECT_NE(Text().find("[SHARE_c]\nRunningID=\n"), std::string::npos);
}

// Each way a hold ends writes the kept edits, once: the unlock, also of a
// set removed meanwhile (the writers' lock kept the file) and one that fails
// (the process's exit then frees the lock); closing the
// handle; the end of the holding thread; the process's exit. A host run
// with --user makes its edits with raised ids and unlocks after it has put
// its own back: the write still has the rights that the edits were made
// with.
TEST_F(QuorHold, EachEndOfTheHoldWritesTheKeptEditsOnce) {
  struct Row {
    const char* name;
    std::function<int(const std::string& path)> run;  // 0 when the run went as it should
  };
  auto held = [](const std::function<int(int sem)>& end) {
    return [end](const std::string& path) {
      const int sem = QUORSemOpen(kKey);
      if (QUORSemLock(sem) != 0) return 10;
      if (ReleaseC1(path) != 0) return 11;
      if (vorn::test::ReadFile(path) != kPaired) return 12;
      return end(sem);
    };
  };
  const std::string path = path_;
  const Row rows[] = {
      {"unlock", held([&](int sem) { return QUORSemUnlock(sem) == 0 && vorn::test::ReadFile(path) == kReleased ? 0 : 1; })},
      {"unlock of a removed set", held([&](int sem) {
         if (semctl(semget(kKey, 1, 0), 0, IPC_RMID) != 0) return 1;
         if (QUORSemUnlock(sem) == 0 || (errno != EIDRM && errno != EINVAL)) return 2;
         return vorn::test::ReadFile(path) == kReleased && QUORSemRetired() == 0 ? 0 : 3;
       })},
      {"a failed unlock, which retires the process", held([&](int sem) {
         if (QUORTEST_SetFail("SemUnlock@1") != 0) return 1;
         if (QUORSemUnlock(sem) == 0 || errno != EIO || QUORSemRetired() != 1) return 2;
         return vorn::test::ReadFile(path) == kReleased ? 0 : 3;
       })},
      {"close", held([&](int sem) { return QUORSemClose(sem) == 0 && vorn::test::ReadFile(path) == kReleased ? 0 : 1; })},
      {"thread end", [&held](const std::string& p) {
         int result = -1;
         std::thread([&] { result = held([](int) { return 0; })(p); }).join();
         return result == 0 && vorn::test::ReadFile(p) == kReleased ? 0 : 1;
       }},
      {"exit", held([](int) -> int { std::exit(0); })},
      {"unlock as the web host", [](const std::string& p) {
         if (setresgid(0, kNobody, 0) != 0 || setresuid(0, kNobody, 0) != 0) return 20;
         const int sem = QUORSemOpen(kKey);
         if (QUORSemLock(sem) != 0) return 21;
         // A privileged section around each write, the unlock outside.
         if (setresgid(-1, 0, -1) != 0 || setresuid(-1, 0, -1) != 0) return 22;
         const int released = ReleaseC1(p);
         if (setresgid(-1, kNobody, -1) != 0 || setresuid(-1, kNobody, -1) != 0) return 23;
         if (released != 0) return 24;
         if (QUORSemUnlock(sem) != 0) return 25;
         return geteuid() == kNobody && getegid() == kNobody ? 0 : 26;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Write(kPaired);
    EXPECT_EQ(InChild([&] {
                setenv("QUOR_CRASH", "rename@2", 1);  // a second write would kill the run
                return row.run(path);
              }),
              0);
    EXPECT_TRUE(Text() == kReleased) << Head(Text());
    EXPECT_EQ(LockValue(), 1);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  ExpectNoTemporaryFile();
}

// A kept write that fails at the end of the hold leaves the file exactly as
// it was, is logged with the file, the reason and the number of edits
// dropped, and makes the unlock answer that failure; the lock is released
// all the same. The directory made read-only, and a holder that gave up
// root for good before its unlock.
TEST_F(QuorHold, AFailedWriteAtTheUnlockLeavesTheFileAndIsLogged) {
  struct Row {
    const char* name;
    std::function<bool()> before_lock;
    std::function<bool(const std::string& dir)> before_unlock;
    int err;
  };
  const Row rows[] = {
      {"read-only directory", [] { return true; },
       [](const std::string& dir) {
         return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       EROFS},
      {"root given up before the unlock", [] { return setresgid(0, kNobody, 0) == 0 && setresuid(0, 0, 0) == 0; },
       [](const std::string&) { return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0; },
       EACCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Write(kPaired);
    // The writers' lock file as a first write leaves it.
    ASSERT_EQ(QUORFileSetSectionValue(path_.c_str(), "PAD", "fill", std::string(6000, 'x').c_str()), 0);
    vorn::test::SyslogCapture log;
    EXPECT_EQ(InChild([&] {
                if (!row.before_lock()) return 10;
                const int sem = QUORSemOpen(kKey);
                if (QUORSemLock(sem) != 0) return 11;
                if (ReleaseC1(path_) != 0) return 12;
                if (!row.before_unlock(dir_)) return 13;
                if (QUORSemUnlock(sem) == 0) return 14;
                return errno == row.err ? 0 : 15;
              }),
              0);
    EXPECT_TRUE(Text() == kPaired) << Head(Text());
    EXPECT_EQ(LockValue(), 1);
    const std::vector<vorn::test::LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].text, "quor: " + path_ + " not written (" + std::strerror(row.err) +
                                 "): 4 edits made under the registry lock are dropped");
    ExpectNoTemporaryFile();
  }
}

// ------------------------------------------------------- fault injection

// Which of four QUORSzHashAlloc calls fail, as "ok"/"F" letters.
std::string HashAllocPattern() {
  std::string pattern;
  for (int i = 0; i < 4; ++i) {
    QUOR_HASH* h = QUORSzHashAlloc(1024);
    pattern += h == nullptr ? (errno == EIO ? "F" : "?") : ".";
    QUORSzHashFree(h);
  }
  return pattern;
}

struct FaultRow {
  const char* faults;
  const char* pattern;
};
const FaultRow kFaultRows[] = {
    {"", "...."},
    {"SzHashAlloc", "FFFF"},
    {"SzHashAlloc@2", ".F.."},
    {"SzHashAlloc@2+", ".FFF"},
    {"SzListAlloc,SzHashAlloc@3", "..F."},
    {"SzHashAlloc@1,SzHashAlloc@4", "F..F"},
};

// A reader holds its buffers from its first read to its last. When the
// process's last buffer goes after a scan made outside the registry lock,
// a parse of a large file is let go, so that no copy of it is held between
// readers: the next read reads the file again, and still answers its
// current bytes. A small file's parse is kept; so is a large one while a
// buffer is held, after a scan under the lock (a "delete" frees its scan's
// buffers after the unlock, and its next identifier scans again), and
// after a read of one section alone.
TEST_F(QuorFile, ALargeParseIsLetGoWhenTheLastBufferGoesOutsideTheLock) {
  std::string large = "[a]\nk=1\n";
  while (large.size() < (size_t{4} << 20)) large += "[s" + std::to_string(large.size()) + "]\nRunningID=c1\n";
  const struct {
    const char* what;
    bool large;
    bool buffer_held;
    bool locked;
    bool scan;  // else one section read alone
    long reads;  // of the file by the read after it
  } rows[] = {
      {"a small file", false, false, false, true, 0},
      {"a large file", true, false, false, true, 1},
      {"a large file, a buffer held on", true, true, false, true, 0},
      {"a large file, the scan under the lock", true, false, true, true, 0},
      {"a large file, a section read alone", true, false, false, false, 0},
  };
  const int sem = QUORSemOpen(kKey);
  ASSERT_GE(sem, 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Write(r.large ? large : "[a]\nk=1\n[b]\nk=2\n");
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(Sections(path_).empty());  // watched from the third read
    {
      Hash held;
      if (!r.buffer_held) QUORSzHashFree(std::exchange(held.h, nullptr));
      if (r.locked) {
        ASSERT_EQ(QUORSemLock(sem), 0);
      }
      {
        // A reader: its buffers from before its first read to after its last.
        List list;
        Hash hash;
        if (r.scan) {
          EXPECT_GT(QUORFileEnumSection(path_.c_str(), &list.l), 0);
        }
        EXPECT_EQ(QUORFileGetSection(path_.c_str(), "a", &hash.h), 1);
        if (r.locked) {
          ASSERT_EQ(QUORSemUnlock(sem), 0);
        }
      }
      const long before = QUORTEST_FileReads();
      EXPECT_EQ(ReadSection(path_, "a"), (Pairs{{"k", "1"}}));
      EXPECT_EQ(QUORTEST_FileReads() - before, r.reads);
    }
  }
  // Let go, then changed by another program in place (same size, times put
  // back): the read after sees the change.
  Write(large);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Sections(path_).empty());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  const int fd = open(path_.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, "[a]\nk=2\n", 8, 0), 8);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  EXPECT_EQ(ReadSection(path_, "a"), (Pairs{{"k", "2"}}));
}

TEST(QuorFault, InProcessForms) {
  for (const FaultRow& r : kFaultRows) {
    SCOPED_TRACE(r.faults);
    ASSERT_EQ(QUORTEST_SetFail(r.faults), 0);
    EXPECT_EQ(HashAllocPattern(), r.pattern);
    EXPECT_EQ(QUORTEST_CallCount("SzHashAlloc"), 4);
  }
  // A list that does not parse is refused and the old one stays.
  ASSERT_EQ(QUORTEST_SetFail("SzHashAlloc@2"), 0);
  for (const char* bad : {"Bogus", "QUORSzHashAlloc", "SzHashAlloc@", "SzHashAlloc@0", "SzHashAlloc@x",
                          "SzHashAlloc@2++", "SzHashAlloc,", ",", "SzHashAlloc@+"}) {
    SCOPED_TRACE(bad);
    EXPECT_LT(QUORTEST_SetFail(bad), 0);
  }
  EXPECT_EQ(HashAllocPattern(), ".F..");
  EXPECT_LT(QUORTEST_CallCount("Bogus"), 0);
}

TEST(QuorFault, EnvironmentFormsInAChildProcess) {
  for (const FaultRow& r : kFaultRows) {
    SCOPED_TRACE(r.faults);
    std::string pattern = r.pattern;
    EXPECT_EQ(InChild([&] {
                setenv("QUOR_FAIL", r.faults, 1);
                return HashAllocPattern() == pattern ? 0 : 1;
              }),
              0);
  }
}

TEST(QuorFault, MalformedEnvironmentFailsEveryCallLoudly) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  EXPECT_EQ(InChild([&] {
              dup2(err[1], 2);
              setenv("QUOR_FAIL", "SzHashAlloc@x", 1);
              QUOR_LIST* l = QUORSzListAlloc(1024);
              return HashAllocPattern() == "FFFF" && l == nullptr ? 0 : 1;
            }),
            0);
  close(err[1]);
  char buf[512] = {};
  ASSERT_GT(read(err[0], buf, sizeof buf - 1), 0);
  EXPECT_NE(std::strstr(buf, "QUOR_FAIL"), nullptr) << buf;
  EXPECT_EQ(std::strstr(std::strstr(buf, "\n") + 1, "QUOR_FAIL"), nullptr) << "reported more than once";
}

// The list of faultable operations that quor.h gives is the switch's: of
// the functions that the header exports, the switch counts exactly those
// that the list names.
TEST(QuorFault, TheHeadersListOfOperationsIsTheSwitchs) {
  const std::string header = vorn::test::ReadFile(QUOR_HEADER);
  const std::string intro = "without the prefix QUOR (";
  const size_t from = header.find(intro);
  ASSERT_NE(from, std::string::npos);
  const size_t to = header.find(';', from);
  std::string list = header.substr(from + intro.size(), to - from - intro.size());
  for (size_t at; (at = list.find("//")) != std::string::npos;) list.erase(at, 2);
  std::set<std::string> listed;
  std::regex word("[A-Za-z]+");
  for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it) listed.insert(it->str());
  std::set<std::string> exported;
  std::regex declared("QUOR_EXPORT [^(;]*\\bQUOR([A-Za-z]+)\\s*\\(");
  for (std::sregex_iterator it(header.begin(), header.end(), declared), end; it != end; ++it) exported.insert((*it)[1]);
  ASSERT_GT(exported.size(), 20u);
  std::set<std::string> counted;
  for (const std::string& name : exported) {
    if (QUORTEST_CallCount(name.c_str()) >= 0) counted.insert(name);
  }
  EXPECT_EQ(listed, counted);
}

}  // namespace
