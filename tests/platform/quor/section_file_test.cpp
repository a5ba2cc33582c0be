// The section-file text form and the line-keeping editor.
#include "section_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace quor {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Model = std::vector<std::pair<std::string, Pairs>>;

Model ModelOf(const SectionFile& file) {
  Model model;
  for (size_t i = 0; i < file.SectionCount(); ++i) {
    model.push_back({file.SectionName(i), {}});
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

TEST(SectionFileParse, MalformedTextsAreRejected) {
  const char* rows[] = {
      "k=v\n[a]\n",         // pair before the first section
      "[a]\nnot a pair\n",  // neither section, pair, comment nor blank
      "[a\nk=v\n",          // unclosed header
      "[\n",                // unclosed, empty
      "[a]\r\n",            // nothing is trimmed: the header does not end with ]
      "[a]\n[b]\n[a]\n",    // section twice
      "[a]\nk=1\nk=2\n",    // key twice
      "[a]\nk\\x3D=1\nk\\x3d=2\n",  // the same key, decoded
      "[a]\n k",            // no '=' (leading space is not trimmed)
  };
  for (const char* text : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    SectionFile file = MustParse("[keep]\nk=v\n");
    EXPECT_EQ(SectionFile::Parse(text, &file), EBADMSG);
    EXPECT_EQ(ModelOf(file), (Model{{"keep", {{"k", "v"}}}}));
  }
}

TEST(SectionFileParse, AcceptedTextsAndWhatTheyHold) {
  struct Row {
    const char* text;
    Model model;
  };
  const Row rows[] = {
      {"", {}},
      {"# c\n;c\n\n", {}},
      {"[]\n=\n", {{"", {{"", ""}}}}},
      {"[a]\nk=v=w\n", {{"a", {{"k", "v=w"}}}}},
      {"[a]\n k = v \r\n", {{"a", {{" k ", " v \r"}}}}},
      {"[a]\n#k=v\n;k=v\n\nk=v", {{"a", {{"k", "v"}}}}},
      {"[a]b]\n", {{"a]b", {}}}},
      {"[a]\n[b]\nk=\n", {{"a", {}}, {"b", {{"k", ""}}}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
    SectionFile file = MustParse(r.text);
    EXPECT_EQ(ModelOf(file), r.model);
    EXPECT_EQ(file.Text(), r.text);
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

// A shared parse is reused without reading only for a file that has not
// changed since long before it was read; every change after that, in place
// (keeping size and times) or by rename, is seen.
TEST(SectionFileShared, SettledFileIsReusedAndEveryLaterChangeSeen) {
  TEST_SetSettledAfter(50'000'000);  // 50 ms
  const std::string path = qeltest::MakeTempDir() + "/f";
  qeltest::WriteFile(path, "[a]\nk=1\n");
  auto value = [&path] {
    std::shared_ptr<const SectionFile> file;
    EXPECT_EQ(LoadShared(path, &file), 0);
    return file == nullptr || file->SectionCount() == 0 ? std::string() : file->Pairs(0).at(0).value;
  };
  EXPECT_EQ(value(), "1");
  const long fresh_reads = TEST_FileReads();
  EXPECT_EQ(value(), "1") << "a file changed just now is read again";
  EXPECT_EQ(TEST_FileReads(), fresh_reads + 1);

  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(value(), "1");
  const long settled_reads = TEST_FileReads();
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(TEST_FileReads(), settled_reads) << "a settled, unchanged file is not read again";

  // In place, same size, modification time put back.
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, "[a]\nk=2\n", 8, 0), 8);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  EXPECT_EQ(value(), "2");

  // Replaced by rename, as the library's writers do.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(value(), "2");
  qeltest::WriteFile(path + ".new", "[a]\nk=3\n");
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(value(), "3");
}

}  // namespace
}  // namespace quor
