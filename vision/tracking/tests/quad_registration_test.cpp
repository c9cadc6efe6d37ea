// The region routines follow a textured plane moved over a different, still or moving, texture:
// the corners must come out moved by the plane's shift whatever the background does, from a guess
// placed on the moved plane or a few pixels off it.
#include "tracking/quad_registration.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::vision {
namespace {

double texture(double x, double y) {
  return 128 + 50 * std::sin(x * 0.13) * std::cos(y * 0.11) + 40 * std::sin((x + 1.7 * y) * 0.045) +
         20 * std::cos(x * 0.31 - y * 0.07);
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
}

TEST(RegionRegistration, TheHomographyTakesUpAGuessThatIsOff) {
  const Quad plane = {{110, 205}, {270, 205}, {110, 85}, {270, 85}};
  const LumaPyramid ref(planeOverBackground(0, 0, 0, 0));
  const LumaPyramid cur(planeOverBackground(9, 6, -8, -5));
  // The guess lies 3 px short on x and 2 px beyond on y of where the plane went (+9, −6).
  Quad guess;
  for (const QuadPoint& p : plane) guess.push_back({p.x + 6, p.y - 4});
  const std::optional<Quad> carried = runRegionHomography(ref, plane, cur, guess);
  ASSERT_TRUE(carried.has_value());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR((*carried)[i].x, plane[i].x + 9, 0.3) << i;
    EXPECT_NEAR((*carried)[i].y, plane[i].y - 6, 0.3) << i;
  }
}

TEST(RegionRegistration, FlatFramesOrShortQuadsGiveNothing) {
  const Quad plane = {{110, 205}, {270, 205}, {110, 85}, {270, 85}};
  const LumaPyramid flat(PixelBuffer::create(400, 300));
  EXPECT_FALSE(runRegionHomography(flat, plane, flat, plane).has_value());
  EXPECT_FALSE(runRegionTranslation(flat, plane, flat).has_value());
  const Quad three(plane.begin(), plane.begin() + 3);
  const LumaPyramid ref(planeOverBackground(0, 0, 0, 0));
  EXPECT_FALSE(runRegionHomography(ref, three, ref, plane).has_value());
  EXPECT_FALSE(runRegionHomography(ref, plane, ref, three).has_value());
  EXPECT_FALSE(runRegionTranslation(ref, three, ref).has_value());
}

}  // namespace
}  // namespace quorvel::vision
