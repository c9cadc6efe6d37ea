// The statistics over keyframe pairs, with each pair's registration answer given by a table, so
// that each method's rules (which pairs, which fall-back, how many are enough) show directly.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "stabilize/residual.h"

namespace {

using namespace quorvel::vision;

using PairKey = std::pair<size_t, size_t>;

struct ScriptedPairs {
  std::map<PairKey, PairResidual> answers;  // pairs not listed fail
  std::vector<PairKey> asked;

  KeyframePairMeasure measure() {
    return [this](size_t ref, size_t cur) -> std::optional<PairResidual> {
      asked.emplace_back(ref, cur);
      auto it = answers.find({ref, cur});
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
};

StabilizeTargetPaths flatPaths(size_t n) {
  return {std::vector<double>(n, 0), std::vector<double>(n, 0), std::vector<double>(n, 0)};
}

TEST(KeyframeResidualStatistics, OneKeyframeMeasuresNothing) {
  for (StabilizeMethod method : {StabilizeMethod::noMotion, StabilizeMethod::smoothMotion}) {
    ScriptedPairs pairs;
    KeyframeResidual r = keyframeResidualStatistics({0}, flatPaths(1), method, pairs.measure());
    EXPECT_EQ(r.measured, 0);
    EXPECT_EQ(r.roll, 0);
    EXPECT_TRUE(pairs.asked.empty());
  }
}

TEST(KeyframeResidualStatistics, NoMotionComparesEveryKeyframeWithTheMiddleOne) {
  ScriptedPairs pairs;
  keyframeResidualStatistics({0, 10, 20, 30}, flatPaths(31), StabilizeMethod::noMotion, pairs.measure());
  EXPECT_EQ(pairs.asked, (std::vector<PairKey>{{2, 0}, {2, 1}, {2, 3}}));
}

TEST(KeyframeResidualStatistics, NoMotionSpreadOfTheOffsets) {
  struct Case {
    const char* name;
    std::map<PairKey, PairResidual> answers;
    double measured, roll;
  } cases[] = {
      {"both pairs fail", {}, 0, 0},
      {"offsets ±2 px, rolls ±1 degree",
       {{{1, 0}, {2, 0, 1, true}}, {{1, 2}, {-2, 0, -1, true}}},
       std::sqrt(8.0 / 3),
       std::sqrt(2.0 / 3)},
      // A translation-only pair adds its shift but not its roll.
      {"one pair without homography", {{{1, 0}, {0, 3, 0, false}}, {{1, 2}, {0, -3, 2, true}}}, std::sqrt(18.0 / 3), 1},
      {"only one pair", {{{1, 2}, {4, 0, 1, true}}}, 2, 0.5},
  };
  for (const Case& c : cases) {
    ScriptedPairs pairs{c.answers, {}};
    KeyframeResidual r =
        keyframeResidualStatistics({0, 5, 10}, flatPaths(11), StabilizeMethod::noMotion, pairs.measure());
    EXPECT_NEAR(r.measured, c.measured, 1e-12) << c.name;
    EXPECT_NEAR(r.roll, c.roll, 1e-12) << c.name;
  }
}

TEST(KeyframeResidualStatistics, SmoothMotionComparesConsecutiveKeyframes) {
  ScriptedPairs pairs;
  keyframeResidualStatistics({0, 10, 20, 30}, flatPaths(31), StabilizeMethod::smoothMotion, pairs.measure());
  EXPECT_EQ(pairs.asked, (std::vector<PairKey>{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(KeyframeResidualStatistics, SmoothMotionNeedsHalfThePairs) {
  PairResidual one{1, 0, 0, true};
  struct Case {
    const char* name;
    std::vector<int> frames;
    std::map<PairKey, PairResidual> answers;
  } cases[] = {
      {"K = 5 with one success", {0, 1, 2, 3, 4}, {{{0, 1}, one}}},
      {"K = 2 failing", {0, 1}, {}},
      {"K = 2 succeeding: two points lie on their line", {0, 1}, {{{0, 1}, one}}},
  };
  for (const Case& c : cases) {
    ScriptedPairs pairs{c.answers, {}};
    KeyframeResidual r =
        keyframeResidualStatistics(c.frames, flatPaths(5), StabilizeMethod::smoothMotion, pairs.measure());
    EXPECT_EQ(r.measured, 0) << c.name;
    EXPECT_EQ(r.roll, 0) << c.name;
  }
}

TEST(KeyframeResidualStatistics, SmoothMotionFillsFailedPairsFromTheTargetPath) {
  // Keyframes 0, 10, 20. The first pair measures 1 px right (translation only); the second
  // fails and counts the path's motion, 0 px and 1 degree. A = [0, 1, 1] around its line leaves
  // −1/6, 1/3, −1/6; C = [0, 1, 2] (the roll of the path both times) is straight.
  StabilizeTargetPaths paths = flatPaths(21);
  for (size_t i = 0; i < paths.rot.size(); ++i) paths.rot[i] = 0.1 * static_cast<double>(i);
  ScriptedPairs pairs{{{{0, 1}, {1, 0, 0, false}}}, {}};
  KeyframeResidual r = keyframeResidualStatistics({0, 10, 20}, paths, StabilizeMethod::smoothMotion, pairs.measure());
  EXPECT_NEAR(r.measured, std::sqrt(1.0 / 18), 1e-12);
  EXPECT_NEAR(r.roll, 0, 1e-12);

  // With a measured roll instead, C = [0, 3, 4] is not straight.
  ScriptedPairs rolled{{{{0, 1}, {1, 0, 3, true}}}, {}};
  r = keyframeResidualStatistics({0, 10, 20}, paths, StabilizeMethod::smoothMotion, rolled.measure());
  EXPECT_NEAR(r.roll, std::sqrt((1.0 / 9 + 4.0 / 9 + 1.0 / 9) / 3), 1e-12);
}

TEST(MakeStabilizedFrameImage, TurnsClockwiseOnScreenThenShifts) {
  PixelBuffer frame = PixelBuffer::create(200, 100);
  StabilizedFrameImage image = makeStabilizedFrameImage(frame, 5, 7, 90, 200, 100);
  // y-up: the point right of the centre goes below it (clockwise on screen), then 5 right, 7 down.
  Point2 p = applyTransform(image.transform, {150, 50});
  EXPECT_NEAR(p.x, 100 + 5, 1e-9);
  EXPECT_NEAR(p.y, 50 - 50 - 7, 1e-9);
}

}  // namespace
