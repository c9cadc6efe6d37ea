#include "output_lines.h"

#include <gtest/gtest.h>

#include <vector>

#include "placeholder_page.h"

namespace quorvel::setup {
namespace {

std::vector<std::string> linesOf(const std::vector<std::string>& chunks, size_t limit) {
  std::vector<std::string> lines;
  OutputLines reader(limit, [&](const std::string& line) { lines.push_back(line); });
  for (const std::string& chunk : chunks) reader.append(chunk);
  reader.finish();
  return lines;
}

TEST(OutputLines, SplitsAtAnyLineEndAcrossChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one chunk", {"a\nbb\n"}, {"a", "bb"}},
      {"a line split over chunks", {"RE", "ADY http", "://x/\n"}, {"READY http://x/"}},
      {"carriage returns", {"one\rtwo\r\nthree"}, {"one", "two", "", "three"}},
      {"an end split from its line", {"abc", "\n", "\n"}, {"abc", ""}},
      {"a last line without an end", {"tail"}, {"tail"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(linesOf(c.chunks, 16), c.lines) << c.name;
}

TEST(OutputLines, ALineOverTheLimitIsDroppedWholeAndTheNextOneStillCounts) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"exactly the limit", {"12345678\n"}, {"12345678"}},
      {"one byte over", {"123456789\nok\n"}, {"ok"}},
      {"over the limit in pieces", {"READY h", "ttp://", "a/", "\nok\n"}, {"ok"}},
      {"over the limit at the end", {"123456789"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(linesOf(c.chunks, 8), c.lines) << c.name;
}

TEST(LastLines, KeepsTheLastNonEmptyLinesTrimmed) {
  EXPECT_EQ(lastLines("a\nb\n\n  c  \r\nd\n", 3), "b\nc\nd");
  EXPECT_EQ(lastLines("only", 3), "only");
  EXPECT_EQ(lastLines(" \n\n", 3), "");
  EXPECT_EQ(lastLines("", 3), "");
}

TEST(PlaceholderPage, TheNoteShowsTheErrorLinesEscaped) {
  EXPECT_NE(startingPage().find("Starting the installer"), std::string::npos);
  EXPECT_NE(startingPage().find("#271C30"), std::string::npos);
  std::string note = notAnsweringPage("npm <ERR> \"x\" & 'y'");
  EXPECT_NE(note.find("has not answered yet"), std::string::npos);
  EXPECT_NE(note.find("npm &lt;ERR&gt; &quot;x&quot; &amp; &#39;y&#39;"), std::string::npos) << note;
  EXPECT_EQ(note.find("<ERR>"), std::string::npos);
  EXPECT_EQ(notAnsweringPage("").find("<pre>"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::setup
