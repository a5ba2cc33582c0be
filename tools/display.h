// How qel-registry shows registry texts on a terminal: every byte that a
// terminal could act on is written as an escape, and a text that would blur
// a table column or a list is quoted.
#pragma once

#include <vorn/error_text.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorn::tool {

// The text with "\\" for a backslash and "\xHH" for every C0 or C1 control
// byte, DEL and every byte that is not part of well-formed UTF-8. Other
// text, UTF-8 letters included, is kept.
std::string Printable(std::string_view text);

// Printable(text), and in double quotes (with \" for a quote) when the text
// is empty, is "-", or holds a space, a comma or a quote: so that an empty
// text, a missing one ("-") and list separators stay apart.
std::string Cell(std::string_view text);

// The cells of `items`, joined with ", ".
std::string CellList(const std::vector<std::string>& items);

// Rows of cells laid out in columns (two spaces apart, widths counted in
// characters), one line per row. The first row is the heading.
std::string Table(const std::vector<std::vector<std::string>>& rows);

// "WHAT: " followed by the system's text for the errno value `err`.
using vorn::ErrorText;

}  // namespace vorn::tool
