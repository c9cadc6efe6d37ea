// The likeness of two colour patches: 1 for the same look whatever its brightness and contrast,
// 0 for a lost or inverted one, the correlation mapped in between; flat patches match by level.
#include "analysis/seed_likeness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::vision::analysis_detail {
namespace {

// A 32 × 32 three-channel float patch whose channel c at (x, y) is value(x, y, c).
cv::Mat patchOf(const std::function<float(int, int, int)>& value) {
  cv::Mat patch(32, 32, CV_32FC3);
  for (int y = 0; y < patch.rows; ++y) {
    for (int x = 0; x < patch.cols; ++x) {
      for (int c = 0; c < 3; ++c) patch.at<cv::Vec3f>(y, x)[c] = value(x, y, c);
    }
  }
  return patch;
}

// Columns and rows alternate: two zero-mean patterns of one strength that share nothing.
float columns(int x, int, int c) { return (x % 2 ? 30.0f : -30.0f) * (c + 1); }
float rows(int, int y, int c) { return (y % 2 ? 30.0f : -30.0f) * (c + 1); }

TEST(SeedLikeness, FollowsTheCorrelationOfTheLooks) {
  // Each channel at its own level, so that one mean taken over all channels would show.
  const cv::Mat seed = patchOf([](int x, int y, int c) { return 80 + 40 * c + columns(x, y, c) / 2; });
  struct Case {
    std::string name;
    cv::Mat other;
    float likeness;
  };
  // Half columns, half rows correlates 1/√2 with the columns alone: (0.7071 − 0.25) / 0.6.
  const float half = static_cast<float>((1 / std::sqrt(2.0) - 0.25) / 0.6);
  const std::vector<Case> cases = {
      {"itself", seed, 1.0f},
      {"brighter and stronger", patchOf([](int x, int y, int c) { return 200 - 30 * c + 1.7f * columns(x, y, c); }),
       1.0f},
      {"inverted", patchOf([](int x, int y, int c) { return 120 - columns(x, y, c); }), 0.0f},
      {"another pattern", patchOf([](int x, int y, int c) { return 120 + rows(x, y, c); }), 0.0f},
      {"half another pattern", patchOf([](int x, int y, int c) { return 90 + columns(x, y, c) + rows(x, y, c); }),
       half},
      {"flat", patchOf([](int, int, int) { return 120.0f; }), 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(seedLikeness(c.other, seed), c.likeness, 1e-4) << c.name;
}

TEST(SeedLikeness, FlatPatchesMatchByLevel) {
  const cv::Mat grey = patchOf([](int, int, int) { return 100.0f; });
  // Below one level of spread a patch counts as flat.
  const cv::Mat faint = patchOf([](int x, int, int) { return 104.0f + (x % 2 ? 0.4f : -0.4f); });
  const cv::Mat green = patchOf([](int, int, int c) { return c == 1 ? 120.0f : 100.0f; });
  EXPECT_EQ(seedLikeness(faint, grey), 1.0f);
  EXPECT_EQ(seedLikeness(green, grey), 0.0f);
}

}  // namespace
}  // namespace quorvel::vision::analysis_detail
