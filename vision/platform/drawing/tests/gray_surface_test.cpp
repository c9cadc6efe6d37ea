// The Cairo grey surface, checked by reading the rasterised pixels back.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "frame/drawing.h"

namespace quorvel::vision {
namespace {

double coveredArea(const GrayMask& m) {
  double sum = 0;
  for (uint8_t v : m.pixels) sum += v / 255.0;
  return sum;
}

GraySurface makeSurface(int w, int h) {
  auto s = GraySurface::create(w, h);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(GraySurface, RejectsSizesThatCannotBeBitmaps) {
  EXPECT_FALSE(GraySurface::create(0, 10).has_value());
  EXPECT_FALSE(GraySurface::create(10, -1).has_value());
  EXPECT_FALSE(GraySurface::create(40000, 10).has_value());
}

TEST(GraySurface, StartsZeroFilled) {
  GraySurface s = makeSurface(13, 7);  // a width that is not a multiple of Cairo's row alignment
  GrayMask m = s.bytes();
  ASSERT_EQ(m.pixels.size(), 13u * 7u);
  EXPECT_EQ(coveredArea(m), 0);
}

TEST(GraySurface, FilledTriangleAreaWithinOnePercent) {
  GraySurface s = makeSurface(200, 200);
  DrawPath p;
  p.moveTo({20.3, 15.7});
  p.lineTo({180.1, 40.2});
  p.lineTo({70.6, 170.9});
  p.close();
  s.fillPath(p);
  double expected = 0.5 * std::abs((180.1 - 20.3) * (170.9 - 15.7) - (70.6 - 20.3) * (40.2 - 15.7));
  EXPECT_NEAR(coveredArea(s.bytes()), expected, 0.01 * expected);
}

TEST(GraySurface, OriginIsBottomLeft) {
  GraySurface s = makeSurface(10, 10);
  DrawPath p;  // the unit square at image-space (2, 1): byte row 10 − 1 − 1 = 8, column 2
  p.moveTo({2, 1});
  p.lineTo({3, 1});
  p.lineTo({3, 2});
  p.lineTo({2, 2});
  p.close();
  s.fillPath(p);
  GrayMask m = s.bytes();
  EXPECT_EQ(m.at(2, 8), 255);
  EXPECT_NEAR(coveredArea(m), 1.0, 1e-9);
}

TEST(GraySurface, StrokeHasItsWidthAndRoundCaps) {
  GraySurface s = makeSurface(100, 60);
  DrawPath p;
  p.moveTo({20, 30});
  p.lineTo({80, 30});
  s.strokePath(p, 8.0);
  GrayMask m = s.bytes();
  // Across the middle of the line: 8 pixels of full coverage.
  double column = 0;
  for (int y = 0; y < 60; ++y) column += m.at(50, y) / 255.0;
  EXPECT_NEAR(column, 8.0, 0.05);
  // Round caps: the whole shape is a 60 × 8 rectangle plus one disc of radius 4.
  double expected = 60 * 8 + std::numbers::pi * 16;
  EXPECT_NEAR(coveredArea(m), expected, 0.01 * expected);
  // The cap reaches 4 pixels past the end on the line but not at the corner of a square cap.
  EXPECT_GT(m.at(82, 29), 200);
  EXPECT_LT(m.at(83, 26), 40);
}

TEST(GraySurface, SelfIntersectingStarFillsItsCentreByNonZeroWinding) {
  GraySurface s = makeSurface(200, 200);
  DrawPath p;
  for (int i = 0; i < 5; ++i) {  // a pentagram drawn in one stroke: the centre has winding 2
    double a = std::numbers::pi / 2 + i * 4 * std::numbers::pi / 5;
    DrawPoint q{100 + 80 * std::cos(a), 100 + 80 * std::sin(a)};
    if (i == 0)
      p.moveTo(q);
    else
      p.lineTo(q);
  }
  p.close();
  s.fillPath(p);
  GrayMask m = s.bytes();
  EXPECT_EQ(m.at(100, 100), 255);
  // The full star: with even-odd the central pentagon would be missing.
  double r = 80, innerR = r * std::cos(2 * std::numbers::pi / 5) / std::cos(std::numbers::pi / 5);
  double starArea = 5 * r * innerR * std::sin(std::numbers::pi / 5);
  EXPECT_NEAR(coveredArea(m), starArea, 0.01 * starArea);
}

TEST(GraySurface, BlackPaintsBlackOverWhite) {
  GraySurface s = makeSurface(50, 50);
  s.fillEllipseInRect({0, 0, 50, 50});
  s.setFillGray(0.0);
  s.fillEllipseInRect({15, 15, 20, 20});
  GrayMask m = s.bytes();
  EXPECT_EQ(m.at(25, 25), 0);
  EXPECT_EQ(m.at(25, 10), 255);
  double expected = std::numbers::pi * (625 - 100);
  EXPECT_NEAR(coveredArea(m), expected, 0.01 * expected);
}

TEST(GraySurface, GreyLevelsPaintInProportion) {
  GraySurface s = makeSurface(4, 4);
  s.setFillGray(0.5);
  s.fillEllipseInRect({-10, -10, 30, 30});
  EXPECT_NEAR(s.bytes().at(1, 1), 128, 1);
}

TEST(GraySurface, DrawImageScalesAndKeepsRowsTopDown) {
  GrayMask src = GrayMask::create(4, 2);
  for (int x = 0; x < 4; ++x) src.at(x, 0) = 255;  // top half white
  GraySurface s = makeSurface(40, 20);
  s.drawImage(src, {0, 0, 40, 20});
  GrayMask m = s.bytes();
  EXPECT_EQ(m.at(20, 2), 255);
  EXPECT_EQ(m.at(20, 17), 0);
  EXPECT_EQ(m.at(0, 0), 255);  // the edge is extended, not faded
  EXPECT_NEAR(coveredArea(m), 400, 8);
}

TEST(GraySurface, EmptyAndDegenerateShapesDrawNothing) {
  GraySurface s = makeSurface(20, 20);
  s.fillPath(DrawPath{});
  DrawPath line;
  line.moveTo({2, 2});
  line.lineTo({18, 18});
  line.close();
  s.fillPath(line);       // a closed two-point path encloses no area
  s.strokePath(line, 0);  // a zero width draws nothing
  s.fillEllipseInRect({5, 5, 0, 10});
  EXPECT_EQ(coveredArea(s.bytes()), 0);
}

}  // namespace
}  // namespace quorvel::vision
