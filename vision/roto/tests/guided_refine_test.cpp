#include "roto/guided_refine.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvel::vision {
namespace {

constexpr int kW = 32;
constexpr int kH = 8;

// Guide: black left half, white right half.
std::vector<float> stepGuide() {
  std::vector<float> g(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) g[static_cast<size_t>(y * kW + x)] = x < kW / 2 ? 0.0f : 1.0f;
  return g;
}

TEST(GuidedRefineMask, CertainValuesAreLeftAlone) {
  // Whatever the guide says, a value ≤ 0.015 reads as background and one ≥ 0.975 as foreground.
  struct Case {
    float value, want;
  };
  const Case cases[] = {{0.0f, 0.0f}, {0.01f, 0.0f}, {0.015f, 0.0f}, {0.975f, 0.975f}, {0.98f, 0.98f}, {1.0f, 1.0f}};
  auto guide = stepGuide();
  for (const Case& c : cases) {
    std::vector<float> mask(kW * kH, 0.5f);
    // Alternate the probe value with mid values so the local fit has something to pull toward.
    for (size_t i = 0; i < mask.size(); i += 2) mask[i] = c.value;
    auto got = guidedRefineMask(mask, guide, kW, kH);
    for (size_t i = 0; i < mask.size(); i += 2) ASSERT_FLOAT_EQ(got[i], c.want) << c.value << " at " << i;
  }
}

TEST(GuidedRefineMask, UncertainBandSnapsToTheGuideEdge) {
  // A soft ramp straddling the guide's sharp edge: after refinement the band is darker on the
  // dark side and brighter on the bright side.
  auto guide = stepGuide();
  std::vector<float> mask(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) mask[static_cast<size_t>(y * kW + x)] = 0.1f + 0.8f * static_cast<float>(x) / (kW - 1);
  auto got = guidedRefineMask(mask, guide, kW, kH);
  const int row = 4 * kW;
  for (int x : {13, 14, 15}) EXPECT_LT(got[static_cast<size_t>(row + x)], mask[static_cast<size_t>(row + x)]) << x;
  for (int x : {16, 17, 18}) EXPECT_GT(got[static_cast<size_t>(row + x)], mask[static_cast<size_t>(row + x)]) << x;
  // The blend keeps 35 % of the input, so nothing jumps all the way.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i], 0.35f * mask[i] - 1e-6f);
    EXPECT_LE(got[i], 0.35f * mask[i] + 0.65f + 1e-6f);
  }
}

TEST(GuidedRefineMask, ConstantGuideKeepsAConstantMask) {
  std::vector<float> guide(kW * kH, 0.3f);
  std::vector<float> mask(kW * kH, 0.6f);
  auto got = guidedRefineMask(mask, guide, kW, kH);
  for (float v : got) EXPECT_NEAR(v, 0.6f, 1e-5f);
}

TEST(GuidedRefineMask, SmallUncertainBandGivesWhatTheWholeFrameGives) {
  // An uncertain patch in the middle of a large plane is refined on a crop around it; with a
  // second patch in a far corner the filter has to run over the whole plane. Around the first
  // patch both must agree.
  const int w = 120, h = 90;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> guide(static_cast<size_t>(w * h));
  for (float& v : guide) v = static_cast<float>(static_cast<int>(unit(rng) * 255.0f)) / 255.0f;
  std::vector<float> mask(guide.size(), 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (x >= 50) mask[static_cast<size_t>(y * w + x)] = 1.0f;
      if (x >= 46 && x < 54 && y >= 40 && y < 48) mask[static_cast<size_t>(y * w + x)] = unit(rng);
    }
  std::vector<float> wide = mask;
  wide[0] = 0.5f;
  wide[static_cast<size_t>(w * h - 1)] = 0.5f;
  auto cropped = guidedRefineMask(mask, guide, w, h);
  auto whole = guidedRefineMask(wide, guide, w, h);
  for (int y = 20; y < 70; ++y)
    for (int x = 20; x < 100; ++x) {
      const size_t i = static_cast<size_t>(y * w + x);
      ASSERT_NEAR(cropped[i], whole[i], 1e-5f) << x << "," << y;
    }
  // Outside the band only the certain rules apply.
  EXPECT_EQ(cropped[0], 0.0f);
  EXPECT_EQ(cropped[static_cast<size_t>(w * h - 1)], 1.0f);
}

TEST(GuidedRefineMask, MismatchedPlanesComeBackUnchanged) {
  std::vector<float> mask(kW * kH, 0.5f);
  mask[3] = 0.01f;
  EXPECT_EQ(guidedRefineMask(mask, std::vector<float>(kW * kH - 1, 0.2f), kW, kH), mask);
  EXPECT_EQ(guidedRefineMask(mask, stepGuide(), kW, kH + 1), mask);
}

}  // namespace
}  // namespace quorvel::vision
