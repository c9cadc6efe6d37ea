// Colour statistics: the sRGB table, L*a*b* companding, robust clusters and k-means clusters.
#include <gtest/gtest.h>

#include <cmath>

#include "face/color_models.h"

namespace quorvel::vision {
namespace {

// Bounds no spread in these tests reaches, so a cluster built with them shows its unclamped
// statistics.
const Bounds kWide{0.0f, 1000.0f};

TEST(ColorModels, SrgbTableAndCompanding) {
  auto lut = makeSRGBToLinearLUT();
  EXPECT_FLOAT_EQ(lut[0], 0);
  EXPECT_FLOAT_EQ(lut[255], 1);
  EXPECT_NEAR(lut[10], (10 / 255.0) / 12.92, 1e-7);  // the linear toe (10/255 ≤ 0.04045)
  // 11 / 255 ≈ 0.0431 lies just above the 0.04045 switch, so entries 10 and 11 pin both branches
  // at their border.
  EXPECT_NEAR(lut[11], std::pow((11 / 255.0 + 0.055) / 1.055, 2.4), 1e-7);
  EXPECT_NEAR(lut[128], 0.2158605, 1e-6);
  // 0.008 is below the L*a*b* threshold of about 0.008856 and takes the linear branch, whose
  // offset is 16 / 116. 0.125 is above it and takes the cube root, exactly 0.5.
  EXPECT_FLOAT_EQ(labF(0.008), 7.787f * 0.008f + 0.13793103f);
  EXPECT_FLOAT_EQ(labF(0.125), 0.5f);
}

TEST(ColorModels, SampleOfKnownColours) {
  auto lut = makeSRGBToLinearLUT();
  ColorSample white = colorSampleFromRGB(255, 255, 255, lut);
  EXPECT_NEAR(white.l, 100, 0.01);
  EXPECT_NEAR(white.a, 0, 0.01);
  EXPECT_NEAR(white.b, 0, 0.01);
  EXPECT_NEAR(white.cb, 128, 0.01);
  EXPECT_NEAR(white.cr, 128, 0.01);
  ColorSample red = colorSampleFromRGB(255, 0, 0, lut);  // the textbook L*a*b* of sRGB red
  EXPECT_NEAR(red.l, 53.24, 0.05);
  EXPECT_NEAR(red.a, 80.09, 0.1);
  EXPECT_NEAR(red.b, 67.20, 0.1);
  // Cr is 128 + 0.5 · 255 here, so the sample keeps the fraction and isn't clamped to a byte's
  // 255.
  EXPECT_NEAR(red.cr, 255.5, 0.01);
}

TEST(MedianAndMAD, Cases) {
  struct Case {
    std::vector<float> values;
    float median, mad;
  };
  // The MAD is scaled by 1.4826 to match a standard deviation. For {1, 2, 3, 100} the median is
  // 2.5, the deviations are 1.5, 0.5, 0.5 and 97.5, and their median is 1, so the outlier barely
  // counts. No values give a spread of 1, while a single value gives 0.
  const Case cases[] = {
      {{}, 0, 1},
      {{7}, 7, 0},
      {{1, 2, 3, 100}, 2.5f, 1.4826f},
      {{5, 1, 3}, 3, 1.4826f * 2},
  };
  for (const Case& c : cases) {
    auto [m, d] = medianAndMAD(c.values);
    EXPECT_FLOAT_EQ(m, c.median);
    EXPECT_FLOAT_EQ(d, c.mad);
  }
}

// L cycles through 50…54 and the other channels stay constant, so the spread of a cluster made
// from these comes from L alone.
std::vector<ColorSample> lineOfSamples(int n, float outlierEvery = 0) {
  std::vector<ColorSample> s;
  for (int i = 0; i < n; ++i) {
    float l = 50 + static_cast<float>(i % 5);
    if (outlierEvery > 0 && i % static_cast<int>(outlierEvery) == 0) l = 500;
    s.push_back({l, 10, 20, 110, 150});
  }
  return s;
}

TEST(BuildRobustCluster, TrimsOnlyAboveTwentyFourSamples) {
  // One sample far off: it shifts the median of 24 samples but is trimmed from 25.
  for (int n : {24, 25}) {
    auto samples = lineOfSamples(n - 1);
    samples.push_back({50, 10, 20, 250, 150});  // far in Cb only: trimming looks at L*a*b*
    // L has to move as well: with only Cb changed, this sample would sit among the others in
    // L*a*b* and wouldn't rank as the farthest.
    samples.back().l = 400;
    ColorCluster c = buildRobustCluster(samples, 0.5f, kWide, kWide, kWide, kWide);
    std::vector<float> ls;
    for (auto& s : samples) ls.push_back(s.l);
    if (n == 24) {
      // Despite its name, meanL is a median, so the expected value comes from medianAndMAD over
      // the samples that should remain.
      EXPECT_FLOAT_EQ(c.meanL, medianAndMAD(ls).first);
    } else {
      // 23 kept: the two farthest (400 and the largest regular value) go.
      std::vector<ColorSample> kept(samples.begin(), samples.end() - 1);
      std::vector<float> keptL;
      for (auto& s : kept) keptL.push_back(s.l);
      std::sort(keptL.begin(), keptL.end());
      keptL.pop_back();
      EXPECT_EQ(keptL.size(), 23u);
      EXPECT_FLOAT_EQ(c.meanL, medianAndMAD(keptL).first);
      EXPECT_FLOAT_EQ(c.meanCb, 110);
    }
    // The weight is passed through unchanged, whether or not samples were trimmed.
    EXPECT_FLOAT_EQ(c.weight, 0.5f);
  }
}

TEST(BuildRobustCluster, EmptySetAndClampedSpreads) {
  // Without samples each channel starts from median 0 and spread 1, as medianAndMAD gives for an
  // empty list, and the bounds are applied afterwards. They come in the order L, a, b and then
  // chroma.
  ColorCluster e = buildRobustCluster({}, 1, {2, 5}, {0.5f, 0.8f}, kWide, {1, 1});
  EXPECT_FLOAT_EQ(e.meanL, 0);
  EXPECT_FLOAT_EQ(e.meanCr, 0);
  EXPECT_FLOAT_EQ(e.sigL, 2);     // 1 raised to the low bound
  EXPECT_FLOAT_EQ(e.sigA, 0.8f);  // 1 lowered to the high bound
  EXPECT_FLOAT_EQ(e.sigB, 1);
  EXPECT_FLOAT_EQ(e.sigCb, 1);
  // L is 50…54 twice, so the median is 52 and the median deviation 1, which scales to 1.4826.
  ColorCluster c = buildRobustCluster(lineOfSamples(10), 1, {3, 4}, kWide, kWide, kWide);
  EXPECT_FLOAT_EQ(c.sigL, 3);  // a MAD of 1.4826 raised to 3
}

TEST(FitKMeansClusters, FindsSeparatedGroupsWithBoundedSpreads) {
  std::vector<ColorSample> s;
  for (int i = 0; i < 300; ++i) s.push_back({20 + static_cast<float>(i % 7), 5, 5, 120, 135});    // dark hair
  for (int i = 0; i < 100; ++i) s.push_back({70 + static_cast<float>(i % 5), 15, 20, 110, 150});  // skin
  for (int i = 0; i < 5; ++i) s.push_back({95, -40, 60, 60, 90});                                 // a few strays
  // Up to three clusters are asked for, with a minimum fraction of 0.05 and a separation of 8. The
  // strays make up 5 / 405 ≈ 0.012 of the samples, so a cluster of their own is dropped. The
  // checks below rely on the larger, dark group coming first.
  auto clusters = fitKMeansClusters(s, {3, 0.6f, 0.05f, 8.0f, {2, 10}, {1, 6}, {1, 6}, {1, 8}});
  ASSERT_EQ(clusters.size(), 2u);  // the strays fall under the minimum fraction
  EXPECT_NEAR(clusters[0].meanL, 23, 1.1);
  EXPECT_NEAR(clusters[1].meanL, 72, 1.1);
  float total = 0;
  for (auto& c : clusters) {
    total += c.weight;
    EXPECT_GE(c.sigL, 2);
    EXPECT_LE(c.sigL, 10);
    EXPECT_GE(c.sigA, 1);
    EXPECT_LE(c.sigA, 6);
    EXPECT_GE(c.sigCb, 1);
    EXPECT_LE(c.sigCr, 8);
  }
  EXPECT_LE(total, 1.0f + 1e-6f);
  // Weights are shares of all 405 samples. Dropping the strays doesn't rescale the rest to 300 /
  // 400, which is why the total may stay below 1.
  EXPECT_NEAR(clusters[0].weight, 300.0f / 405, 1e-5);
}

TEST(FitKMeansClusters, MergesClustersCloserThanTheSeparation) {
  std::vector<ColorSample> s;
  for (int i = 0; i < 200; ++i) s.push_back({40 + static_cast<float>(i % 2) * 4, 10, 10, 120, 140});
  // The two groups lie 4 apart in L. A separation of 10 joins them and their weights add up to 1;
  // the separation of 1 further down keeps both.
  auto merged = fitKMeansClusters(s, {2, 1.0f, 0.0f, 10.0f, kWide, kWide, kWide, kWide});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FLOAT_EQ(merged[0].weight, 1);
  auto kept = fitKMeansClusters(s, {2, 1.0f, 0.0f, 1.0f, kWide, kWide, kWide, kWide});
  EXPECT_EQ(kept.size(), 2u);
  // No samples, or no clusters asked for, gives an empty list.
  EXPECT_TRUE(fitKMeansClusters({}, {3, 1, 0, 1, kWide, kWide, kWide, kWide}).empty());
  EXPECT_TRUE(fitKMeansClusters(s, {0, 1, 0, 1, kWide, kWide, kWide, kWide}).empty());
}

}  // namespace
}  // namespace quorvel::vision
