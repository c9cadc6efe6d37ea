// The geometry of the two registrations: reading a homography as a camera motion, the overlap
// crops, the anchor warp and its crop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "stabilize/homography_motion.h"
#include "stabilize/motion_estimation.h"

namespace {

using namespace quorvel::vision;

// Nine values, row by row: the third column is the shift and the bottom row gives the divisor, so
// 1, 0, 5.5, 0, 1, -3, 0, 0, 1 takes (100, 50) to (105.5, 47).
Matrix3f matrix(std::array<float, 9> rowMajor) { return Matrix3f{rowMajor}; }

// The scales apply before the turn, so the first two columns have lengths sx and sy at any angle,
// and a case can set zoom and roll independently.
Matrix3f rotationScale(double degreesCcw, double sx, double sy, float tx = 0, float ty = 0) {
  double r = degreesCcw * std::numbers::pi / 180;
  float c = static_cast<float>(std::cos(r));
  float s = static_cast<float>(std::sin(r));
  return matrix({c * static_cast<float>(sx), -s * static_cast<float>(sy), tx, s * static_cast<float>(sx),
                 c * static_cast<float>(sy), ty, 0, 0, 1});
}

// The perspective case divides by 0.0001 · 100 + 1 = 1.01, which puts u near 99.01; v stays 0
// because the point has y = 0. The accepted 7 percent zoom and the 9 percent one rejected in the
// next test bracket the zoom limit.
TEST(EvaluateHomographyAt, PlausibleMotionsGiveTheImageAndTheRoll) {
  struct Case {
    const char* name;
    Matrix3f h;
    double px, py, u, v, roll;
  } cases[] = {
      {"identity", Matrix3f{}, 100, 50, 100, 50, 0},
      {"shift", matrix({1, 0, 5.5f, 0, 1, -3, 0, 0, 1}), 100, 50, 105.5, 47, 0},
      // Counter-clockwise in y-up coordinates is anticlockwise on screen: a negative roll.
      {"turn 2 degrees", rotationScale(2, 1, 1), 100, 0, 100 * std::cos(2 * std::numbers::pi / 180),
       100 * std::sin(2 * std::numbers::pi / 180), -2},
      {"zoom 7 percent", rotationScale(0, 1.07, 1.07), 10, 10, 10.7, 10.7, 0},
      {"perspective", matrix({1, 0, 0, 0, 1, 0, 0.0001f, 0, 1}), 100, 0, 100 / 1.01, 0, 0},
  };
  for (const Case& c : cases) {
    auto m = evaluateHomographyAt(c.h, c.px, c.py);
    ASSERT_TRUE(m) << c.name;
    EXPECT_NEAR(m->u, c.u, 1e-3) << c.name;
    EXPECT_NEAR(m->v, c.v, 1e-3) << c.name;
    EXPECT_NEAR(m->rollDeg, c.roll, 1e-4) << c.name;
  }
}

// Cases that one simple check would miss: 1.04 and 0.97 are each close to 1 and fail only as a
// pair; the mirror keeps both axis lengths at 1 and shows only in its negative determinant; NaN
// makes ordered comparisons false, so a "too large" check alone would let it through.
TEST(EvaluateHomographyAt, ImplausibleMapsAreRejected) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Matrix3f h;
  } cases[] = {
      {"zoom 9 percent", rotationScale(0, 1.09, 1.09)},
      {"shrink 9 percent", rotationScale(0, 0.91, 0.91)},
      {"axes differ by 7 percent", rotationScale(0, 1.04, 0.97)},
      {"mirror", matrix({-1, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"third component near zero", matrix({1, 0, 0, 0, 1, 0, 0, 0, 0.000005f})},
      {"not a number", matrix({1, 0, nan, 0, 1, 0, 0, 0, 1})},
      {"degenerate", matrix({0, 0, 0, 0, 0, 0, 0, 0, 1})},
  };
  for (const Case& c : cases) EXPECT_FALSE(evaluateHomographyAt(c.h, 100, 50)) << c.name;
}

// Equality is exact because the expected crops lie on whole pixels.
void expectRect(const ImageRect& r, double x, double y, double w, double h, const std::string& label) {
  EXPECT_EQ(r.x, x) << label;
  EXPECT_EQ(r.y, y) << label;
  EXPECT_EQ(r.width, w) << label;
  EXPECT_EQ(r.height, h) << label;
}

// Both crops have one size and show the same content. For (10.4, -5.6) the shift rounds to (10,
// -6): the size drops from 1844 × 1036 to 1834 × 1030, the positive part moves the current crop to
// x = 38 + 10, and the negative part moves the previous crop to y = 22 + 6. A shift of 980 leaves
// 864 columns, exactly 0.45 × 1920, which is still accepted.
TEST(FrameOverlapCrops, CropsFollowTheRoundedShift) {
  struct Case {
    double tx, ty, w, h;
    ImageRect previous, current;
  } cases[] = {
      {0, 0, 1920, 1080, {38, 22, 1844, 1036}, {38, 22, 1844, 1036}},
      {10.4, -5.6, 1920, 1080, {38, 28, 1834, 1030}, {48, 22, 1834, 1030}},
      {-7.5, 3.5, 320, 240, {24, 16, 280, 204}, {16, 20, 280, 204}},  // halves round away from zero
      {980, 0, 1920, 1080, {38, 22, 864, 1036}, {1018, 22, 864, 1036}},
  };
  for (const Case& c : cases) {
    std::string label = std::to_string(c.tx) + "," + std::to_string(c.ty);
    auto crops = frameOverlapCrops(c.tx, c.ty, c.w, c.h);
    ASSERT_TRUE(crops) << label;
    expectRect(crops->previous, c.previous.x, c.previous.y, c.previous.width, c.previous.height, label);
    expectRect(crops->current, c.current.x, c.current.y, c.current.width, c.current.height, label);
  }
}

TEST(FrameOverlapCrops, SmallOverlapTakesTheTranslationOnly) {
  // 1920 − 2·38 − 1000 = 844 < 0.45 × 1920.
  EXPECT_FALSE(frameOverlapCrops(1000, 0, 1920, 1080));
  EXPECT_FALSE(frameOverlapCrops(981, 0, 1920, 1080));  // 862 wide
  // 1080 − 2·22 − 600 = 436 rows is under 0.45 × 1080 = 486; the full width does not make up for
  // it.
  EXPECT_FALSE(frameOverlapCrops(0, -600, 1920, 1080));
  EXPECT_FALSE(frameOverlapCrops(std::nan(""), 0, 1920, 1080));
}

// The rectangle is y-up and covers what the shifted-back frame still fills. With dx = 100 the
// right edge is uncovered, so x stays 48 and the width falls to 1724; with dy = 50 the bottom is
// uncovered, so y rises to 77. A turn insets both sides: 1824 − 2·20 = 1784.
TEST(AnchorCropRect, MarginsInsetsAndLimits) {
  struct Case {
    double dx, dy, theta, w, h;
    std::optional<ImageRect> rect;
  } cases[] = {
      {0, 0, 0, 1920, 1080, ImageRect{48, 27, 1824, 1026}},
      {100, 50, 0, 1920, 1080, ImageRect{48, 77, 1724, 976}},
      {-100, -50, 0, 1920, 1080, ImageRect{148, 27, 1724, 976}},
      // 2 degrees: insets ceil(540·sin + 960·(1 − cos)) = 20 and ceil(960·sin + 540·(1 − cos)) = 34.
      {0, 0, 2, 1920, 1080, ImageRect{68, 61, 1784, 958}},
      {1200, 0, 0, 1920, 1080, std::nullopt},
      {0, 0, 0, 320, 240, ImageRect{20, 20, 280, 200}},
  };
  for (const Case& c : cases) {
    std::string label = std::to_string(c.dx) + "," + std::to_string(c.dy) + "," + std::to_string(c.theta);
    auto rect = anchorCropRect(c.dx, c.dy, c.theta, c.w, c.h);
    // Comparing presence first makes it valid to read c.rect whenever rect is set.
    ASSERT_EQ(rect.has_value(), c.rect.has_value()) << label;
    if (rect) expectRect(*rect, c.rect->x, c.rect->y, c.rect->width, c.rect->height, label);
  }
}

TEST(AnchorWarpTransform, CarriesTheCurrentFrameBackOntoTheAnchor) {
  // Content that moved 30 px right and 20 px down since the anchor, turned 3 degrees clockwise
  // about the moved centre, goes back where it was.
  double w = 640, h = 360;
  AffineTransform t = anchorWarpTransform(30, 20, 3, w, h);
  // Down on screen is minus y here, so the moved centre is (350, 160) and must return to (320,
  // 180).
  Point2 movedCentre = applyTransform(t, {w / 2 + 30, h / 2 - 20});
  EXPECT_NEAR(movedCentre.x, w / 2, 1e-9);
  EXPECT_NEAR(movedCentre.y, h / 2, 1e-9);
  // A point 100 px right of the moved centre, after a clockwise turn of 3 degrees on screen, sat
  // lower in y-up terms; the warp turns it back up onto the horizontal.
  double r = 3 * std::numbers::pi / 180;
  // The centre alone would pass with any roll, since the turn is about it; this second point, near
  // (449.86, 154.77), fixes the angle and its sign by having to land on (420, 180).
  Point2 turned{w / 2 + 30 + 100 * std::cos(r), h / 2 - 20 - 100 * std::sin(r)};
  Point2 back = applyTransform(t, turned);
  EXPECT_NEAR(back.x, w / 2 + 100, 1e-9);
  EXPECT_NEAR(back.y, h / 2, 1e-9);
}

TEST(StabilizeMethod, NamesAndReach) {
  EXPECT_STREQ(stabilizeMethodName(StabilizeMethod::smoothMotion), "smooth_motion");
  EXPECT_STREQ(stabilizeMethodName(StabilizeMethod::noMotion), "no_motion");
  // A fraction of the frame: 0.32 × 1920 = 614.4 px. It has to stay above the 0.22 drift limit, or
  // matching would stop before the anchor moves.
  EXPECT_EQ(anchorOptionsFor(StabilizeMethod::smoothMotion).reach, 0.32);
  EXPECT_EQ(anchorOptionsFor(StabilizeMethod::noMotion).reach, 0.35);
}

}  // namespace
