// The page's files as the program serves them, and its table of errors:
// every code that the framework, the HTTP front end or the module can answer
// has a message, and docs/errors.md says the same, as serve --help does for
// the HTTP statuses.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "page_assets.h"
#include "page_files.h"
#include "test_support.h"

namespace {

std::string Source(const std::string& path) { return vorn::test::ReadFile(std::string(QEL_SOURCE_DIR) + "/" + path); }

// The text between `begin` and the next `end` in `text`; fails when absent.
std::string Between(const std::string& text, const std::string& begin, const std::string& end) {
  size_t from = text.find(begin);
  EXPECT_NE(from, std::string::npos) << begin;
  if (from == std::string::npos) return "";
  size_t to = text.find(end, from);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The values of "kName = N" in `text`, 0 left out.
std::set<int> CodesIn(const std::string& text) {
  std::set<int> codes;
  std::regex constant(R"(\bk\w+\s*=\s*(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), constant); it != std::sregex_iterator(); ++it) {
    int code = std::stoi((*it)[1]);
    if (code != 0) codes.insert(code);
  }
  return codes;
}

Json::Value ErrorTable() {
  const vorn::serve::Asset* asset = vorn::serve::FindAsset("/errors.json");
  EXPECT_NE(asset, nullptr);
  return asset ? vorn::test::ParseJson(std::string(asset->body)) : Json::Value();
}

TEST(PageErrorTableTest, HasAMessageForEveryCodeThatCanBeAnswered) {
  std::set<int> defined = CodesIn(Between(Source("frame/errors.h"), "ErrorCode : int", "};"));
  for (int code : CodesIn(Between(Source("platform/webapi/include/vorn/webapi.h"), "enum FrameworkError", "};"))) {
    defined.insert(code);
  }
  ASSERT_TRUE(defined.count(105) && defined.count(705) && defined.count(101)) << "the headers were not read";

  std::set<int> described;
  const Json::Value table = ErrorTable();
  for (const Json::Value& row : table["codes"]) {
    SCOPED_TRACE(row.toStyledString());
    EXPECT_TRUE(described.insert(row["code"].asInt()).second) << "a code described twice";
    EXPECT_FALSE(row["meaning"].asString().empty());
    EXPECT_FALSE(row["next"].asString().empty());
  }
  EXPECT_EQ(described, defined);
}

// The rows "| A | B | C |" of the table below `heading` in `markdown`.
std::vector<std::vector<std::string>> MarkdownTable(const std::string& markdown, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  std::string section = Between(markdown, heading, "\n## ");
  std::regex row(R"(\| ([^|]+) \| ([^|]+) \| ([^|]+) \|)");
  std::istringstream lines(section);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, row)) rows.push_back({match[1], match[2], match[3]});
  }
  // Without the header row (the rule below it has no spaces and no match).
  if (!rows.empty()) rows.erase(rows.begin());
  return rows;
}

TEST(PageErrorTableTest, IsTheApiErrorReferenceOfTheDocs) {
  const std::string doc = Source("docs/errors.md");
  const Json::Value table = ErrorTable();
  struct Case {
    const char* heading;
    const char* list;
    const char* key;
  } cases[] = {
      {"## Codes", "codes", "code"},
      {"## Failures without a code", "conditions", "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    std::vector<std::vector<std::string>> expected;
    for (const Json::Value& row : table[c.list]) {
      const Json::Value& key = row[c.key];
      expected.push_back({key.isInt() ? std::to_string(key.asInt()) : key.asString(), row["meaning"].asString(),
                          row["next"].asString()});
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(MarkdownTable(doc, c.heading), expected);
  }
}

// vorn-webapi serve --help tells each HTTP status with the code its answer
// carries, and names only codes there are: as docs/errors.md tells them.
TEST(PageErrorTableTest, ServeHelpTellsTheStatusesAndCodesOfTheDocs) {
  const std::string doc = Source("docs/errors.md");
  std::map<std::string, std::string> documented;  // status -> code, "" for none
  for (const auto& row : MarkdownTable(doc, "## HTTP statuses")) {
    documented[row[0]] = row[1] == "none" || row[1] == "any" ? "" : row[1];
  }
  std::set<std::string> codes;
  for (const auto& row : MarkdownTable(doc, "## Codes")) codes.insert(row[0]);

  const vorn::test::RunResult help = vorn::test::Run({vorn::test::HostPath(), "serve", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string answers = Between(help.out, "\nAnswers", "\nStops on");
  std::map<std::string, std::string> told;
  std::regex row(R"(^  (\d{3}) (?:code (\d+))?)");
  std::istringstream lines(answers);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, row)) told[match[1]] = match[2];
  }
  EXPECT_GE(told.size(), 10u) << answers;
  EXPECT_EQ(told, documented);

  std::regex named(R"(\b1\d\d\b)");  // the codes of the framework and the front end
  for (auto it = std::sregex_iterator(answers.begin(), answers.end(), named); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(codes.count(it->str()), 1u) << it->str() << " is named in --help, not in docs/errors.md";
  }
}

TEST(PageAssetsTest, ServesEachFileByteForByteWithTheTypeOfItsExtension) {
  const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                    {".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"},
                                                    {".json", "application/json"},
                                                    {".svg", "image/svg+xml"}};
  int files = 0;
  for (const vorn::serve::EmbeddedFile* f = vorn::serve::kEmbeddedFiles; f->url_path != nullptr; ++f, ++files) {
    const std::string path = f->url_path;
    SCOPED_TRACE(path);
    const std::string name = path == "/" ? "index.html" : path.substr(path.rfind('/') + 1);
    const vorn::serve::Asset* asset = vorn::serve::FindAsset(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->body, Source("web/" + name));
    EXPECT_EQ(asset->content_type, types.at(name.substr(name.rfind('.'))));
  }
  EXPECT_GT(files, 1);
  for (const char* absent : {"/index.html", "", "/app", "/APP.JS", "/app.js/", "//app.js", "/page_assets.h"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(vorn::serve::FindAsset(absent), nullptr);
  }
}

// Every file that the page or a module loads ("/x" in the HTML, "./x" in an
// import) is served: a file left out of the build shows here, not as a page
// that fails in the browser.
TEST(PageAssetsTest, ServesEveryFileThatThePageLoads) {
  std::set<std::string> wanted;
  std::regex html_link(R"re((?:src|href)="(/[^"]*)")re");
  std::regex js_import(R"re(\bfrom '\./([^']+)')re");
  for (const vorn::serve::EmbeddedFile* f = vorn::serve::kEmbeddedFiles; f->url_path != nullptr; ++f) {
    const std::string body(reinterpret_cast<const char*>(f->bytes), f->size);
    const std::regex& pattern = std::string(f->url_path) == "/" ? html_link : js_import;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern); it != std::sregex_iterator(); ++it) {
      std::string target = (*it)[1];
      wanted.insert(target[0] == '/' ? target : "/" + target);
    }
  }
  EXPECT_TRUE(wanted.count("/app.js") && wanted.count("/errors.json")) << "the links were not read";
  for (const std::string& path : wanted) EXPECT_NE(vorn::serve::FindAsset(path), nullptr) << path;
}

}  // namespace
