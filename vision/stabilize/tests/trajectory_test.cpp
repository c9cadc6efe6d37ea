// The trajectory routines against hand-worked values.
#include "stabilize/trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quorvel::vision;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// For {0, 1, 0, 1} the means are 1.5 and 0.5, the cross products sum to 1 and the squared index
// distances to 5. The slope is 0.2 and the intercept 0.5 − 0.2 · 1.5 = 0.2. An empty list gives
// zeros and a single value a flat line.
TEST(FitLinearTrend, AgainstTheIndex) {
  struct Case {
    std::vector<double> values;
    double intercept, slope;
  } cases[] = {
      {{}, 0, 0}, {{5}, 5, 0}, {{1, 3, 5}, 1, 2}, {{2, 2, 2, 2}, 2, 0}, {{0, 1, 0, 1}, 0.2, 0.2},
  };
  for (const Case& c : cases) {
    LinearTrend t = fitLinearTrend(c.values);
    EXPECT_NEAR(t.intercept, c.intercept, 1e-12) << ::testing::PrintToString(c.values);
    EXPECT_NEAR(t.slope, c.slope, 1e-12) << ::testing::PrintToString(c.values);
  }
}

// The slope is per unit of time, not per sample: values rising by 1 every 10 units give 0.1.
TEST(FitLinearTrendAtTimes, AgainstGivenAbscissas) {
  struct Case {
    std::vector<double> times, values;
    double intercept, slope;
  } cases[] = {
      {{0, 10, 20}, {1, 2, 3}, 1, 0.1},
      {{3}, {7, 8}, 7, 0},           // only one pair takes part
      {{4, 4, 4}, {1, 2, 6}, 3, 0},  // no spread in time: the mean, flat
      {{0, 1, 2, 3}, {1, 3}, 1, 2},  // the shorter list decides
      {{1, 2}, {}, 0, 0},
      {{}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    LinearTrend t = fitLinearTrendAtTimes(c.times, c.values);
    EXPECT_NEAR(t.intercept, c.intercept, 1e-12) << ::testing::PrintToString(c.values);
    EXPECT_NEAR(t.slope, c.slope, 1e-12) << ::testing::PrintToString(c.values);
  }
}

// Samples beyond the ends count as zero, yet the divisor remains the full kernel sum. With sigma 1
// the taps are 1, 0.6065, 0.1353 and 0.0111, summing to 2.5059 over both sides. The first output
// is 1.7418 / 2.5059 = 0.6951, the middle one 2.2131 / 2.5059 = 0.8831.
TEST(GaussianSmoothZeroPadded, ConstantSeriesSagsAtBothEnds) {
  std::vector<double> out = gaussianSmoothZeroPadded({1, 1, 1}, 1.0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[0], 0.6951, 5e-5);
  EXPECT_NEAR(out[1], 0.8831, 5e-5);
  EXPECT_NEAR(out[2], 0.6951, 5e-5);
  EXPECT_DOUBLE_EQ(out[0], out[2]);
}

// Fewer than three values, or a sigma that is tiny, zero, negative or NaN, return the input bit
// for bit, so exact equality is used.
TEST(GaussianSmoothZeroPadded, ShortSeriesAndTinySigmaPassThrough) {
  struct Case {
    std::vector<double> values;
    double sigma;
  } cases[] = {
      {{4, -9}, 5}, {{}, 5}, {{1, 7, 3}, 0.1}, {{1, 7, 3}, 0}, {{1, 7, 3}, -2}, {{1, 7, 3}, kNaN},
  };
  for (const Case& c : cases) EXPECT_EQ(gaussianSmoothZeroPadded(c.values, c.sigma), c.values) << c.sigma;
}

TEST(GaussianSmoothZeroPadded, RadiusIsCappedAtTwiceTheLength) {
  // Four values, sigma 10: radius 8 rather than 30, so the divisor is the sum of 17 taps.
  double total = 0;
  for (int k = -8; k <= 8; ++k) total += std::exp(-0.5 * k * k / 100.0);
  // A single 1 at the start makes output j equal to kernel tap j over the divisor, so the divisor
  // can be read off. A radius of 30 would make it larger and these values smaller.
  std::vector<double> out = gaussianSmoothZeroPadded({1, 0, 0, 0}, 10);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(out[j], std::exp(-0.5 * j * j / 100.0) / total, 1e-12) << j;
}

// Sigma grows with the frame rate, so the smoothing covers the same time: at smoothness 100 it is
// 2 seconds, 60 frames at 30 fps. It is held between 2 and 240 frames, and a NaN rate lands on the
// upper limit. The radius is 3 sigma rounded up, 78.8 to 79 in the first row.
TEST(TrajectorySmoothingSigma, WorkedValues) {
  struct Case {
    double fps, smoothness, sigma, radius;
  } cases[] = {
      {30, 50, 26.2722, 79}, {30, 1, 4.6107, 14},   {30, 100, 60, 180}, {24, 50, 21.0178, 64}, {12, 1, 2, 6},
      {240, 100, 240, 720},  {kNaN, 100, 240, 720}, {5, 100, 24, 72},  // slow clips count as 12 fps
  };
  for (const Case& c : cases) {
    double sigma = trajectorySmoothingSigma(c.fps, c.smoothness);
    EXPECT_NEAR(sigma, c.sigma, 5e-5) << c.fps << " " << c.smoothness;
    EXPECT_EQ(std::ceil(3 * sigma), c.radius) << c.fps << " " << c.smoothness;
  }
}

// Zero padding alone would drag the ends of a line towards zero, as the constant series above
// shows. An unchanged line means the trend is taken out before smoothing and put back afterwards.
TEST(SmoothCameraTrajectory, StraightSeriesIsUnchanged) {
  std::vector<double> line;
  for (int i = 0; i < 40; ++i) line.push_back(3.5 - 0.75 * i);
  for (double smoothness : {1.0, 50.0, 100.0}) {
    std::vector<double> out = smoothCameraTrajectory(line, 30, smoothness, "smooth_motion");
    ASSERT_EQ(out.size(), line.size());
    for (size_t i = 0; i < line.size(); ++i) EXPECT_NEAR(out[i], line[i], 1e-9) << i;
  }
}

TEST(SmoothCameraTrajectory, NoMotionIsTheMean) {
  EXPECT_EQ(smoothCameraTrajectory({0, 2, 4, 6}, 30, 50, "no_motion"), (std::vector<double>{3, 3, 3, 3}));
  // The method name is compared exactly: capitals take the smoothing branch, which keeps the line.
  std::vector<double> upper = smoothCameraTrajectory({0, 2, 4, 6}, 30, 50, "NO_MOTION");
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(upper[i], 2.0 * i, 1e-9);
  // Two values are too few for either method: they come back as they are, not as their mean 5.
  for (const char* method : {"no_motion", "smooth_motion"}) {
    EXPECT_EQ(smoothCameraTrajectory({1, 9}, 30, 50, method), (std::vector<double>{1, 9}));
  }
}

TEST(SmoothCameraTrajectory, ShakeAroundAPanIsLowPassed) {
  // A pan with alternating ±2 px jitter: the target keeps the pan and loses most of the jitter
  // away from the ends.
  std::vector<double> shaken;
  for (int i = 0; i < 300; ++i) shaken.push_back(4.0 * i + (i % 2 ? 2.0 : -2.0));
  std::vector<double> out = smoothCameraTrajectory(shaken, 30, 50, "smooth_motion");
  // The kernel reaches 79 frames each way at these settings, so indices 100 to 199 see a full
  // kernel and no padding.
  for (int i = 100; i < 200; ++i) EXPECT_NEAR(out[i], 4.0 * i, 0.05) << i;
  // The same series serves as both x and y, which scales both sides alike and leaves the ratio
  // intact. The ends are included here, so the bound is looser than the one above.
  EXPECT_LT(computeDetrendedRms(out, out), computeDetrendedRms(shaken, shaken) / 10);
}

// Each axis has its own line removed, and the squared residuals of x and y are added before
// averaging over frames. That is why the same series on both axes gives 1.6 instead of 0.8.
TEST(ComputeDetrendedRms, Cases) {
  // [0, 2, 0, 2] against its line 0.4 + 0.4i leaves -0.4, 1.2, -1.2, 0.4: mean square 0.8.
  // With ys of length 2 the line is still fitted over all four xs, but only two frames are summed.
  struct Case {
    std::vector<double> xs, ys;
    double rms;
  } cases[] = {
      {{0, 1, 2, 3}, {5, 3, 1, -1}, 0},
      {{7}, {1, 2, 3, 4, 5}, 0},
      {{}, {}, 0},
      {{0, 2, 0, 2}, {0, 0, 0, 0}, std::sqrt(0.8)},
      {{0, 2, 0, 2}, {0, 2, 0, 2}, std::sqrt(1.6)},
      {{0, 2, 0, 2}, {0, 0}, std::sqrt((0.16 + 1.44) / 2)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(computeDetrendedRms(c.xs, c.ys), c.rms, 1e-12) << ::testing::PrintToString(c.xs);
  }
}

// Each side loses a margin of 2% of its dimension, at least 16 px: 38 and 22 for 1920 × 1080. A
// shift adds to one side only, and a positive corrX and a negative corrY both raise the
// rectangle's origin. Shifting 100 px by 35 leaves 84 − 51 = 33 px, which is kept; 36 leaves 32,
// which is too small. Two degrees of roll cost 20 px more at the sides and 34 px more at top and
// bottom, whatever the sign.
TEST(StabilizedValidInteriorRect, WorkedRectangles) {
  struct Case {
    double corrX, corrY, corrR, w, h;
    std::optional<ImageRect> rect;
  } cases[] = {
      {0, 0, 0, 1920, 1080, ImageRect{38, 22, 1844, 1036}},
      {10, -20, 0, 640, 360, ImageRect{26, 36, 598, 308}},
      {35, 0, 0, 100, 100, ImageRect{51, 16, 33, 68}},
      {36, 0, 0, 100, 100, std::nullopt},
      {-35, 0, 0, 100, 100, ImageRect{16, 16, 33, 68}},
      {0, 36, 0, 100, 100, std::nullopt},
      {0, 0, 2, 1920, 1080, ImageRect{58, 56, 1804, 968}},
      {0, 0, -2, 1920, 1080, ImageRect{58, 56, 1804, 968}},
      {kNaN, 0, 0, 1920, 1080, std::nullopt},
      {0, 0, kNaN, 1920, 1080, std::nullopt},
  };
  for (const Case& c : cases) {
    auto rect = stabilizedValidInteriorRect(c.corrX, c.corrY, c.corrR, c.w, c.h);
    std::string label = std::to_string(c.corrX) + "," + std::to_string(c.corrY) + "," + std::to_string(c.corrR);
    ASSERT_EQ(rect.has_value(), c.rect.has_value()) << label;
    // Both are absent at this point, as the assertion above has matched them, so there are no
    // numbers to compare.
    if (!rect) continue;
    EXPECT_EQ(rect->x, c.rect->x) << label;
    EXPECT_EQ(rect->y, c.rect->y) << label;
    EXPECT_EQ(rect->width, c.rect->width) << label;
    EXPECT_EQ(rect->height, c.rect->height) << label;
  }
}

// The overlap runs from the larger start to the smaller end: 5 to 10 in x, 2 to 5 in y. An absent
// rectangle on either side makes the result absent; it is not treated as unlimited.
TEST(IntersectRects, OverlapTouchAndAbsence) {
  ImageRect a{0, 0, 10, 10};
  auto both = intersectRects(a, ImageRect{5, 2, 10, 3});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->x, 5);
  EXPECT_EQ(both->y, 2);
  EXPECT_EQ(both->width, 5);
  EXPECT_EQ(both->height, 3);
  EXPECT_FALSE(intersectRects(a, ImageRect{10, 0, 5, 5}));  // edges touch, no area
  EXPECT_FALSE(intersectRects(a, ImageRect{20, 20, 5, 5}));
  EXPECT_FALSE(intersectRects(a, std::nullopt));
  EXPECT_FALSE(intersectRects(std::nullopt, a));
}

}  // namespace
