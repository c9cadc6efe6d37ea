#include "roto/box_blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quorvel::vision {
namespace {

// The mean over the (2r + 1)² square with indices clamped into the plane, summed in double.
std::vector<float> bruteForceMean(const std::vector<float>& p, int w, int h, int r) {
  std::vector<float> out(p.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          sum += p[static_cast<size_t>(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))];
        }
      }
      out[static_cast<size_t>(y * w + x)] = static_cast<float>(sum / ((2 * r + 1) * (2 * r + 1)));
    }
  }
  return out;
}

std::vector<float> randomPlane(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> p(static_cast<size_t>(w * h));
  for (float& v : p) v = unit(rng);
  return p;
}

TEST(BoxBlurFloat2D, MatchesTheClampedMeanWithTheRadiusCapped) {
  struct Case {
    int w, h, radius, effective;
  };
  const Case cases[] = {
      {5, 5, 10, 4},  // capped at min(w, h) − 1
      {5, 5, 1, 1},
      {7, 3, 2, 2},
      {7, 3, 5, 2},
      {2, 9, 3, 1},
      {40, 30, 6, 6},  // an interior far from every edge
      {64, 2, 4, 1},
      // Taller than the few rows of horizontal sums kept at once, with heights that are not whole
      // blocks of eight rows: the rows are reused several times while the plane is overwritten.
      {13, 77, 1, 1},
      {9, 50, 4, 4},
      {6, 41, 3, 3},
      {3, 200, 2, 2},
  };
  for (const Case& c : cases) {
    auto plane = randomPlane(c.w, c.h, static_cast<unsigned>(c.w * 100 + c.h));
    auto got = boxBlurFloat2D(plane, c.w, c.h, c.radius);
    auto want = bruteForceMean(plane, c.w, c.h, c.effective);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], 2e-6f) << c.w << "x" << c.h << " r" << c.radius << " at " << i;
    }
  }
}

TEST(BoxBlurFloat2D, EdgesAreReplicated) {
  // One bright corner of a 3 × 3 plane, radius 1: the corner counts twice along each axis.
  std::vector<float> p(9, 0.0f);
  p[0] = 1.0f;
  auto got = boxBlurFloat2D(p, 3, 3, 1);
  EXPECT_NEAR(got[0], 4.0f / 9.0f, 1e-6f);
  EXPECT_NEAR(got[1], 2.0f / 9.0f, 1e-6f);
  EXPECT_NEAR(got[4], 1.0f / 9.0f, 1e-6f);
  EXPECT_NEAR(got[8], 0.0f, 1e-7f);
}

TEST(BoxBlurFloat2D, ConstantPlaneStaysConstant) {
  for (float value : {0.0f, 0.37f, 1.0f}) {
    for (int radius : {1, 4, 14, 100}) {
      std::vector<float> p(static_cast<size_t>(480 * 270), value);
      auto got = boxBlurFloat2D(p, 480, 270, radius);
      for (float v : got) ASSERT_NEAR(v, value, 1e-5f) << value << " r" << radius;
    }
  }
}

TEST(BoxBlurFloat2D, DegenerateInputsComeBackUnchanged) {
  struct Case {
    int w, h, radius;
    size_t size;
  };
  const Case cases[] = {
      {4, 4, 0, 16}, {4, 4, -3, 16}, {1, 6, 2, 6}, {6, 1, 2, 6}, {4, 4, 2, 15}, {4, 4, 2, 17}, {0, 0, 2, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> p(c.size);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i % 3);
    EXPECT_EQ(boxBlurFloat2D(p, c.w, c.h, c.radius), p) << c.w << "x" << c.h << " r" << c.radius;
  }
}

}  // namespace
}  // namespace quorvel::vision
