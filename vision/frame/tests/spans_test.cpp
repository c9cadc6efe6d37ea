/*
 * Checks the grouping of per-frame confidences below a threshold into spans, and one span's JSON
 * text. Each table row goes through buildLowConfidenceSpans, and valuesOf copies the result into a
 * comparable type. The lists are compared whole, so the number and order of spans count too.
 */
#include "frame/spans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::vision {
namespace {

// Filled by position in valuesOf and in the table, so reordering the fields changes what each
// number means; end_frame is inclusive, and the doubles must match exactly.
struct SpanValues {
  int start_frame, end_frame;
  double start_sec, end_sec, min_confidence;
  bool operator==(const SpanValues&) const = default;
};

std::vector<SpanValues> valuesOf(const std::vector<LowConfidenceSpan>& spans) {
  std::vector<SpanValues> out;
  for (const auto& s : spans) out.push_back({s.start_frame, s.end_frame, s.start_sec, s.end_sec, s.min_confidence});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SpanValues.
void PrintTo(const SpanValues& s, std::ostream* os) {
  *os << "{" << s.start_frame << "-" << s.end_frame << " " << s.start_sec << "-" << s.end_sec << " min "
      << s.min_confidence << "}";
}

TEST(BuildLowConfidenceSpans, TableOfCases) {
  // An ordered comparison with NaN is false, so a NaN confidence does not count as below 0.4.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> confidences;
    std::vector<double> times;
    double threshold;
    std::vector<SpanValues> expected;
  };
  // In the rounding row, 0.123456 * 10000 is 1234.56, which rounds to 1235 and gives 0.1235.
  const Case cases[] = {
      {"one run inside", {0.9, 0.3, 0.2, 0.8}, {0, 0.04, 0.08, 0.12}, 0.4, {{1, 2, 0.04, 0.08, 0.2}}},
      {"equal to the threshold is not low", {0.4, 0.4, 0.39, 0.4}, {0, 1, 2, 3}, 0.4, {{2, 2, 2, 2, 0.39}}},
      {"equality does not extend a run", {0.1, 0.4, 0.1}, {0, 1, 2}, 0.4, {{0, 0, 0, 0, 0.1}, {2, 2, 2, 2, 0.1}}},
      {"all frames low", {0.1, 0.2, 0.05}, {0, 0.5, 1}, 0.4, {{0, 2, 0, 1, 0.05}}},
      {"run reaching the end", {0.9, 0.9, 0.3, 0.1}, {0, 1, 2, 3}, 0.4, {{2, 3, 2, 3, 0.1}}},
      {"one-frame runs", {0.1, 0.9, 0.2, 0.9}, {0, 1, 2, 3}, 0.4, {{0, 0, 0, 0, 0.1}, {2, 2, 2, 2, 0.2}}},
      {"NaN is not low and splits runs", {0.1, nan, 0.2}, {0, 1, 2}, 0.4, {{0, 0, 0, 0, 0.1}, {2, 2, 2, 2, 0.2}}},
      {"empty input", {}, {}, 0.4, {}},
      {"no times", {0.1, 0.2}, {}, 0.4, {}},
      {"no confidences", {}, {0, 1}, 0.4, {}},
      {"shorter times limit the scan", {0.9, 0.1, 0.1, 0.1}, {0, 1}, 0.4, {{1, 1, 1, 1, 0.1}}},
      {"shorter confidences limit the scan", {0.1, 0.9}, {0, 1, 2, 3}, 0.4, {{0, 0, 0, 0, 0.1}}},
      {"times and minimum rounded to four places",
       {0.123456, 0.9},
       {0.033366666, 1},
       0.4,
       {{0, 0, 0.0334, 0.0334, 0.1235}}},
      {"threshold 0 finds nothing", {0, 0, 0}, {0, 1, 2}, 0, {}},
  };
  for (const auto& c : cases) {
    // The rows share this one check; c.what tells which of them failed.
    EXPECT_EQ(valuesOf(buildLowConfidenceSpans(c.confidences, c.times, c.threshold)), c.expected) << c.what;
  }
}

TEST(BuildLowConfidenceSpans, WritesItsKeysInSortedOrder) {
  auto spans = buildLowConfidenceSpans({0.2}, {0.5}, 0.4);
  // Ends the test on an empty result, before spans[0] is read.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(encodeJson(spans[0]),
            "{\"end_frame\":0,\"end_sec\":0.5,\"min_confidence\":0.2,\"start_frame\":0,\"start_sec\":0.5}");
}

}  // namespace
}  // namespace quorvel::vision
