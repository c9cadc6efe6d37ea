/*
 * Pins the exact text of the program's JSON lines. jsonQuoted and jsonNumber produce the strings
 * and numbers, encodeJson builds a record from the fields it lists in QUORVEL_JSON_FIELDS, and
 * emitJSON writes the result to standard output as one line. A number that is not finite stops the
 * encoding with JsonEncodingError; emitJSON then writes a fallback line instead and sets a
 * process-wide note that jsonEncodingFailed reports.
 */
#include "frame/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::vision {
namespace {

TEST(JsonQuoted, EscapesWhatJsonNeedsAndTheSolidus) {
  struct Case {
    std::string in, out;
  };
  // Valid UTF-8 passes through unchanged, while each byte that is not part of a valid sequence
  // becomes one U+FFFD (EF BF BD): the cut sequence of two bytes gives two, the encoded surrogate
  // of three bytes gives three. The string with a zero byte is built with its length, 5, because a
  // plain literal would end at the zero.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"/tmp/a.mov", "\"\\/tmp\\/a.mov\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\""},
      {"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\xAC", "\"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\xAC\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x80", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

TEST(JsonNumber, ShortestFormThatReadsBack) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain digits are used up to 1e20 and down to 1e-6; 1e21 and 1e-7 switch to an exponent.
  const Case cases[] = {
      {1.0, "1"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {5e-324, "5e-324"},
      {-2.5e-8, "-2.5e-8"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1920, "1920"},
      {-3, "-3"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string text = jsonNumber(c.in, "x");
    EXPECT_EQ(text, c.out);
    double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(back, c.in);
    // Minus zero equals zero, so only the sign bit shows that "-0" was kept.
    EXPECT_EQ(std::signbit(back), std::signbit(c.in));
  }
}

TEST(JsonNumber, RefusesNonFiniteValuesNamingTheField) {
  EXPECT_THROW(jsonNumber(std::nan(""), "a"), JsonEncodingError);
  EXPECT_THROW(jsonNumber(INFINITY, "a"), JsonEncodingError);
  try {
    jsonNumber(-INFINITY, "frames[2].x");
    FAIL();
  } catch (const JsonEncodingError& e) {
    // The caller's field path has to reach the message, or nobody could tell which value was at
    // fault.
    EXPECT_NE(std::string(e.what()).find("frames[2].x"), std::string::npos);
  }
}

struct Point {
  double x = 0;
  double y = 0;
  QUORVEL_JSON_FIELDS(x, y)
};

struct Frame {
  int frame = 0;
  std::optional<Point> center;
  std::vector<double> scales;
  QUORVEL_JSON_FIELDS(frame, center, scales)
};

// The fields are deliberately not in alphabetical order, so the expected text shows that the keys
// are sorted.
struct Sample {
  bool ok = true;
  std::string output_path;
  std::vector<Frame> frames;
  int64_t frame_count = 0;
  std::optional<std::string> note;
  std::vector<std::optional<int>> gaps;
  std::map<std::string, int> counts;
  float ratio = 0.5f;
  QUORVEL_JSON_FIELDS(ok, output_path, frames, frame_count, note, gaps, counts, ratio)
};

TEST(EncodeJson, SortsKeysNestsRecordsAndLeavesOutAbsentOptionals) {
  Sample s;
  s.output_path = "/tmp/a.mov";
  s.frames = {{0, Point{1.5, 2}, {1, 0.25}}, {1, std::nullopt, {}}};
  s.frame_count = 2;
  s.gaps = {3, std::nullopt};
  s.counts = {{"b", 2}, {"a", 1}};
  // An absent optional field loses its key, as center does in the second frame, but an absent list
  // element is written as null so that later elements keep their positions.
  EXPECT_EQ(encodeJson(s),
            "{\"counts\":{\"a\":1,\"b\":2},\"frame_count\":2,"
            "\"frames\":[{\"center\":{\"x\":1.5,\"y\":2},\"frame\":0,\"scales\":[1,0.25]},{\"frame\":1,\"scales\":[]}],"
            "\"gaps\":[3,null],\"ok\":true,\"output_path\":\"\\/tmp\\/a.mov\",\"ratio\":0.5}");
  s.note = "hi";
  EXPECT_NE(encodeJson(s).find("\"note\":\"hi\""), std::string::npos);
}

TEST(EncodeJson, NonFiniteNestedValueFailsTheWholeRecord) {
  Sample s;
  s.frames = {{0, Point{std::nan(""), 0}, {}}};
  try {
    encodeJson(s);
    FAIL();
  } catch (const JsonEncodingError& e) {
    // The path is built up through the list index and the nested record.
    EXPECT_NE(std::string(e.what()).find("frames[0].center.x"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find('"'), std::string::npos);
  }
}

TEST(EmitJson, WritesOneLineAndTheFallbackForNaN) {
  Point p{std::nan(""), 1};
  ::testing::internal::CaptureStdout();
  emitJSON(Point{0.5, 3});
  emitJSON(p);
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string first = "{\"x\":0.5,\"y\":3}\n";
  ASSERT_EQ(out.substr(0, first.size()), first);
  std::string second = out.substr(first.size());
  // Here ok comes before error, unlike the sorted keys of a normal record. Only the start and end
  // are compared, leaving the reason's wording free.
  EXPECT_EQ(second.rfind("{\"ok\":false,\"error\":\"JSON encoding failed: ", 0), 0u);
  EXPECT_EQ(second.substr(second.size() - 3), "\"}\n");
}

// The fallback line reports a failure, so the run's status must say so too (main reads this).
TEST(EmitJson, AnEncodingFailureIsNotedForTheExitStatus) {
  // A fresh process: the note is process-wide and other tests here set it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the note was still clear after the good record and set after
  // the NaN one.
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        emitJSON(Point{0.5, 3});
        const bool afterGoodRecord = jsonEncodingFailed();
        emitJSON(Point{std::nan(""), 1});
        ::testing::internal::GetCapturedStdout();
        std::_Exit(!afterGoodRecord && jsonEncodingFailed() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::vision
