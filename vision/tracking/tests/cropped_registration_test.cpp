// The crops' offsets are added back correctly: a textured picture moved by a whole number of
// pixels is registered over crops placed in different ways, and the region's corners must come
// out moved by exactly that shift. The region routines follow a textured plane moved over a
// different, still or moving, texture.
#include "tracking/cropped_registration.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::vision {
namespace {

double texture(double x, double y) {
  return 128 + 50 * std::sin(x * 0.13) * std::cos(y * 0.11) + 40 * std::sin((x + 1.7 * y) * 0.045) +
         20 * std::cos(x * 0.31 - y * 0.07);
}

// The texture seen with its content moved right by dx and down by dy (top-left pixels).
PixelBuffer picture(int w, int h, int dx, int dy) {
  PixelBuffer pb = PixelBuffer::create(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t v = static_cast<uint8_t>(std::lround(std::clamp(texture(x - dx, y - dy), 0.0, 255.0)));
      uint8_t* p = pb.row(y) + 4 * x;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return pb;
}

Quad regionBL() { return {{120, 200}, {260, 205}, {115, 90}, {265, 85}}; }

void expectShifted(const std::optional<Quad>& carried, double sx, double sy, double tolerance) {
  ASSERT_TRUE(carried.has_value());
  const Quad q = regionBL();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR((*carried)[i].x, q[i].x + sx, tolerance) << i;
    EXPECT_NEAR((*carried)[i].y, q[i].y + sy, tolerance) << i;
  }
}

TEST(MakeCroppedCI, BottomLeftRectangle) {
  PixelBuffer pb = picture(40, 30, 0, 0);
  PixelBuffer c = makeCroppedCI(pb, {5, 2, 10, 8});
  ASSERT_EQ(c.width(), 10);
  ASSERT_EQ(c.height(), 8);
  // The crop's lower-left pixel is the frame's pixel at column 5, row 30 − 2 − 1 = 27.
  EXPECT_EQ(c.row(7)[0], pb.row(27)[4 * 5]);
  EXPECT_EQ(c.row(0)[4 * 9], pb.row(20)[4 * 14]);
}

TEST(CroppedRegistration, ShiftsComeBackWithTheCropOffsets) {
  // Content moved 9 px right and 6 px down: +9, −6 with y up.
  const PixelBuffer ref = picture(400, 300, 0, 0);
  const PixelBuffer cur = picture(400, 300, 9, 6);
  const Quad q = regionBL();
  const CropSize size = computeCropSize(q, 400, 300);
  const CropRect same = makeCenteredCropRect(q, size.w, size.h, 400, 300);

  expectShifted(runCroppedTranslation(ref, same, q, cur, same), 9, -6, 0.2);

  // Current crop placed on the moved region: the registration sees no motion, the offsets carry it.
  CropRect moved = same;
  moved.x += 9;
  moved.y -= 6;
  expectShifted(runCroppedTranslation(ref, same, q, cur, moved), 9, -6, 0.2);
  expectShifted(runCroppedHomography(ref, same, q, cur, moved), 9, -6, 0.3);

  // Current crop placed 3 px short on x and 2 px beyond on y: the homography takes up the rest.
  CropRect near = moved;
  near.x -= 3;
  near.y += 2;
  expectShifted(runCroppedHomography(ref, same, q, cur, near), 9, -6, 0.3);
}

TEST(CroppedRegistration, FlatCropsGiveNothing) {
  PixelBuffer flat = PixelBuffer::create(200, 200);
  const Quad q = {{50, 150}, {150, 150}, {50, 50}, {150, 50}};
  const CropRect rect{0, 0, 200, 200};
  EXPECT_FALSE(runCroppedHomography(flat, rect, q, flat, rect).has_value());
}

// A plane (the texture, inside a rectangle of top-left columns 110…269 and rows 95…214) moved by
// (dx, dy) over a different texture moved by (bx, by); the region routines must follow the plane.
PixelBuffer planeOverBackground(int dx, int dy, int bx, int by) {
  PixelBuffer pb = PixelBuffer::create(400, 300);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      const bool onPlane = x - dx >= 110 && x - dx < 270 && y - dy >= 95 && y - dy < 215;
      const double v = onPlane ? texture(x - dx, y - dy) : texture(1.7 * (x - bx) + 40, 0.6 * (y - by) - 25);
      uint8_t* p = pb.row(y) + 4 * x;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      p[3] = 255;
    }
  }
  return pb;
}

TEST(RegionRegistration, FollowsThePlaneNotTheBackground) {
  // The plane's outline, bottom-left: rows 95…214 from the top of 300 are y 205…85.
  const Quad plane = {{110, 205}, {270, 205}, {110, 85}, {270, 85}};
  struct Case {
    int bx, by;
  };
  for (Case c : {Case{0, 0}, Case{-8, -5}, Case{12, 4}}) {
    SCOPED_TRACE(std::to_string(c.bx) + "," + std::to_string(c.by));
    const LumaPyramid ref(planeOverBackground(0, 0, 0, 0));
    const LumaPyramid cur(planeOverBackground(9, 6, c.bx, c.by));
    for (const std::optional<Quad>& carried :
         {runRegionHomography(ref, plane, cur, plane), runRegionTranslation(ref, plane, cur)}) {
      ASSERT_TRUE(carried.has_value());
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR((*carried)[i].x, plane[i].x + 9, 0.2) << i;
        EXPECT_NEAR((*carried)[i].y, plane[i].y - 6, 0.2) << i;
      }
    }
  }
  const Quad three(plane.begin(), plane.begin() + 3);
  const LumaPyramid ref(planeOverBackground(0, 0, 0, 0));
  EXPECT_FALSE(runRegionHomography(ref, three, ref, plane).has_value());
  EXPECT_FALSE(runRegionHomography(ref, plane, ref, three).has_value());
  EXPECT_FALSE(runRegionTranslation(ref, three, ref).has_value());
}

}  // namespace
}  // namespace quorvel::vision
