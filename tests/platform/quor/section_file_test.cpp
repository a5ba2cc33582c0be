// The section-file text form and the line-keeping editor.
#include "file_io.h"
#include "rewrite.h"
#include "section_file.h"
#include "shared_parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vorn::quor {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Model = std::vector<std::pair<std::string, Pairs>>;

Model ModelOf(const SectionFile& file) {
  Model model;
  for (size_t i = 0; i < file.SectionCount(); ++i) {
    model.push_back({std::string(file.SectionName(i)), {}});
    for (const Pair& p : file.Pairs(i)) model.back().second.push_back({p.key, p.value});
  }
  return model;
}

SectionFile MustParse(const std::string& text) {
  SectionFile file;
  EXPECT_EQ(SectionFile::Parse(text, &file), 0) << text;
  return file;
}

// Writes `model` into a new file and reads it back.
Model RoundTrip(const Model& model, std::string* text = nullptr) {
  SectionFile file;
  for (const auto& [name, pairs] : model) {
    size_t at = file.Append(name);
    for (const auto& [k, v] : pairs) file.Set(at, k, v);
  }
  if (text != nullptr) *text = file.Text();
  return ModelOf(MustParse(file.Text()));
}

TEST(SectionFileText, EncodingsOfEachKindOfText) {
  struct Row {
    const char* text;
    const char* name;
    const char* key;
    const char* value;
  };
  const Row rows[] = {
      {"plain", "plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b", "a\\\\b"},
      {"a]b", "a\\x5Db", "a]b", "a]b"},
      {"a=b", "a=b", "a\\x3Db", "a=b"},
      {"[x", "[x", "\\x5Bx", "[x"},
      {"#x", "#x", "\\x23x", "#x"},
      {";x", ";x", "\\x3Bx", ";x"},
      {"x#;[", "x#;[", "x#;[", "x#;["},
      {"\n\r\t\x7f\x01", "\\x0A\\x0D\\x09\\x7F\\x01", "\\x0A\\x0D\\x09\\x7F\\x01", "\\x0A\\x0D\\x09\\x7F\\x01"},
      {"\xc3\xa9\xff", "\xc3\xa9\xff", "\xc3\xa9\xff", "\xc3\xa9\xff"},
      {"\\x41", "\\\\x41", "\\\\x41", "\\\\x41"},
      {"", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(EncodeName(r.text), r.name);
    EXPECT_EQ(EncodeKey(r.text), r.key);
    EXPECT_EQ(EncodeValue(r.text), r.value);
    EXPECT_EQ(Decode(r.name), r.text);
    EXPECT_EQ(Decode(r.key), r.text);
    EXPECT_EQ(Decode(r.value), r.text);
  }
}

TEST(SectionFileText, ReaderTakesUnknownBackslashesLiterally) {
  const std::pair<const char*, const char*> rows[] = {
      {"\\q", "\\q"},     {"a\\", "a\\"},     {"\\x4", "\\x4"},   {"\\xg1", "\\xg1"},
      {"\\x00", "\\x00"}, {"\\x4a", "J"},     {"\\x4A", "J"},     {"\\\\x4A", "\\x4A"},
      {"\\\\\\", "\\\\"}, {"\\x5d]", "]]"},
  };
  for (const auto& [text, decoded] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Decode(text), decoded);
  }
}

TEST(SectionFileText, AnyByteTextsSurviveWriteAndRead) {
  std::mt19937 rng(20261222);
  auto text = [&] {
    std::string t(rng() % 24, ' ');
    // Every byte but NUL, with the bytes that mean something weighted up.
    static const char kSpecial[] = "[]=#;\\x\n\r";
    for (char& c : t) c = rng() % 3 == 0 ? kSpecial[rng() % 9] : static_cast<char>(1 + rng() % 255);
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    Model model;
    std::set<std::string> names;
    for (int s = rng() % 5; s >= 0; --s) {
      std::string name = text();
      if (!names.insert(name).second) continue;
      Pairs pairs;
      std::set<std::string> keys;
      for (int k = rng() % 6; k > 0; --k) {
        std::string key = text();
        if (keys.insert(key).second) pairs.push_back({key, text()});
      }
      model.push_back({name, pairs});
    }
    std::string written;
    ASSERT_EQ(RoundTrip(model, &written), model) << written;
  }
}

TEST(SectionFileText, NoTextCanMakeAnotherSectionOrPair) {
  const char* hostile[] = {"a]\n[b]",   "x\n[y]\nk=v", "]",     "\\]\n[",  "k=v",
                           "[s]",       "#c",          ";c",    "\\",      "a\\x5D\n[b]\n",
                           "\n\n",      "=",           "\\x0A", "[]\n[]\n"};
  for (const char* t : hostile) {
    SCOPED_TRACE(testing::PrintToString(std::string(t)));
    Model model = {{t, {{t, t}}}, {"after", {{"k", "v"}}}};
    std::string written;
    EXPECT_EQ(RoundTrip(model, &written), model) << written;
  }
}

// A comment after the text, longer than the parse's scan looks at in one
// step, so that the lines before it are scanned both ways.
const std::string kLongTail = "\n# a comment that is longer than thirty-two bytes\n";

TEST(SectionFileParse, MalformedTextsAreRejected) {
  const std::string rows[] = {
      "k=v\n[a]\n",         // pair before the first section
      "[a]\nnot a pair\n",  // neither section, pair, comment nor blank
      "[a\nk=v\n",          // unclosed header
      "[\n",                // unclosed, empty
      "[a]\r\n",            // nothing is trimmed: the header does not end with ]
      "[a]\n[b]\n[a]\n",    // section twice
      "[a]\nk=1\nk=2\n",    // key twice
      "[a]\nk\\x3D=1\nk\\x3d=2\n",  // the same key, decoded
      "[a]\n k",            // no '=' (leading space is not trimmed)
      "[a]\nno equals sign on this long line\nk=v\n",
      "[a]\nlong key with \\ before=1\nlong key with \\x5C before=2\n",
      // A NUL in a header or a pair: cut at it, "SHARE_a\0x" would read as
      // "SHARE_a", a second section of that name.
      "[SHARE_a]\n[SHARE_a\0x]\n"s,
      "[a]\nk\0=v\n"s,
      "[a]\nk=v\0\n"s,
      "[a]\nk=1\n\0=2\n"s,
      "# a NUL in a comment is kept\0\n[a]\nk=v\0w\n"s,
  };
  // Each also with more than a read chunk of the scan after it.
  for (const std::string& tail : {std::string(), kLongTail}) {
    for (const std::string& text : rows) {
      SCOPED_TRACE(testing::PrintToString(text + tail));
      SectionFile file = MustParse("[keep]\nk=v\n");
      EXPECT_EQ(SectionFile::Parse(text + tail, &file), EBADMSG);
      EXPECT_EQ(ModelOf(file), (Model{{"keep", {{"k", "v"}}}}));
    }
  }
}

TEST(SectionFileParse, AcceptedTextsAndWhatTheyHold) {
  struct Row {
    std::string text;
    Model model;
  };
  const Row rows[] = {
      {"", {}},
      {"# \0\n[a]\n;\0\nk=v\n"s, {{"a", {{"k", "v"}}}}},
      {"# c\n;c\n\n", {}},
      {"[]\n=\n", {{"", {{"", ""}}}}},
      {"[a]\nk=v=w\n", {{"a", {{"k", "v=w"}}}}},
      {"[a]\n k = v \r\n", {{"a", {{" k ", " v \r"}}}}},
      {"[a]\n#k=v\n;k=v\n\nk=v", {{"a", {{"k", "v"}}}}},
      {"[a]b]\n", {{"a]b", {}}}},
      {"[a]\n[b]\nk=\n", {{"a", {}}, {"b", {{"k", ""}}}}},
      {"[a long section name]\na long key \\x3D with = in it\n",
       {{"a long section name", {{"a long key = with ", " in it"}}}}},
  };
  for (const std::string& tail : {std::string(), kLongTail}) {
    for (const Row& r : rows) {
      const std::string text = r.text + tail;
      SCOPED_TRACE(testing::PrintToString(text));
      SectionFile file = MustParse(text);
      EXPECT_EQ(ModelOf(file), r.model);
      EXPECT_EQ(file.Text(), text);
    }
  }
}

// A parse that reuses the parse of an earlier version agrees with a parse
// of its own, wherever the change lies and whatever it does.
TEST(SectionFileParse, ParseOfALaterVersionAgreesWithAWholeParse) {
  const std::string earlier = "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n";
  const std::string rows[] = {
      "# head\n[a]\nk=1\n[b]\nk=2\nj=9\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",      // a value, same size
      "# head\n[a]\nk=1\n[b]\nk=22222\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",  // longer
      "# head\n[a]\nk=1\n[b]\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",           // a line less
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n[f]\n",  // appended
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[dA]\nk=4\n[e]\nk=5\n",                  // a section less
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[x]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",     // renamed
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[e]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",     // renamed to a name there
      "# head\n[a]\nk=1\n[b]\nk=2\nk=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",     // a key twice
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[dA]\nk=4\n[e]\nk=5\n",          // an escape less
      "# head\n[a]\nk=1\n[b]\nk=2\nj3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",      // malformed
      "# head\n[a]\nk=1\n[b]\nk=2\nj=\0\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n"s,  // a NUL in a value
      "# head\n[a]\nk=1\n[b]\nk=2\n;\0\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n"s,  // in a comment
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5",        // newline gone
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\nx=1\n",  // a pair more
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\nk=6\n",  // a key twice, at the end
      "# head\n[a]\nk=0\n[b]\nk=2\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",      // in the first section
      "x=1\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",          // a pair before all
      "# head\n[a]\nk=1\n",                                                          // cut short
      "# head\n[a]\nk=1\n[b]\nk=2\nj=3\n[c]\nk=3\n[c]\nk=3\n[d\\x41]\nk=4\n[e]\nk=5\n",  // a section twice
      "",
  };
  SectionFile before = MustParse(earlier);
  for (const std::string& later : rows) {
    SCOPED_TRACE(testing::PrintToString(later));
    SectionFile whole, again;
    const int rc = SectionFile::Parse(later, &whole);
    ASSERT_EQ(SectionFile::ParseAgain(before, std::string(later), &again), rc);
    if (rc != 0) continue;
    EXPECT_EQ(ModelOf(again), ModelOf(whole));
    EXPECT_EQ(again.Text(), later);
    for (size_t i = 0; i < whole.SectionCount(); ++i) EXPECT_EQ(again.Find(whole.SectionName(i)), static_cast<long>(i));
    EXPECT_EQ(again.Find("c"), whole.Find("c"));
  }
}

// Every edit changes only what it must.
TEST(SectionFileEdit, EditsKeepEveryOtherByte) {
  const std::string base =
      "# head\n[a]\nk=1\n; note\nz=\\q\n\n[b]\nx=y\n";
  struct Row {
    const char* what;
    void (*edit)(SectionFile*);
    std::string expected;
  };
  const Row rows[] = {
      {"same value keeps the line as written", [](SectionFile* f) { f->Set(0, "z", "\\q"); }, base},
      {"changed value", [](SectionFile* f) { f->Set(0, "k", "2"); },
       "# head\n[a]\nk=2\n; note\nz=\\q\n\n[b]\nx=y\n"},
      {"new key after the section's last pair", [](SectionFile* f) { f->Set(0, "n", "v\n"); },
       "# head\n[a]\nk=1\n; note\nz=\\q\nn=v\\x0A\n\n[b]\nx=y\n"},
      {"removed key", [](SectionFile* f) { f->Remove(0, "k"); }, "# head\n[a]\n; note\nz=\\q\n\n[b]\nx=y\n"},
      {"new section at the end", [](SectionFile* f) { f->Set(f->Append("c]"), "k", "v"); },
       base + "[c\\x5D]\nk=v\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SectionFile file = MustParse(base);
    r.edit(&file);
    EXPECT_EQ(file.Text(), r.expected);
  }
}

TEST(SectionFileEdit, LastLineWithoutNewlineGetsOneOnlyWhenSomethingFollows) {
  SectionFile file = MustParse("[a]\nk=v");
  file.Set(0, "k", "w");
  EXPECT_EQ(file.Text(), "[a]\nk=w");
  file.Set(0, "n", "1");
  EXPECT_EQ(file.Text(), "[a]\nk=w\nn=1\n");
  SectionFile empty_section = MustParse("[a]");
  empty_section.Append("b");
  EXPECT_EQ(empty_section.Text(), "[a]\n[b]\n");
}

// A write goes out, and a comparison reads, a text as the pieces it is
// made of: however the bytes are cut, the file holds them all in order, and
// one byte more, less or other anywhere is a difference.
TEST(TextPieces, HowATextIsCutChangesNoByteWrittenOrCompared) {
  std::string big(3 * 65536 + 123, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const std::string_view b(big);
  const struct {
    const char* what;
    TextPieces pieces;
  } rows[] = {
      {"nothing", {}},
      {"empty pieces only", {"", ""}},
      {"one short piece", {"[a]\nk=v\n"}},
      {"short pieces and empty ones", {"[a]", "\n", "", "k=v", "\n"}},
      {"one long piece", {b}},
      {"long pieces cut across chunks", {b.substr(0, 65535), b.substr(65535, 2), b.substr(65537)}},
      {"short pieces around a long one", {b.substr(0, 10), b.substr(10, 70000), b.substr(70010, 1), b.substr(70011)}},
      {"many one-byte pieces", {}},
  };
  const std::string path = vorn::test::MakeTempDir() + "/f";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TextPieces pieces = row.pieces;
    if (pieces.empty() && std::string(row.what) == "many one-byte pieces")
      for (size_t i = 0; i < 70000; ++i) pieces.push_back(b.substr(i, 1));
    std::string whole;
    for (std::string_view p : pieces) whole.append(p);

    vorn::UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(WriteAll(out.get(), pieces), 0);
    out.reset();
    std::string read;
    struct stat st;
    ASSERT_EQ(ReadFile(AT_FDCWD, path, 0, &read, &st), 0);
    EXPECT_EQ(read, whole);

    vorn::UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    bool same = false;
    ASSERT_EQ(HoldsExactly(in.get(), st, pieces, &same), 0);
    EXPECT_TRUE(same);
    EXPECT_TRUE(SameText(pieces, {whole}));
    EXPECT_TRUE(SameText({whole}, pieces));
    // Each other text: one byte other at the start, the middle and the end;
    // one byte more; one byte less.
    std::vector<std::string> others{whole + "x"};
    if (!whole.empty()) {
      others.push_back(whole.substr(0, whole.size() - 1));
      for (size_t at : {size_t{0}, whole.size() / 2, whole.size() - 1}) {
        std::string other = whole;
        other[at] ^= 1;
        others.push_back(other);
      }
    }
    for (const std::string& other : others) {
      EXPECT_FALSE(SameText(pieces, {other}));
      bool holds = true;
      ASSERT_EQ(HoldsExactly(in.get(), st, {other}, &holds), 0);
      EXPECT_FALSE(holds);
    }
  }
}

// The shared parse, as the library's readers see it: all pairs of the file
// as "section:key=value;" text, or "error N".
std::string SharedText(const std::string& path) {
  std::shared_ptr<const SectionFile> file;
  if (int e = LoadShared(path, &file)) return "error " + std::to_string(e);
  std::string out;
  for (size_t i = 0; i < file->SectionCount(); ++i)
    for (const Pair& p : file->Pairs(i)) out += std::string(file->SectionName(i)) + ":" + p.key + "=" + p.value + ";";
  return out;
}

void Overwrite(const std::string& path, const std::string& text, bool keep_times) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  if (keep_times) {
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
  }
  close(fd);
}

// Another program's change of `from` to `to` (of the same size) through a
// shared writable mapping of the file: no write(2), so no inotify event, and
// no new times on a tmpfs.
void WriteThroughMapping(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* text = static_cast<char*>(map);
  const std::string_view view(text, static_cast<size_t>(st.st_size));
  const size_t at = view.find(from);
  ASSERT_NE(at, std::string_view::npos);
  std::memcpy(text + at, to.data(), to.size());
  munmap(map, static_cast<size_t>(st.st_size));
  close(fd);
}

// A new version written beside the file and renamed over it, with the old
// version's size and times.
void ReplaceAlike(const std::string& path, const std::string& text) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  vorn::test::WriteFile(path + ".new", text);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

class SectionFileShared : public testing::TestWithParam<bool> {
 protected:
  // Watching from the first read, so that each row is seen watched.
  void SetUp() override {
    TEST_AllowWatching(GetParam());
    TEST_WatchFrom(1);
  }
  void TearDown() override {
    TEST_AllowWatching(true);
    TEST_WatchFrom(3);
  }
};

// The next read after any change sees it at once, whoever made it and
// however: no settling time, no margin of the file clock. An unchanged file
// is not read again while it is watched.
TEST_P(SectionFileShared, NextReadSeesEveryKindOfChange) {
  const bool watching = GetParam();
  using Change = void (*)(const std::string& dir, const std::string& path);
  const struct {
    const char* what;
    Change change;
    const char* expected;
  } rows[] = {
      {"in place, same size, times put back",
       [](const std::string&, const std::string& p) { Overwrite(p, "[a]\nk=2\n", true); }, "a:k=2;"},
      {"in place twice within one tick",
       [](const std::string&, const std::string& p) {
         Overwrite(p, "[a]\nk=2\n", false);
         Overwrite(p, "[a]\nk=3\n", false);
       },
       "a:k=3;"},
      {"appended by another program",
       [](const std::string&, const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "x=y\n", 4), 4);
         close(fd);
       },
       "a:k=1;a:x=y;"},
      {"truncated", [](const std::string&, const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 4), 0); }, ""},
      {"replaced by the library's write",
       [](const std::string&, const std::string& p) {
         ASSERT_EQ(Rewrite(p, Missing::kFail, [](SectionFile* f, bool) { f->Set(0, "k", "4"); return 0; }), 0);
       },
       "a:k=4;"},
      {"replaced by rename with the same size and times",
       [](const std::string&, const std::string& p) { ReplaceAlike(p, "[a]\nk=5\n"); }, "a:k=5;"},
      {"removed", [](const std::string&, const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); },
       "error 2"},
      {"removed and written again",
       [](const std::string&, const std::string& p) {
         ASSERT_EQ(unlink(p.c_str()), 0);
         vorn::test::WriteFile(p, "[b]\nk=1\n");
       },
       "b:k=1;"},
      {"its directory renamed and another put in its place",
       [](const std::string& d, const std::string& p) {
         ASSERT_EQ(std::rename(d.c_str(), (d + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
         vorn::test::WriteFile(p, "[c]\nk=1\n");
       },
       "c:k=1;"},
      {"replaced by a symbolic link to another file",
       [](const std::string& d, const std::string& p) {
         vorn::test::WriteFile(d + "/other", "[d]\nk=1\n");
         ASSERT_EQ(symlink("other", (p + ".link").c_str()), 0);
         ASSERT_EQ(std::rename((p + ".link").c_str(), p.c_str()), 0);
       },
       "d:k=1;"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string dir = vorn::test::MakeTempDir() + "/etc";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/f";
    vorn::test::WriteFile(path, "[a]\nk=1\n");
    EXPECT_EQ(SharedText(path), "a:k=1;");
    EXPECT_EQ(TEST_Watching(), watching);
    const long reads = TEST_FileReads();
    EXPECT_EQ(SharedText(path), "a:k=1;");
    if (watching) {
      EXPECT_EQ(TEST_FileReads(), reads) << "an unchanged, watched file is not read again";
    }
    r.change(dir, path);
    EXPECT_EQ(SharedText(path), r.expected);
    EXPECT_EQ(SharedText(path), r.expected);
  }
}

// A parse let go (RestShared, from any size here) is read again at the next
// call, which keeps the way the process knows the file (watching stays
// watching) and sees what changed meanwhile. A parse that a caller still
// holds is not let go.
TEST_P(SectionFileShared, AParseLetGoIsReadAgainAndSeesChanges) {
  const bool watching = GetParam();
  const std::string dir = vorn::test::MakeTempDir() + "/etc";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/f";
  vorn::test::WriteFile(path, "[a]\nk=1\n");
  TEST_SetRestFrom(0);
  EXPECT_EQ(SharedText(path), "a:k=1;");
  {
    std::shared_ptr<const SectionFile> held;
    ASSERT_EQ(LoadShared(path, &held), 0);
    RestShared();
    EXPECT_FALSE(TEST_Rested()) << "held by a caller";
  }
  RestShared();
  EXPECT_TRUE(TEST_Rested());
  long reads = TEST_FileReads();
  EXPECT_EQ(SharedText(path), "a:k=1;");
  EXPECT_EQ(TEST_FileReads(), reads + 1);
  EXPECT_FALSE(TEST_Rested());
  EXPECT_EQ(TEST_Watching(), watching);
  RestShared();
  Overwrite(path, "[a]\nk=2\n", true);
  EXPECT_EQ(SharedText(path), "a:k=2;");
  RestShared();
  ReplaceAlike(path, "[a]\nk=3\n");
  EXPECT_EQ(SharedText(path), "a:k=3;");
  TEST_SetRestFrom(kRestFrom);
  RestShared();
  EXPECT_FALSE(TEST_Rested()) << "a small file's parse is kept";
  reads = TEST_FileReads();
  EXPECT_EQ(SharedText(path), "a:k=3;");
  if (watching) {
    EXPECT_EQ(TEST_FileReads(), reads);
  }
}

// A file of several read chunks compares to the parse chunk by chunk: a
// change in the last byte of a value near its end is seen too, whether it
// keeps the size or not.
TEST_P(SectionFileShared, ChangesPastTheFirstChunkAreSeen) {
  std::string text = "[a]\n";
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i) + "=value\n";
  text += "last=1\n";
  const std::string path = vorn::test::MakeTempDir() + "/f";
  vorn::test::WriteFile(path, text);
  auto last = [&path]() -> std::string {
    std::shared_ptr<const SectionFile> file;
    if (int e = LoadShared(path, &file)) return "error " + std::to_string(e);
    std::string value = "missing";
    file->ForEachPair(0, [&](std::string_view k, std::string_view v) {
      if (k == "last") value = std::string(v);
    });
    return value;
  };
  EXPECT_EQ(last(), "1");
  EXPECT_EQ(last(), "1");
  text[text.size() - 2] = '2';
  Overwrite(path, text, true);
  EXPECT_EQ(last(), "2");
  text.insert(text.size() - 1, "0");
  Overwrite(path, text, true);
  EXPECT_EQ(last(), "20");
}

int SetValue(const std::string& path, const char* key, const char* value) {
  return Rewrite(path, Missing::kFail, [&](SectionFile* f, bool) {
    f->Set(0, key, value);
    return 0;
  });
}

// The library's writes start from the readers' shared parse and hand theirs
// to the readers; neither may lose or hide a change that another program
// made in between, however it made it.
TEST_P(SectionFileShared, WritesShareTheParseAndLoseNoOtherChange) {
  using Steps = void (*)(const std::string& path);
  const struct {
    const char* what;
    Steps steps;
    const char* shared;  // what a read sees after the steps
    const char* file;    // the file's bytes after the steps
  } rows[] = {
      {"a write, then a read", [](const std::string& p) { ASSERT_EQ(SetValue(p, "k", "2"), 0); }, "a:k=2;",
       "[a]\nk=2\n"},
      {"two writes in a row",
       [](const std::string& p) {
         ASSERT_EQ(SetValue(p, "k", "2"), 0);
         ASSERT_EQ(SetValue(p, "x", "3"), 0);
       },
       "a:k=2;a:x=3;", "[a]\nk=2\nx=3\n"},
      {"another program's change in place is kept by the next write",
       [](const std::string& p) {
         Overwrite(p, "[a]\nk=9\n", true);
         ASSERT_EQ(SetValue(p, "x", "1"), 0);
       },
       "a:k=9;a:x=1;", "[a]\nk=9\nx=1\n"},
      {"a write, then another program puts the old bytes back",
       [](const std::string& p) {
         ASSERT_EQ(SetValue(p, "k", "2"), 0);
         ReplaceAlike(p, "[a]\nk=1\n");
       },
       "a:k=1;", "[a]\nk=1\n"},
      {"a write, then another program's write in place",
       [](const std::string& p) {
         ASSERT_EQ(SetValue(p, "k", "2"), 0);
         Overwrite(p, "[a]\nk=7\n", true);
         ASSERT_EQ(SetValue(p, "x", "1"), 0);
       },
       "a:k=7;a:x=1;", "[a]\nk=7\nx=1\n"},
      {"a write, and another program's write in place before the write hands its parse over",
       [](const std::string& p) {
         TEST_AfterReplace([](const std::string& q) { Overwrite(q, "[a]\nk=8\n", true); });
         EXPECT_EQ(SetValue(p, "k", "2"), 0);
         TEST_AfterReplace(nullptr);
       },
       "a:k=8;", "[a]\nk=8\n"},
      {"a write, and another program's new version before the write hands its parse over",
       [](const std::string& p) {
         TEST_AfterReplace([](const std::string& q) { ReplaceAlike(q, "[a]\nk=6\n"); });
         EXPECT_EQ(SetValue(p, "k", "2"), 0);
         TEST_AfterReplace(nullptr);
       },
       "a:k=6;", "[a]\nk=6\n"},
      {"another program's change through a shared mapping is kept by the next write, even of a settled file",
       [](const std::string& p) {
         TEST_SetSettledAfter(-1'000'000'000);  // the stat data of every file count
         EXPECT_EQ(SharedText(p), "a:k=1;");
         WriteThroughMapping(p, "k=1", "k=9");
         ASSERT_EQ(SetValue(p, "x", "1"), 0);
         TEST_SetSettledAfter(2'000'000'000);
       },
       "a:k=9;a:x=1;", "[a]\nk=9\nx=1\n"},
      {"a write, then another program's change through a shared mapping, then a write",
       [](const std::string& p) {
         ASSERT_EQ(SetValue(p, "k", "2"), 0);
         WriteThroughMapping(p, "k=2", "k=7");
         ASSERT_EQ(SetValue(p, "x", "1"), 0);
       },
       "a:k=7;a:x=1;", "[a]\nk=7\nx=1\n"},
      {"a write of the present value writes nothing",
       [](const std::string& p) {
         struct stat before, after;
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         ASSERT_EQ(SetValue(p, "k", "2"), 0);
         ASSERT_EQ(stat(p.c_str(), &after), 0);
         ASSERT_EQ(SetValue(p, "k", "2"), 0);
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         EXPECT_EQ(before.st_ino, after.st_ino);
       },
       "a:k=2;", "[a]\nk=2\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = vorn::test::MakeTempDir() + "/f";
    vorn::test::WriteFile(path, "[a]\nk=1\n");
    EXPECT_EQ(SharedText(path), "a:k=1;");
    r.steps(path);
    EXPECT_EQ(SharedText(path), r.shared);
    EXPECT_EQ(vorn::test::ReadFile(path), r.file);
  }
  if (GetParam()) {
    // Watched, neither the write nor the next read reads the file: what
    // the write made is handed over as it is.
    const std::string path = vorn::test::MakeTempDir() + "/f";
    vorn::test::WriteFile(path, "[a]\nk=1\n");
    EXPECT_EQ(SharedText(path), "a:k=1;");
    const long reads = TEST_FileReads();
    EXPECT_EQ(SetValue(path, "k", "5"), 0);
    EXPECT_EQ(SharedText(path), "a:k=5;");
    EXPECT_EQ(TEST_FileReads(), reads);
  }
}

// A parse made with root's rights is not handed to a caller whose own
// rights could not open the file: not after the file or a directory on its
// path loses the caller's access, nor when the caller is another user.
TEST_P(SectionFileShared, ReadsOnlyWhatTheCallersCredentialsMayOpen) {
  const std::string top = vorn::test::MakeTempDir();
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  const std::string dir = top + "/etc";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/f";
  vorn::test::WriteFile(path, "[a]\nk=1\n", 0600);
  auto as_nobody = [&path] {
    EXPECT_EQ(seteuid(65534), 0);
    std::string text = SharedText(path);
    EXPECT_EQ(seteuid(0), 0);
    return text;
  };
  EXPECT_EQ(SharedText(path), "a:k=1;");
  EXPECT_EQ(as_nobody(), "error 13");
  EXPECT_EQ(SharedText(path), "a:k=1;") << "root still reads it";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(as_nobody(), "a:k=1;");
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(as_nobody(), "error 13") << "a directory on the path lost the access";
  EXPECT_EQ(SharedText(path), "a:k=1;");
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(as_nobody(), "a:k=1;");
}

// A child process shares the parent's event queue after fork: it must
// neither take the parent's events nor trust the parent's parse.
TEST_P(SectionFileShared, ForkedChildNeitherTakesNorTrustsTheParentsWatch) {
  const std::string path = vorn::test::MakeTempDir() + "/f";
  vorn::test::WriteFile(path, "[a]\nk=1\n");
  EXPECT_EQ(SharedText(path), "a:k=1;");
  Overwrite(path, "[a]\nk=2\n", true);
  pid_t child = fork();
  if (child == 0) _exit(SharedText(path) == "a:k=2;" ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(SharedText(path), "a:k=2;");
}

// A process compares for its first two reads of a path and watches from
// the third on; a relative path is watched as the file it names from the
// working directory of each call. Changes made between reads are seen in
// every phase.
TEST(SectionFileSharedPath, WatchesFromTheThirdReadAndRelativePathsToo) {
  const std::string top = vorn::test::MakeTempDir();
  for (const char* d : {"/one", "/two"}) {
    ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
    vorn::test::WriteFile(top + d + "/f", std::string("[") + (d + 1) + "]\nk=1\n");
  }
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  const struct {
    const char* cwd;       // below top, or null for an absolute path
    const char* path;      // the path read
    const char* other;     // the same file by another spelling
  } rows[] = {
      {nullptr, "/one/f", "/one/./f"},
      {"/one", "f", "./f"},
      {"", "one//f", "one/f"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const bool relative = r.cwd != nullptr;
    if (relative) {
      ASSERT_EQ(chdir((top + r.cwd).c_str()), 0);
    }
    const std::string path = relative ? r.path : top + r.path;
    const std::string other = relative ? r.other : top + r.other;
    const std::string file = top + "/one/f";
    vorn::test::WriteFile(file, "[one]\nk=1\n");
    TEST_AllowWatching(true);  // no shared parse: this row's reads are a process's first
    EXPECT_EQ(SharedText(path), "one:k=1;");
    EXPECT_FALSE(TEST_Watching()) << "the first read compares";
    Overwrite(file, "[one]\nk=2\n", true);
    EXPECT_EQ(SharedText(other), "one:k=2;");
    EXPECT_FALSE(TEST_Watching()) << "so does the second";
    Overwrite(file, "[one]\nk=3\n", true);
    EXPECT_EQ(SharedText(path), "one:k=3;");
    EXPECT_TRUE(TEST_Watching()) << "the third watches";
    Overwrite(file, "[one]\nk=4\n", true);
    EXPECT_EQ(SharedText(other), "one:k=4;");
    EXPECT_TRUE(TEST_Watching());
    if (relative) {
      // The same relative name from another directory is another file.
      ASSERT_EQ(chdir((top + "/two").c_str()), 0);
      EXPECT_EQ(SharedText("f"), "two:k=1;");
    }
    ASSERT_EQ(chdir(here), 0);
  }
}

// Where the process cannot watch, a file that has settled is compared by
// its stat data at every call, however many calls read it (the one attempt
// to watch it reads it once more), and read again only after it changed.
TEST(SectionFileSharedPath, ASettledFileThatCannotBeWatchedIsNotReadAtEveryCall) {
  TEST_AllowWatching(false);
  TEST_SetSettledAfter(-1'000'000'000);  // every file counts as settled
  const std::string path = vorn::test::MakeTempDir() + "/f";
  vorn::test::WriteFile(path, "[a]\nk=1\n");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SharedText(path), "a:k=1;");
  const long reads = TEST_FileReads();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SharedText(path), "a:k=1;");
  EXPECT_EQ(TEST_FileReads(), reads);
  vorn::test::WriteFile(path, "[a]\nk=2\n");
  EXPECT_EQ(SharedText(path), "a:k=2;");
  TEST_SetSettledAfter(2'000'000'000);
  TEST_AllowWatching(true);
}

// Each watch call that can fail fails in turn (part-way down the path too):
// the process compares instead, or reads again after a lost event, and every
// read and write still sees the file as it is; once the calls work again it
// watches again.
TEST(SectionFileSharedPath, EachFailedWatchCallFallsBackAndLosesNothing) {
  const struct {
    const char* fault;
    bool watching;  // after the first read
  } rows[] = {
      {"init", false}, {"dir@1", false}, {"dir@3", false}, {"file", false}, {"new", true}, {"overflow", true},
  };
  TEST_WatchFrom(1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fault);
    const std::string dir = vorn::test::MakeTempDir() + "/etc";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/f";
    vorn::test::WriteFile(path, "[a]\nk=1\n");
    TEST_AllowWatching(true);  // no shared parse
    const bool overflow = std::string(r.fault) == "overflow";
    if (!overflow) {
      ASSERT_EQ(TEST_FailWatchCalls(r.fault), 0);
    }
    EXPECT_EQ(SharedText(path), "a:k=1;");
    EXPECT_EQ(TEST_Watching(), r.watching);
    if (overflow) {
      ASSERT_EQ(TEST_FailWatchCalls(r.fault), 0);
      const long reads = TEST_FileReads();
      EXPECT_EQ(SharedText(path), "a:k=1;");
      EXPECT_EQ(TEST_FileReads(), reads + 1) << "a lost event makes the next call read the file";
    }
    Overwrite(path, "[a]\nk=2\n", true);
    EXPECT_EQ(SharedText(path), "a:k=2;");
    EXPECT_EQ(SetValue(path, "x", "1"), 0);
    EXPECT_EQ(SharedText(path), "a:k=2;a:x=1;");
    EXPECT_EQ(vorn::test::ReadFile(path), "[a]\nk=2\nx=1\n");
    ASSERT_EQ(TEST_FailWatchCalls(""), 0);
    EXPECT_EQ(SharedText(path), "a:k=2;a:x=1;");
    EXPECT_TRUE(TEST_Watching()) << "watching again once the calls work";
  }
  EXPECT_EQ(TEST_FailWatchCalls("dir@x"), EINVAL);
  TEST_WatchFrom(3);
}

// A caller's ids are asked for only where they matter: while the file may
// be read, and every directory of its path searched, by its owner, its group
// and everyone else, with no access list, any caller's open would succeed.
// Elsewhere the ids are proven as before, and a change of the mode is seen at
// the next read either way.
TEST(SectionFileSharedPath, CallersIdsAreAskedForOnlyWhereTheyDecide) {
  const struct {
    const char* what;
    mode_t file, dir;
    bool acl_denies_nobody;  // an access list entry takes nobody's read away
    bool ids_asked;
    const char* as_nobody;  // nobody's read (effective group root)
  } rows[] = {
      {"open to all", 0644, 0755, false, false, "a:k=1;"},
      {"directories searchable only", 0444, 0711, false, false, "a:k=1;"},
      {"others may not read the file", 0640, 0755, false, true, "a:k=1;"},
      {"the group may not read the file", 0604, 0755, false, true, "error 13"},
      {"others may not search the directory", 0644, 0750, false, true, "a:k=1;"},
      {"the owner may not search the directory", 0644, 0655, false, true, "a:k=1;"},
      {"an access list denies nobody", 0644, 0755, true, true, "error 13"},
  };
  TEST_WatchFrom(1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string top = vorn::test::MakeTempDir();
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    const std::string dir = top + "/etc";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/f";
    vorn::test::WriteFile(path, "[a]\nk=1\n", r.file);
    ASSERT_EQ(chmod(path.c_str(), r.file), 0);
    if (r.acl_denies_nobody) {
      // user::rw-, user:nobody:---, group::r--, mask::r--, other::r--
      struct Entry {
        uint16_t tag, perm;
        uint32_t id;
      };
      const uint32_t version = 2;
      const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 0, 65534}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}};
      std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
      acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
      if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        ASSERT_EQ(errno, EOPNOTSUPP) << "no access lists here";
        continue;
      }
    }
    ASSERT_EQ(chmod(dir.c_str(), r.dir), 0);
    auto as_nobody = [&path] {
      EXPECT_EQ(seteuid(65534), 0);
      std::string text = SharedText(path);
      EXPECT_EQ(seteuid(0), 0);
      return text;
    };
    TEST_AllowWatching(true);  // no shared parse
    EXPECT_EQ(SharedText(path), "a:k=1;");
    ASSERT_TRUE(TEST_Watching());
    const long asked = TEST_CredentialReads();
    EXPECT_EQ(SharedText(path), "a:k=1;");
    EXPECT_EQ(as_nobody(), r.as_nobody);
    EXPECT_EQ(TEST_CredentialReads() > asked, r.ids_asked);
    // Taking the access away is seen by the next read.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(as_nobody(), "error 13");
    EXPECT_EQ(SharedText(path), "a:k=1;");
    ASSERT_EQ(chmod(path.c_str(), r.file), 0);
    EXPECT_EQ(as_nobody(), r.as_nobody);
  }
  TEST_WatchFrom(3);
}

long long CoarseClock() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// The section reads of a scan read the event queue at most once per tick of
// the coarse clock: they see every change made a tick before them, while the
// scan's start, a read outside a scan and a thread that has not started one
// see a change at once.
TEST(SectionFileSharedPath, ASectionReadOfAScanIsAtMostATickBehind) {
  TEST_WatchFrom(1);
  TEST_AllowWatching(true);
  const std::string path = vorn::test::MakeTempDir() + "/f";
  vorn::test::WriteFile(path, "[a]\nk=1\n");
  auto text = [&path](Freshness f) {
    std::shared_ptr<const SectionFile> file;
    if (int e = LoadShared(path, &file, f)) return "error " + std::to_string(e);
    std::string out;
    for (size_t i = 0; i < file->SectionCount(); ++i)
      for (const Pair& p : file->Pairs(i)) out += std::string(file->SectionName(i)) + ":" + p.key + "=" + p.value + ";";
    return out;
  };
  EXPECT_EQ(text(Freshness::kScanStart), "a:k=1;");
  ASSERT_TRUE(TEST_Watching());
  // Within one tick the section reads make no read of the queue (a round
  // that straddles a tick is tried again).
  bool within_one_tick = false;
  for (int attempt = 0; attempt < 100 && !within_one_tick; ++attempt) {
    const long long start = CoarseClock();
    EXPECT_EQ(text(Freshness::kScanStart), "a:k=1;");
    const long queue_reads = TEST_QueueReads();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(text(Freshness::kInScan), "a:k=1;");
    if (CoarseClock() != start) continue;
    within_one_tick = true;
    EXPECT_EQ(TEST_QueueReads(), queue_reads);
  }
  EXPECT_TRUE(within_one_tick);
  const struct {
    const char* what;
    bool wait_a_tick;
    Freshness freshness;
  } rows[] = {
      {"a section read a tick later", true, Freshness::kInScan},
      {"the scan's start", false, Freshness::kScanStart},
      {"a read outside the scan", false, Freshness::kNow},
  };
  int value = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(text(Freshness::kScanStart), "a:k=" + std::to_string(value) + ";");
    ++value;
    Overwrite(path, "[a]\nk=" + std::to_string(value) + "\n", true);
    if (r.wait_a_tick) vorn::test::WaitCoarseTick();
    EXPECT_EQ(text(r.freshness), "a:k=" + std::to_string(value) + ";");
  }
  // Another thread that has not enumerated reads the queue at each section
  // read.
  EXPECT_EQ(text(Freshness::kScanStart), "a:k=" + std::to_string(value) + ";");
  Overwrite(path, "[a]\nk=9\n", true);
  std::string other;
  std::thread([&] { other = text(Freshness::kInScan); }).join();
  EXPECT_EQ(other, "a:k=9;");
  TEST_WatchFrom(3);
}

// What LoadShared does first, from what a call finds: the events seen, the
// caller's ids and capabilities, the state of the parse and of the watches.
TEST(SectionFileSharedDecision, EachStateLeadsToItsStep) {
  using M = CacheMode;
  using S = Seen;
  const CacheDecision reuse{CacheStep::kReuse, true}, check_inode{CacheStep::kOpenAndCheckInode, true},
      read_watching{CacheStep::kRead, true}, read{CacheStep::kRead, false},
      check_stat{CacheStep::kOpenAndCheckStat, false}, check_stat_then_watch{CacheStep::kOpenAndCheckStat, true};
  const struct {
    const char* what;
    CallState now;
    CacheDecision expected;
  } rows[] = {
      // mode, same path, seen, known caller, settled, watch due, watch failed[, open to all[, let go]]
      {"no parse yet (also a child after fork)", {M::kNone, false, S::kNothing, false, false, false, false}, read},
      {"no parse yet, watching due", {M::kNone, false, S::kNothing, false, false, true, false}, read_watching},
      {"watched, nothing seen, a caller that opened it", {M::kWatching, true, S::kNothing, true, false, true, false},
       reuse},
      {"watched, nothing seen, other ids or capabilities", {M::kWatching, true, S::kNothing, false, false, true, false},
       check_inode},
      {"watched, its attributes, links or name changed", {M::kWatching, true, S::kOpenAgain, true, false, true, false},
       check_inode},
      {"watched, a directory of the path changed", {M::kWatching, true, S::kWatchAgain, true, false, true, false},
       read_watching},
      {"watched, its bytes changed", {M::kWatching, true, S::kReadAgain, true, false, true, false}, read_watching},
      {"watched, the queue overflowed", {M::kWatching, true, S::kReadAgain, false, true, true, false}, read_watching},
      {"watched, another path asked for", {M::kWatching, false, S::kNothing, true, true, false, false}, read},
      {"compared, settled", {M::kComparing, true, S::kNothing, false, true, false, false}, check_stat},
      {"compared, not settled", {M::kComparing, true, S::kNothing, false, false, false, false}, read},
      {"compared, settled, watching due", {M::kComparing, true, S::kNothing, false, true, true, false}, read_watching},
      {"compared, settled, the watch failed", {M::kComparing, true, S::kNothing, false, true, true, true},
       check_stat_then_watch},
      {"compared, not settled, the watch failed", {M::kComparing, true, S::kNothing, false, false, true, true},
       read_watching},
      {"compared, another path asked for", {M::kComparing, false, S::kNothing, false, true, false, false}, read},
      // Any caller may open the file: the caller's ids need no proof, but
      // every event still counts.
      {"watched, nothing seen, other ids, open to all",
       {M::kWatching, true, S::kNothing, false, false, true, false, true}, reuse},
      {"watched, its attributes changed, open to all",
       {M::kWatching, true, S::kOpenAgain, false, false, true, false, true}, check_inode},
      {"watched, a directory of the path changed, open to all",
       {M::kWatching, true, S::kWatchAgain, false, false, true, false, true}, read_watching},
      {"watched, another path asked for, open to all",
       {M::kWatching, false, S::kNothing, false, true, false, false, true}, read},
      {"compared, settled, open to all", {M::kComparing, true, S::kNothing, false, true, false, false, true},
       check_stat},
      // A parse let go is read again, and keeps being watched; one that was
      // compared is watched when watching is due.
      {"watched, nothing seen, open to all, let go",
       {M::kWatching, true, S::kNothing, false, false, true, false, true, true}, read_watching},
      {"watched, nothing seen, a caller that opened it, let go",
       {M::kWatching, true, S::kNothing, true, false, true, false, false, true}, read_watching},
      {"compared, settled, let go", {M::kComparing, true, S::kNothing, false, true, false, false, false, true}, read},
      {"compared, settled, the watch failed, let go",
       {M::kComparing, true, S::kNothing, false, true, true, true, false, true}, read_watching},
      {"watched, another path asked for, let go", {M::kWatching, false, S::kNothing, true, true, false, false, false, true},
       read},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const CacheDecision got = Decide(r.now);
    EXPECT_EQ(static_cast<int>(got.step), static_cast<int>(r.expected.step));
    EXPECT_EQ(got.watch, r.expected.watch);
  }
}

INSTANTIATE_TEST_SUITE_P(WatchingOrComparing, SectionFileShared, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Watching" : "Comparing";
                         });

}  // namespace
}  // namespace vorn::quor
