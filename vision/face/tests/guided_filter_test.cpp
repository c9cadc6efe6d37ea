// Box filter and colour-guided filter on small planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "face/guided_filter.h"

namespace quorvel::vision {
namespace {

// The slow reference for boxFilterFloat. Clamping each coordinate repeats the edge pixels, so the
// divisor is the full window of (2r + 1)² samples even in a corner or when r exceeds the plane.
std::vector<float> bruteBox(const std::vector<float>& s, int w, int h, int r) {
  std::vector<float> out(s.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Summing in double keeps the reference's own rounding well below the 1e-5 tolerance of the
      // comparison.
      double sum = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          sum += s[static_cast<size_t>(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))];
      out[static_cast<size_t>(y * w + x)] = static_cast<float>(sum / ((2 * r + 1) * (2 * r + 1)));
    }
  return out;
}

// A fixed seed makes every run see the same plane; callers pass different seeds where guide and
// input must be unrelated.
std::vector<float> randomPlane(int n, unsigned seed, float lo = 0, float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = d(rng);
  return v;
}

TEST(BoxFilterFloat, EdgeReplicatedMeans) {
  const std::vector<float> impulse = {1, 0, 0, 0, 1, 0, 0, 0};  // 4 × 2, first column lit
  // With r = 1 the window of column 0 reads columns 0, 0, 1, so its mean is (1 + 1 + 0) / 3. Both
  // rows are alike, so the vertical pass changes nothing.
  auto out = boxFilterFloat(impulse, 4, 2, 1);
  EXPECT_FLOAT_EQ(out[0], 2.0f / 3);  // the edge pixel counts twice
  EXPECT_FLOAT_EQ(out[1], 1.0f / 3);
  EXPECT_FLOAT_EQ(out[2], 0);
  EXPECT_FLOAT_EQ(out[4], 2.0f / 3);
  for (int r : {1, 3, 9}) {  // radius larger than the plane too
    auto p = randomPlane(7 * 5, 11u + static_cast<unsigned>(r));
    auto fast = boxFilterFloat(p, 7, 5, r), slow = bruteBox(p, 7, 5, r);
    for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(fast[i], slow[i], 1e-5) << "r " << r << " at " << i;
  }
}

TEST(BoxFilterFloat, PassesThroughWhenThereIsNothingToAverage) {
  // The results are compared exactly, so the input must come back untouched. A plane one pixel
  // wide or high counts as nothing to average even with r = 2, although a clamped box would smooth
  // it along its long side.
  auto p = randomPlane(10, 3);
  EXPECT_EQ(boxFilterFloat(p, 5, 2, 0), p);
  EXPECT_EQ(boxFilterFloat(p, 10, 1, 2), p);
  EXPECT_EQ(boxFilterFloat(p, 1, 10, 2), p);
}

TEST(GuidedFilterColor, FlatOrGreyGuideFallsBackToTheDoubleMean) {
  const int w = 9, h = 7, r = 2;
  auto p = randomPlane(w * h, 5);
  // When the guide explains nothing, each window's colour slope is 0 and its offset is the input's
  // mean. Averaging those offsets over the windows covering a pixel applies the box a second time.
  auto expected = boxFilterFloat(boxFilterFloat(p, w, h, r), w, h, r);
  std::vector<float> flat(static_cast<size_t>(w * h), 0.4f);
  auto grey = randomPlane(w * h, 6);
  // The guide is held by reference, so flat and grey have to outlive the cases.
  struct Case {
    const char* name;
    const std::vector<float>& g;
    float eps;
  };
  // A constant guide has no variance at all. A grey one varies, but its three equal channels make
  // the colour covariance singular, and with eps 0 nothing regularises it.
  for (const Case& c : {Case{"constant guide", flat, 1e-3f}, Case{"grey guide, eps 0", grey, 0.0f}}) {
    auto q = guidedFilterColor(c.g, c.g, c.g, p, w, h, r, c.eps);
    for (size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], expected[i], 1e-4) << c.name << " at " << i;
  }
}

TEST(GuidedFilterColor, RadiusZeroAndEmptyReturnTheInput) {
  auto p = randomPlane(12, 8);
  auto g = randomPlane(12, 9);
  EXPECT_EQ(guidedFilterColor(g, g, g, p, 4, 3, 0, 0.01f), p);
  // Empty planes are tried with a non-zero radius, so the early return for radius 0 cannot be what
  // handles them.
  EXPECT_TRUE(guidedFilterColor({}, {}, {}, {}, 0, 0, 3, 0.01f).empty());
}

TEST(GuidedFilterColor, OutputStaysInsideZeroToOne) {
  const int w = 16, h = 16;
  // The input runs from −2 to 3, so a local linear fit would leave the range unless the filter
  // clamps its output.
  auto p = randomPlane(w * h, 10, -2, 3);
  auto q = guidedFilterColor(randomPlane(w * h, 1), randomPlane(w * h, 2), randomPlane(w * h, 3), p, w, h, 2, 1e-4f);
  for (float v : q) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 1);
  }
}

TEST(GuidedFilterColor, FollowsAColourEdgeThatABoxBlurSmears) {
  // A red | blue edge at x = 10; the input is a soft, offset version of the edge.
  const int w = 20, h = 12, r = 4;
  // Green is constant, so only red and blue carry the edge, and eps is what keeps the covariance
  // invertible.
  std::vector<float> R(static_cast<size_t>(w * h)), G(R.size(), 0.2f), B(R.size()), P(R.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t i = static_cast<size_t>(y * w + x);
      R[i] = x < 10 ? 0.9f : 0.1f;
      B[i] = x < 10 ? 0.1f : 0.9f;
      // The ramp falls from 1 at x = 6 to 0 at x = 12, so the input drops by only 1/6 between x =
      // 9 and 10. A drop above 0.5 there has to come from the guide.
      P[i] = std::clamp((12.0f - static_cast<float>(x)) / 6.0f, 0.0f, 1.0f);
    }
  auto q = guidedFilterColor(R, G, B, P, w, h, r, 1e-4f);
  auto blurred = boxFilterFloat(P, w, h, r);
  const int y = 6;
  auto at = [&](const std::vector<float>& v, int x) { return v[static_cast<size_t>(y * w + x)]; };
  // The jump across the edge stays sharp in the guided result and is spread thin by the blur.
  EXPECT_GT(at(q, 9) - at(q, 10), 0.5f);
  // The two windows differ by one column each, 5 against 14, so the blurred drop is (1 − 0) / 9,
  // about 0.11.
  EXPECT_LT(at(blurred, 9) - at(blurred, 10), 0.2f);
  EXPECT_LT(at(q, 12), 0.1f);
  EXPECT_GT(at(q, 6), 0.7f);
}

}  // namespace
}  // namespace quorvel::vision
