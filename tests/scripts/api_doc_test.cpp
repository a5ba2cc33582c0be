// Every curl example of docs/api.md, run in order against a server started
// as make run starts it, answers what the page shows.
#include <gtest/gtest.h>

#include <sstream>

#include "make_run.h"

namespace {

struct Block {
  std::string lang;
  std::string text;
  int line;                   // of the opening fence
  bool follows_block = false;  // only blank lines since the previous block
};

std::vector<Block> FencedBlocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  bool only_blank = false;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (open != nullptr) {
      if (line == "```") {
        open = nullptr;
        only_blank = true;
      } else {
        open->text += line + "\n";
      }
    } else if (line.rfind("```", 0) == 0) {
      blocks.push_back({line.substr(3), "", number, only_blank && !blocks.empty()});
      open = &blocks.back();
    } else if (!line.empty()) {
      only_blank = false;
    }
  }
  return blocks;
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

TEST(ApiDoc, EveryCurlExampleAnswersAsShown) {
  vorn::test::MakeRun server(vorn::test::Env{{"PORT", "0"}, {"WORKERS", "2"}});
  ASSERT_TRUE(server.Serving()) << server.Output() << server.Errors();
  const std::vector<Block> blocks = FencedBlocks(vorn::test::ReadFile(vorn::test::SourceDir() + "/docs/api.md"));
  // The page is written for make run in the checkout, on its default port.
  auto for_this_server = [&](std::string text) {
    ReplaceAll(&text, "http://127.0.0.1:5000/", server.Url());
    ReplaceAll(&text, "build/devroot", "'" + vorn::test::DevRoot() + "'");
    return text;
  };
  std::string setup = "set -euo pipefail\n";
  bool ran_an_example = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].lang != "sh") continue;
    const bool example = i + 1 < blocks.size() && blocks[i + 1].lang == "json" && blocks[i + 1].follows_block;
    if (!example) {
      setup += for_this_server(blocks[i].text);
      continue;
    }
    SCOPED_TRACE("docs/api.md:" + std::to_string(blocks[i].line));
    const Json::Value expected = vorn::test::ParseJson(blocks[i + 1].text);
    EXPECT_EQ(vorn::test::ShellJson(setup + for_this_server(blocks[i].text)), expected);
    ran_an_example = true;
  }
  EXPECT_TRUE(ran_an_example) << "no sh block followed by a json block in docs/api.md";
}

}  // namespace
