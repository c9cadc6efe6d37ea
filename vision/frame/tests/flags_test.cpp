/*
 * Pins how command-line tokens become typed settings. parseFlags turns the token list into a map
 * from name to text, and the read functions look a name up and interpret its text, giving nothing
 * or a fallback when it does not fit. Each lookup is also remembered inside the Flags object, even
 * through a const reference, and the unread-flag warning is worked out from that record. A
 * driver's reads therefore have to come before the warning is built, as they do in the test of it
 * here.
 */
#include "frame/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::vision {
namespace {

// A token after a flag is its value unless it starts with two dashes, so "-5" is taken as a value
// while "--b" leaves the flag before it as "true". Tokens that neither start with two dashes nor
// follow a flag are dropped, and a repeated flag keeps its last value. An equals sign is not
// split: "--a=5" is a flag named "a=5".
TEST(ParseFlags, TableOfTokenLists) {
  struct Case {
    std::vector<std::string> args;
    Flags expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--a", "--b", "v"}, {{"a", "true"}, {"b", "v"}}},
      {{"--a"}, {{"a", "true"}}},
      {{"x", "--a", "1", "y", "--a", "2"}, {{"a", "2"}}},
      {{"--a", "-5"}, {{"a", "-5"}}},
      {{"--a=5"}, {{"a=5", "true"}}},
      {{"--", "v"}, {{"", "v"}}},
      {{"stray", "-x", "--box", "1,2,3,4"}, {{"box", "1,2,3,4"}}},
      {{"--a", "--", "--b"}, {{"a", "true"}, {"", "true"}, {"b", "true"}}},
      {{"--name", ""}, {{"name", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlags(c.args), c.expected);
}

TEST(ReadNumber, WholeTextOrNothing) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Text that only starts like a number gives nothing, and neither spaces nor hexadecimal are
  // accepted. A number too large for a double is not refused: "1e999" reads as infinity, so
  // callers that need a finite value have to bound it.
  const Case cases[] = {
      {"1", 1.0},     {"-5", -5.0},        {"+2.5", 2.5}, {"0.25", 0.25}, {".5", 0.5},   {"1e3", 1000.0},
      {"1E-2", 0.01}, {"1e999", INFINITY}, {"abc", {}},   {"", {}},       {" 1", {}},    {"1 ", {}},
      {"1,5", {}},    {"+-1", {}},         {"--1", {}},   {"0x10", {}},   {"1.2.3", {}}, {"+", {}},
  };
  for (const auto& c : cases) {
    Flags flags{{"n", c.text}};
    EXPECT_EQ(readNumber(flags, "n"), c.value) << "'" << c.text << "'";
  }
  EXPECT_EQ(readNumber({}, "n"), std::nullopt);
  // NaN compares unequal to itself, so a table row with EXPECT_EQ could not check it.
  auto nan = readNumber({{"n", "nan"}}, "n");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ReadInteger, Base10WithOptionalSign) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // Stricter than readNumber: "1e3" is 1000 there but nothing here, and so is "1.0". The
  // twenty-digit text does not fit in 64 bits and gives nothing rather than the nearest limit.
  const Case cases[] = {
      {"10", 10},  {"-3", -3}, {"+7", 7},  {"007", 7}, {"1.0", {}},
      {"1e3", {}}, {"", {}},   {" 4", {}}, {"4x", {}}, {"99999999999999999999", {}},
      {"+-2", {}}, {"0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(readInteger({{"i", c.text}}, "i"), c.value) << "'" << c.text << "'";
}

TEST(ReadBool, ExactAndLowercasedComparison) {
  struct Case {
    std::string text;
    bool exact, lowercased;
  };
  // A flag that is present with any other text here, such as "yes" or "1", reads as false, not as
  // absent.
  const Case cases[] = {
      {"true", true, true}, {"TRUE", false, true},   {"True", false, true},   {"yes", false, false},
      {"1", false, false},  {"false", false, false}, {" true", false, false},
  };
  for (const auto& c : cases) {
    Flags flags{{"b", c.text}};
    EXPECT_EQ(readBool(flags, "b", BoolMatch::exact), c.exact) << c.text;
    EXPECT_EQ(readBool(flags, "b", BoolMatch::lowercased), c.lowercased) << c.text;
  }
  // A bare switch works because parseFlags stores "true" for it. An absent flag gives nothing,
  // which lets a caller tell it from an explicit false.
  EXPECT_EQ(readBool(parseFlags({"--b"}), "b", BoolMatch::exact), true);
  EXPECT_EQ(readBool({}, "b", BoolMatch::exact), std::nullopt);
}

// Absent, unreadable and NaN text take the fallback; everything, the fallback too, lands in range.
TEST(ReadClampedNumber, FallbackThenClamp) {
  struct Case {
    std::optional<std::string> text;
    double fallback, low, high, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Infinite text is readable, so it is clamped rather than replaced: "1e999" in 0 to 50 gives 50,
  // and "inf" survives only where the range itself is unbounded.
  const Case cases[] = {
      {std::nullopt, 65, 0, 100, 65},
      {"abc", 65, 0, 100, 65},
      {" 40", 65, 0, 100, 65},
      {"nan", 65, 0, 100, 65},
      {"-nan", 0.4, 0, 1, 0.4},
      {"40", 65, 0, 100, 40},
      {"+12.5", 0, -20, 20, 12.5},
      {"-35.5", 0, -20, 20, -20},
      {"101", 0, 0, 100, 100},
      {"0", 50, 1, 100, 1},
      {"1e999", 0, 0, 50, 50},
      {"-1e999", 0, 0, 100, 0},
      {"inf", 0, -inf, inf, inf},
      {std::nullopt, 150, 0, 100, 100},
      // -0 reads as 0: the results echo the value, and "-0" is no setting anyone wrote on purpose.
      {"-0", 0, 0, 50, 0},
      {"-0", 0, -20, 20, 0},
      {"-0.0e5", 3, -inf, inf, 0},
  };
  for (const Case& c : cases) {
    Flags flags;
    // Leaving the entry out tests a flag that was not given, which is a different case from one
    // given with empty text.
    if (c.text) flags["n"] = *c.text;
    const double got = readClampedNumber(flags, "n", c.fallback, c.low, c.high);
    EXPECT_EQ(got, c.want) << c.text.value_or("(absent)") << " in [" << c.low << ", " << c.high << "]";
    // Zero and minus zero compare equal, so the sign needs its own check for the "-0" rows to mean
    // anything.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text.value_or("(absent)");
  }
}

// Spaces and tabs around a piece are trimmed, and empty or unreadable pieces vanish without an
// error: "1,x,2" gives two values. A caller that needs a fixed count has to check the size. Empty
// text gives an empty list, an absent flag nothing.
TEST(ReadNumberList, SplitsTrimsAndDropsPieces) {
  struct Case {
    std::string text;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"100,120,200,150", {100, 120, 200, 150}},
      {" 1 , 2 ,3 ", {1, 2, 3}},
      {"1,,2,", {1, 2}},
      {"1,x,2", {1, 2}},
      {"", {}},
      {"-1.5,\t2e1", {-1.5, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(readNumberList({{"l", c.text}}, "l"), c.values) << c.text;
  EXPECT_EQ(readNumberList({}, "l"), std::nullopt);
}

// What the driver looked up, given or not, decides what is unread; the warning names the unread
// flags with the nearest name read.
TEST(UnreadFlags, WarningNamesEachWithTheNearestNameRead) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> warning;
  };
  // An equals sign in the name changes the hint to the spaced form, with the word "value" when
  // nothing follows the sign. With several unread flags the hints move into parentheses, and a
  // name with no near match, such as "colour", gets none.
  const std::vector<Case> cases = {
      {{"--input", "a.mp4", "--method", "no_motion"}, std::nullopt},
      {{"--metod", "tripod"}, "Ignored unknown flag --metod; did you mean --method?"},
      {{"--METHOD", "tripod"}, "Ignored unknown flag --METHOD; did you mean --method?"},
      {{"--colour", "red"}, "Ignored unknown flag --colour."},
      {{"--input=a.mp4"}, "Ignored unknown flag --input=a.mp4; did you mean --input a.mp4?"},
      {{"--max-frame=", "5"}, "Ignored unknown flag --max-frame=; did you mean --max-frames value?"},
      {{"--", "x"}, "Ignored unknown flag --."},
      {{"--smoothnes", "9", "--zz"}, "Ignored unknown flags --smoothnes (did you mean --smoothness?), --zz."},
  };
  for (const Case& c : cases) {
    const Flags flags = parseFlags(c.args);
    // These lookups are what make the four names known. Without them even a correct "--input"
    // would be reported.
    for (const char* name : {"input", "method", "max-frames", "smoothness"}) readText(flags, name);
    EXPECT_EQ(unreadFlagsWarning(flags), c.warning) << c.args[0];
  }
  // Given as b then a, but listed as a then b: the order is by name, not by position on the
  // command line.
  const Flags flags = parseFlags({"--b", "1", "--a"});
  EXPECT_EQ(unreadFlags(flags), (std::vector<std::string>{"a", "b"}));
  readBool(flags, "a", BoolMatch::exact);
  // Looking up a flag nobody gave adds it to the names read but leaves the unread list alone.
  readNumber(flags, "never-given");
  EXPECT_EQ(unreadFlags(flags), (std::vector<std::string>{"b"}));
  EXPECT_EQ(flags.namesRead(), (std::set<std::string>{"a", "never-given"}));
}

TEST(EqualsFormHint, OnlyForAMissingFlagGivenWithEquals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string want;
  };
  // "--input=clip.mp4" is stored under the name "input=clip.mp4", so the lookup of "input" fails
  // and the message says it is missing. The hint is added only if the part before the equals sign
  // is exactly the flag the message calls missing; "--inputs=a" does not count.
  const std::vector<Case> cases = {
      {{"--input=clip.mp4"},
       "Missing required --input <videoPath>",
       "Missing required --input <videoPath> (use --input clip.mp4)"},
      {{"--box=1,2,3,4"},
       "Missing required --box x,y,w,h (top-left pixel coordinates)",
       "Missing required --box x,y,w,h (top-left pixel coordinates) (use --box 1,2,3,4)"},
      {{"--output="},
       "Missing required --output <mask.png>",
       "Missing required --output <mask.png> (use --output value)"},
      {{"--inputs=a"}, "Missing required --input <videoPath>", "Missing required --input <videoPath>"},
      {{"--input", "a"}, "Missing required --output <outputPath>", "Missing required --output <outputPath>"},
      {{"--input=a"}, "No frames decoded for stabilize.", "No frames decoded for stabilize."},
  };
  for (const Case& c : cases) EXPECT_EQ(withEqualsFormHint(parseFlags(c.args), c.message), c.want);
}

}  // namespace
}  // namespace quorvel::vision
