// What qel-registry writes to a terminal for registry texts.
#include "display.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
  const char* name;
  std::string text;
  std::string shown;
};

TEST(Display, PrintableEscapesWhatATerminalWouldActOn) {
  // Each escaped byte becomes \x and two lower-case hex digits, and a backslash is doubled so that
  // a literal \x01 in the text stays distinct from the byte. Literals are split before "31m"
  // because a hex escape in C++ would swallow the digits.
  const TextCase kCases[] = {
      {"plain", "Alice's PC 2", "Alice's PC 2"},
      {"backslash", "a\\x01", "a\\\\x01"},
      {"C0 controls", std::string("\x01\t\n\r\x1b[2J", 8), "\\x01\\x09\\x0a\\x0d\\x1b[2J"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"UTF-8 letters kept", "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80", "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 control as UTF-8", "\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},
      {"lone C1 byte", "\x9b" "31m", "\\x9b" "31m"},
      {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
      {"cut sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorn::tool::Printable(c.text), c.shown);
  }
}

TEST(Display, CellQuotesWhatWouldBlurAColumnOrList) {
  // Quoting comes on top of escaping: the byte \x01 keeps its single backslash inside the quotes,
  // while a quote character gains one.
  const TextCase kCases[] = {
      {"plain", "docs", "docs"},
      {"empty", "", "\"\""},
      {"dash (stands for missing)", "-", "\"-\""},
      {"space", "Alice PC", "\"Alice PC\""},
      {"comma", "a,b", "\"a,b\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"escaped and quoted", "a \x01", "\"a \\x01\""},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorn::tool::Cell(c.text), c.shown);
  }
  EXPECT_EQ(vorn::tool::CellList({"a", "b c", ""}), "a, \"b c\", \"\"");
}

TEST(Display, TableAlignsByCharacters) {
  // Jü is three bytes but two characters, so it gets seven blanks to reach the second column, as
  // ID does. Empty cells at the end of a row leave no trailing blanks.
  EXPECT_EQ(vorn::tool::Table({{"ID", "NAME", "SHARES"}, {"J\xc3\xbc", "x", "s"}, {"long-id", "", ""}}),
            "ID       NAME  SHARES\n"
            "J\xc3\xbc       x     s\n"
            "long-id\n");
}

}  // namespace
