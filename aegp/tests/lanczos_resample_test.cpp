/*
 * Tests the resampler at two levels: the filter taps that resampleTaps computes for one axis, and
 * whole RGBA images passed through resampleRgba. Input images come from a helper that calls a
 * colour function for each pixel and gives alpha a varying pattern, so an output alpha of 255
 * cannot have been copied from the source. Results must be exact for same-size and flat input, and
 * lie within a tolerance where the filter mixes different pixels.
 */
#include "lanczos_resample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace quorvel::aegp {
namespace {

std::vector<uint8_t> image(int w, int h, auto colour) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const auto [r, g, b] = colour(x, y);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = static_cast<uint8_t>((x * 7 + y) & 0xFF);  // alpha is ignored
    }
  }
  return px;
}

TEST(LanczosResample, TapsStayInsideTheLineAndSumToOne) {
  // The pairs include a line of one pixel, a whole line folded into one pixel (960 to 1), an
  // unchanged size and an enlargement (3 to 8).
  for (auto [src, dst] :
       std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {7, 3}, {1920, 1024}, {960, 1}, {5, 5}, {3, 8}}) {
    SCOPED_TRACE(std::to_string(src) + " to " + std::to_string(dst));
    const ResampleTaps t = resampleTaps(src, dst);
    ASSERT_EQ(t.first.size(), static_cast<size_t>(dst));
    for (int i = 0; i < dst; ++i) {
      EXPECT_GE(t.first[i], 0);
      EXPECT_GE(t.count[i], 1);
      EXPECT_LE(t.first[i] + t.count[i], src);
      // The outputs share one weights array. Output i owns the count[i] entries from offset[i],
      // and they must sum to 1 or flat areas would change brightness.
      const float* w = t.weights.data() + t.offset[i];
      EXPECT_NEAR(std::accumulate(w, w + t.count[i], 0.0), 1.0, 1e-5);
    }
  }
}

TEST(LanczosResample, SameSizeIsTheIdentityAndAlphaBecomesOpaque) {
  const auto src = image(
      9, 5, [](int x, int y) { return std::tuple<uint8_t, uint8_t, uint8_t>(x * 28, y * 50, (x * y * 13) & 0xFF); });
  const auto out = resampleRgba(src, 9, 5, 9, 5);
  ASSERT_EQ(out.size(), src.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i % 4 == 3 ? 255 : src[i]) << i;
}

TEST(LanczosResample, FlatColourStaysFlatAndDetailAveragesOut) {
  const auto flat = image(40, 30, [](int, int) { return std::tuple<uint8_t, uint8_t, uint8_t>(200, 10, 255); });
  const auto small = resampleRgba(flat, 40, 30, 7, 5);
  ASSERT_EQ(small.size(), 7u * 5 * 4);
  for (size_t i = 0; i < small.size(); i += 4) {
    EXPECT_EQ(small[i], 200);
    EXPECT_EQ(small[i + 1], 10);
    EXPECT_EQ(small[i + 2], 255);
    EXPECT_EQ(small[i + 3], 255);
  }
  // A one-pixel checkerboard reduced 8 times is mid-grey everywhere: no aliasing survives.
  const auto checker = image(64, 64, [](int x, int y) {
    const uint8_t v = (x + y) % 2 ? 255 : 0;
    return std::tuple<uint8_t, uint8_t, uint8_t>(v, v, v);
  });
  const auto grey = resampleRgba(checker, 64, 64, 8, 8);
  for (size_t i = 0; i < grey.size(); i += 4) EXPECT_NEAR(grey[i], 127.5, 3.0) << i / 4;
  // Overshoot around a hard edge is clamped into the byte range, not wrapped.
  const auto edge = image(30, 1, [](int x, int) {
    const uint8_t v = x < 15 ? 0 : 255;
    return std::tuple<uint8_t, uint8_t, uint8_t>(v, v, v);
  });
  const auto up = resampleRgba(edge, 30, 1, 90, 1);
  EXPECT_EQ(up[0], 0);
  EXPECT_EQ(up[89 * 4], 255);
  // The 40 leaves room for ringing near the edge. A value that wrapped past 255 to near 0 would
  // fall by far more than that.
  for (size_t x = 0; x + 1 < 90; ++x) EXPECT_LE(up[x * 4], up[(x + 1) * 4] + 40) << "no wrapped overshoot at " << x;
}

}  // namespace
}  // namespace quorvel::aegp
