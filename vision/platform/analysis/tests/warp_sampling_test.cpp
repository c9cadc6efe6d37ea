// Sampling through a homography: the wide and the narrow paths against a direct bilinear sample,
// at points inside, on the last row and column, outside, and where the map is singular.
#include "analysis/warp_sampling.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::vision {
namespace {

struct Image {
  int cols = 37, rows = 23;
  size_t stride = 41;  // rows padded, as views of a larger level are
  std::vector<float> pixels = std::vector<float>(stride * static_cast<size_t>(rows));
  float at(int x, int y) const { return pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x)]; }
};

// The bilinear value at (x, y), or nothing outside [0, cols − 1] × [0, rows − 1].
std::optional<double> bilinear(const Image& image, double x, double y) {
  if (!(x >= 0 && y >= 0 && x <= image.cols - 1 && y <= image.rows - 1)) return std::nullopt;
  const int x0 = std::min(static_cast<int>(x), image.cols - 2), y0 = std::min(static_cast<int>(y), image.rows - 2);
  const double fx = x - x0, fy = y - y0;
  return (1 - fy) * ((1 - fx) * image.at(x0, y0) + fx * image.at(x0 + 1, y0)) +
         fy * ((1 - fx) * image.at(x0, y0 + 1) + fx * image.at(x0 + 1, y0 + 1));
}

TEST(SampleThroughHomography, BothPathsMatchABilinearSampleAndItsSums) {
  Image image;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> grey(0, 255);
  for (float& p : image.pixels) p = grey(random);
  // A turn, a scale and some perspective; points reach past every edge of the image.
  const float m[9] = {0.96f, -0.12f, 3.5f, 0.1f, 1.03f, -2.25f, 0.0009f, -0.0012f, 1.0f};
  std::vector<float> x, y, t;
  std::uniform_real_distribution<float> spread(-8, 45);
  for (int k = 0; k < 1003; ++k) {  // not a whole number of groups of eight
    x.push_back(spread(random));
    y.push_back(spread(random) * 0.6f);
    t.push_back(grey(random));
  }
  // Points whose image lands exactly on the last column and row, and a point the map sends to
  // infinity (w = 0).
  x.push_back(36 - 3.5f), y.push_back(0), t.push_back(1);
  x.push_back(1000.0f / 0.9f), y.push_back(0), t.push_back(1);
  const float flat[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

  for (bool wide : {true, false}) {
    std::vector<float> warped(x.size());
    auto sums = wide ? sampleThroughHomography(image.pixels.data(), image.cols, image.rows, image.stride, m, x.data(),
                                               y.data(), t.data(), x.size(), warped.data())
                     : sampleThroughHomographyNarrow(image.pixels.data(), image.cols, image.rows, image.stride, m,
                                                     x.data(), y.data(), t.data(), x.size(), warped.data());
    double sumI = 0, sumIT = 0;
    size_t inside = 0;
    for (size_t k = 0; k < x.size(); ++k) {
      const double w = m[6] * x[k] + m[7] * y[k] + m[8];
      const double u = (m[0] * x[k] + m[1] * y[k] + m[2]) / w, v = (m[3] * x[k] + m[4] * y[k] + m[5]) / w;
      std::optional<double> expected = bilinear(image, u, v);
      // Points within a float's rounding of an edge may fall either way.
      const bool nearEdge = std::abs(u) < 1e-3 || std::abs(v) < 1e-3 || std::abs(u - (image.cols - 1)) < 1e-3 ||
                            std::abs(v - (image.rows - 1)) < 1e-3;
      if (nearEdge) continue;
      if (!expected) {
        EXPECT_TRUE(std::isnan(warped[k])) << "point " << k << (wide ? " wide" : " narrow");
        continue;
      }
      ASSERT_FALSE(std::isnan(warped[k])) << "point " << k;
      EXPECT_NEAR(warped[k], *expected, 0.02) << "point " << k << (wide ? " wide" : " narrow");
      sumI += *expected;
      sumIT += *expected * t[k];
      inside += 1;
    }
    EXPECT_NEAR(static_cast<double>(sums.inside), static_cast<double>(inside), 2);
    EXPECT_NEAR(sums.input, sumI, 2e-4 * sumI + 300);
    EXPECT_NEAR(sums.cross, sumIT, 2e-4 * sumIT + 80000);
    EXPECT_GT(inside, 300u);
    EXPECT_LT(inside, x.size() - 100);

    // The identity map reads the pixels themselves.
    std::vector<float> gx{0, 36, 36, 5}, gy{0, 0, 22, 7}, gt{0, 0, 0, 0}, out(4);
    auto plain = wide ? sampleThroughHomography(image.pixels.data(), image.cols, image.rows, image.stride, flat,
                                                gx.data(), gy.data(), gt.data(), 4, out.data())
                      : sampleThroughHomographyNarrow(image.pixels.data(), image.cols, image.rows, image.stride, flat,
                                                      gx.data(), gy.data(), gt.data(), 4, out.data());
    EXPECT_EQ(plain.inside, 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(out[k], image.at(static_cast<int>(gx[k]), static_cast<int>(gy[k])));
  }
}

}  // namespace
}  // namespace quorvel::vision
