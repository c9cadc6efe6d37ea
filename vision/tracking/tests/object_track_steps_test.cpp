/*
 * Pins down the separate steps of object tracking with small hand-computed inputs. The tests
 * follow the data: a pixel box becomes a normalised seed, a tracker answer becomes a sample in
 * pixels and percent, the scale series is smoothed, and warning texts are built from the totals.
 * Only the sample step carries state between calls, through the last good position and the held
 * counter that the caller passes in.
 */
#include "tracking/object_track_steps.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::vision {
namespace {

TEST(SeedObservationBox, NormalisedBottomLeftAndClamped) {
  struct Case {
    const char* what;
    PixelBox box;
    NormalizedRect expected;
  };
  // A 200 × 100 frame.
  const Case cases[] = {
      {"inside", {20, 10, 40, 30}, {0.1, 0.6, 0.2, 0.3}},
      {"negative x starts at 0", {-20, 10, 40, 30}, {0, 0.6, 0.2, 0.3}},
      {"beyond the right edge: origin 0.99, width cut to 0.01", {250, 10, 40, 30}, {0.99, 0.6, 0.01, 0.3}},
      {"below the bottom: y clamped to 0", {20, 90, 40, 30}, {0.1, 0, 0.2, 0.3}},
      {"tiny box raised to 0.005", {20, 10, 0.5, 0.2}, {0.1, 0.898, 0.005, 0.005}},
  };
  // The pixel box counts y from the top, so the first case gives y = (100 − 10 − 30) / 100 = 0.6.
  // The tiny box gets 0.898 from its real height of 0.2, before the height is raised to 0.005.
  for (const auto& c : cases) {
    NormalizedRect r = seedObservationBox(c.box, 200, 100);
    EXPECT_NEAR(r.x, c.expected.x, 1e-12) << c.what;
    EXPECT_NEAR(r.y, c.expected.y, 1e-12) << c.what;
    EXPECT_NEAR(r.width, c.expected.width, 1e-12) << c.what;
    EXPECT_NEAR(r.height, c.expected.height, 1e-12) << c.what;
  }
}

TEST(AcceptanceFloor, HoldingRaisesIt) {
  EXPECT_EQ(acceptanceFloor(false, 0.4), 0.05);
  EXPECT_EQ(acceptanceFloor(true, 0.4), 0.2);
  EXPECT_EQ(acceptanceFloor(true, 0.2), 0.15);
  EXPECT_EQ(acceptanceFloor(true, 1.0), 0.5);
}

TEST(TrackedFrameSample, HoldingAndTheLastGoodState) {
  // First box 20 × 10 at (10, 20) in a 100 × 100 frame; the tracker answers a box twice as wide at
  // normalised (0.5, 0.5): pixels x 50, y 100 − 50 − 10 = 40.
  const PixelBox first{10, 20, 20, 10};
  const NormalizedRect b{0.5, 0.5, 0.4, 0.1};
  struct Case {
    const char* what;
    bool holding;
    double c;
    bool held;
    bool updatesLastGood;
  };
  const Case cases[] = {
      {"holding, confidence at the threshold: not low", true, 0.4, false, true},
      {"holding, confidence below: held", true, 0.39, true, false},
      {"not holding, confidence below: reported, not trusted", false, 0.39, false, false},
      {"not holding, confidence above", false, 0.9, false, true},
  };
  for (const auto& c : cases) {
    TrackStepSettings s{first, 100, 100, 0.4, c.holding};
    // Rebuilt for each case, so an accepted box cannot leak into the next one.
    LastGoodState lastGood = initialLastGood(first);
    int held = 0;
    RawTrackObjectSample sample = trackedFrameSample(s, 1.5, b, c.c, lastGood, held);
    EXPECT_EQ(held, c.held ? 1 : 0) << c.what;
    EXPECT_EQ(sample.timeSec, 1.5);
    EXPECT_EQ(sample.confidence, c.c);
    // The answer is 0.4 · 100 = 40 px wide against 20 at first, hence 200 %, and this holds even
    // when the position is held.
    EXPECT_DOUBLE_EQ(sample.rawScaleX, 200) << c.what;  // raw scales always from the answer
    EXPECT_DOUBLE_EQ(sample.rawScaleY, 100) << c.what;
    if (c.held) {
      EXPECT_EQ(sample.x, 10) << c.what;
      EXPECT_EQ(sample.y, 20) << c.what;
      EXPECT_EQ(sample.centerX, 20) << c.what;
      // A held sample repeats the initial last good state, whose scale is 100 %, although the raw
      // scales beside it say 200 and 100.
      EXPECT_EQ(sample.uniformScale, 100) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(sample.x, 50) << c.what;
      EXPECT_DOUBLE_EQ(sample.y, 40) << c.what;
      EXPECT_DOUBLE_EQ(sample.centerX, 70) << c.what;
      EXPECT_DOUBLE_EQ(sample.centerY, 45) << c.what;
      // The uniform scale is the geometric mean of the two axis ratios: √(2 · 1) = 1.414, or about
      // 141 %.
      EXPECT_DOUBLE_EQ(sample.uniformScale, 100 * std::sqrt(2.0)) << c.what;
    }
    // Low confidence without holding is the case to watch: the sample reports the new x of 50, yet
    // the last good x stays at 10.
    EXPECT_DOUBLE_EQ(lastGood.x, c.updatesLastGood ? 50 : 10) << c.what;
  }
}

// The answer measures 0.001 · 100 = 0.1 px and is raised to 1. Scales follow the raised size: 1 /
// 4 of the first box is 25 % on both axes, so the uniform scale is 25 as well.
TEST(TrackedFrameSample, SizeAtLeastOnePixel) {
  TrackStepSettings s{{0, 0, 4, 4}, 100, 100, 0.4, false};
  LastGoodState lastGood = initialLastGood(s.first);
  int held = 0;
  RawTrackObjectSample sample = trackedFrameSample(s, 0, {0.5, 0.5, 0.001, 0.001}, 0.9, lastGood, held);
  EXPECT_EQ(sample.width, 1);
  EXPECT_EQ(sample.height, 1);
  EXPECT_DOUBLE_EQ(sample.rawScaleX, 25);
  EXPECT_DOUBLE_EQ(sample.uniformScale, 25);
}

TEST(SmoothUniformScales, ShortSeriesUnchanged) {
  // Compared exactly, so a series this short must come back without even rounding differences.
  EXPECT_EQ(smoothUniformScales({100, 180}, 30, 65), (std::vector<double>{100, 180}));
  EXPECT_EQ(smoothUniformScales({}, 30, 65), std::vector<double>{});
}

TEST(SmoothUniformScales, MedianRemovesPulsesAndGaussianKeepsRamps) {
  std::vector<double> pulse(40, 100);
  pulse[20] = 300;
  pulse[21] = 250;  // two-frame pulse: the five-frame median removes it
  // A five-frame window holds at most two pulse values, for example 100, 300, 250, 100, 100, whose
  // median is 100. The Gaussian must then keep a constant series constant, which needs weights
  // that sum to 1.
  for (double v : smoothUniformScales(pulse, 30, 65)) EXPECT_NEAR(v, 100, 1e-9);

  std::vector<double> ramp;
  for (int i = 0; i < 200; ++i) ramp.push_back(100 + 0.5 * i);
  auto smoothed = smoothUniformScales(ramp, 30, 10);
  // A symmetric kernel leaves a straight line alone away from the ends.
  for (int i = 60; i < 140; ++i) EXPECT_NEAR(smoothed[static_cast<size_t>(i)], ramp[static_cast<size_t>(i)], 1e-9) << i;
  // At the ends the clamped edge pulls toward the end value.
  EXPECT_GT(smoothed[0], ramp[0]);
  EXPECT_LT(smoothed[199], ramp[199]);
}

TEST(SmoothUniformScales, StrengthWidensTheKernel) {
  // Square wave of period 20 frames: stronger smoothing leaves less of it.
  std::vector<double> wave;
  for (int i = 0; i < 120; ++i) wave.push_back((i / 10) % 2 ? 130 : 100);
  auto spread = [&](double strength) {
    auto s = smoothUniformScales(wave, 30, strength);
    double lo = 1e9, hi = -1e9;
    // Skips 30 frames at each end to avoid edge effects and covers three whole periods, so both
    // levels of the wave are seen.
    for (int i = 30; i < 90; ++i) {
      lo = std::min(lo, s[static_cast<size_t>(i)]);
      hi = std::max(hi, s[static_cast<size_t>(i)]);
    }
    return hi - lo;
  };
  // The unsmoothed spread is 130 − 100 = 30. Runs of ten frames survive a five-frame median, so
  // the narrowing comes from the Gaussian.
  EXPECT_GT(spread(5), spread(30));
  EXPECT_GT(spread(30), spread(100));
  EXPECT_LT(spread(100), 5.0);
  // The frame rate sets the time scale: the same strength at 120 fps smooths more than at 12.
  auto at = [&](double fps) {
    auto s = smoothUniformScales(wave, fps, 30);
    // Frame 55 lies inside the 130 run of frames 50 to 59. Stronger smoothing pulls it toward the
    // wave's mean of 115, so a smaller distance from 115 means a wider kernel.
    return s[55];
  };
  EXPECT_LT(std::fabs(at(120) - 115), std::fabs(at(12) - 115));
}

TEST(WarningNumber, ShortestWithOneDecimal) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers gain a trailing .0, while other values keep every digit needed to read back the
  // same double, as the last case shows with 17 digits.
  const Case cases[] = {{0.4, "0.4"},
                        {1, "1.0"},
                        {87.25, "87.25"},
                        {100, "100.0"},
                        {0, "0.0"},
                        {-3, "-3.0"},
                        {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(warningNumber(c.value), c.text) << c.value;
}

TEST(TrackObjectWarnings, ExactTexts) {
  // Zero spans give no warning, even with a non-zero count of held frames.
  EXPECT_FALSE(lowConfidenceWarning(0, 0.4, true, 3));
  EXPECT_EQ(
      lowConfidenceWarning(2, 0.4, true, 7).value(),
      "Detected 2 low-confidence span(s) (confidence < 0.4); held last good position on 7 low-confidence frame(s).");
  EXPECT_EQ(lowConfidenceWarning(1, 1.0, false, 0).value(),
            "Detected 1 low-confidence span(s) (confidence < 1.0); consider --hold-on-low-confidence true to prevent "
            "position drift during dropouts.");
  // The threshold is rounded to two decimals before printing, so 0.456 reads 0.46. The first 53
  // characters end at the closing parenthesis, leaving the advice out of the comparison.
  EXPECT_EQ(lowConfidenceWarning(1, 0.456, false, 0).value().substr(0, 53),
            "Detected 1 low-confidence span(s) (confidence < 0.46)");

  // A locked scale silences the warning despite a range of 150 points.
  EXPECT_FALSE(scalePulseWarning(true, 50, 200, 65));
  EXPECT_FALSE(scalePulseWarning(false, 100, 135, 65));  // exactly 35 points: no warning
  // The range of about 47.7 points exceeds 35. Both ends are rounded to two decimals, giving 87.25
  // and 135.0, and a non-zero smoothing strength selects the wording that says smoothing was
  // applied.
  EXPECT_EQ(scalePulseWarning(false, 87.254, 135.001, 65).value(),
            "Raw Vision bounding-box scale varied widely (87.25%\u2013135.0%); smoothed uniform scale applied (or pass "
            "--lock-scale true for constant 100% scale).");
  // With strength 0 the text recommends smoothing instead of reporting it.
  EXPECT_EQ(scalePulseWarning(false, 50, 100, 0).value(),
            "Raw Vision bounding-box scale varied widely (50.0%\u2013100.0%); consider --scale-smoothing 65 or "
            "--lock-scale true to eliminate bounding-box scale pulse.");
}

}  // namespace
}  // namespace quorvel::vision
