// The mask utilities: drawing into a fresh mask, wrapping bytes, resampling.
#include <gtest/gtest.h>

#include "face/mask_raster.h"

namespace quorvel::vision {
namespace {

TEST(RasterizeGrayMask, DrawsIntoAZeroFilledMask) {
  bool called = false;
  auto bytes = rasterizeGrayMask(30, 20, [&](GraySurface& s) {
    called = true;
    s.fillEllipseInRect({0, 0, 10, 20});  // the left third, bottom-left origin
  });
  EXPECT_TRUE(called);
  ASSERT_EQ(bytes.size(), 600u);
  // Row 10, column 5 is the ellipse's centre and column 25 lies well to its right, so neither
  // pixel is touched by edge smoothing.
  EXPECT_EQ(bytes[10 * 30 + 5], 255);
  EXPECT_EQ(bytes[10 * 30 + 25], 0);
}

TEST(RasterizeGrayMask, UnmakeableBitmapGivesZeroBytesUndrawn) {
  bool called = false;
  // A surface this wide cannot be made, so the callback never runs. The result still holds width ×
  // height zeros, and callers can index it as usual.
  auto bytes = rasterizeGrayMask(40000, 1, [&](GraySurface&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(bytes.size(), 40000u);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 40000);
}

TEST(MakeGrayCGImage, WrapsOnlyMatchingBytes) {
  auto img = makeGrayCGImage(std::vector<uint8_t>(12, 7), 4, 3);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 4);
  EXPECT_EQ(img->at(3, 2), 7);
  EXPECT_FALSE(makeGrayCGImage(std::vector<uint8_t>(11), 4, 3).has_value());
  // Zero bytes do match 0 · 3, so an empty size is refused by a rule of its own.
  EXPECT_FALSE(makeGrayCGImage({}, 0, 3).has_value());
}

TEST(ScaleGrayCGImageToBytes, ResamplesUpAndDown) {
  GrayMask m = GrayMask::create(64, 64);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) m.at(x, y) = 255;  // top half
  auto down = scaleGrayCGImageToBytes(m, 16, 8);
  ASSERT_EQ(down.size(), 128u);
  // Rows 1 and 6 of 8 keep clear of the boundary at row 4, and also show that the top stays at the
  // top.
  EXPECT_EQ(down[1 * 16 + 3], 255);
  EXPECT_EQ(down[6 * 16 + 3], 0);
  auto up = scaleGrayCGImageToBytes(m, 200, 100);
  long sum = 0;
  for (uint8_t v : up) sum += v;
  // Half of 200 × 100 should be lit; the allowance is one and a half rows, for the blend across
  // the boundary.
  EXPECT_NEAR(sum / 255.0, 200 * 50, 200 * 1.5);
  EXPECT_EQ(up[10 * 200 + 100], 255);
  EXPECT_EQ(up[90 * 200 + 100], 0);
}

}  // namespace
}  // namespace quorvel::vision
