// Per-photograph colour models of skin and hair: pixels as ColorSamples (CIE L*a*b* and luma /
// chroma), summarised as robust clusters (medians and scaled median absolute deviations) or as
// several clusters found by k-means.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::vision {

struct ColorSample {
  float l = 0, a = 0, b = 0;  // CIE L*a*b* (D65) of the pixel
  float cb = 0, cr = 0;       // full-range BT.601 chroma, 0…255 with 128 neutral
};

struct ColorCluster {
  float meanL = 0, meanA = 0, meanB = 0, meanCb = 0, meanCr = 0;
  float sigL = 1, sigA = 1, sigB = 1, sigCb = 1, sigCr = 1;
  float weight = 0;
};

struct Bounds {
  float low = 0;
  float high = 0;
  float clamp(float v) const { return std::min(std::max(v, low), high); }
};

// Entry i is the sRGB transfer function inverted at i / 255.
std::array<float, 256> makeSRGBToLinearLUT();
// The L*a*b* companding function.
float labF(float t);
// A pixel's sample: sRGB bytes linearised through the table, to XYZ (sRGB primaries, D65), then
// L*a*b*; cb and cr from the gamma-encoded bytes.
ColorSample colorSampleFromRGB(uint8_t r, uint8_t g, uint8_t b, const std::array<float, 256>& srgbToLinear);

// (median, 1.4826 × median absolute deviation); (0, 1) for an empty list.
std::pair<float, float> medianAndMAD(std::vector<float> values);

// Medians and clamped MADs of the samples; with more than 24 samples the trimFraction farthest
// from the L*a*b* median (lightness counting half) are left out first, keeping at least 12.
ColorCluster buildRobustCluster(const std::vector<ColorSample>& from, float weight, Bounds sigLBounds,
                                Bounds sigABounds, Bounds sigBBounds, Bounds sigCbCrBounds, float trimFraction = 0.06f);

// How fitKMeansClusters groups the samples.
struct ClusterFitOptions {
  // At most this many clusters: a colour with a shaded and a lit side, or a few hair tones.
  int clusters = 3;
  // Lightness counts this much in the distance, against a* and b* at 1: shading moves lightness
  // far more than it moves colour.
  float lightnessWeight = 1.0f;
  // A cluster holding fewer than this share of the samples is noise (a stray pixel colour) and
  // is dropped.
  float minClusterFraction = 0.0f;
  // Clusters whose weighted centres lie closer than this (L*a*b* units) are one colour and merge.
  float minSeparation = 0.0f;
  // Each cluster's spreads are clamped to these: too tight a spread rejects the same colour in
  // the next shadow, too wide a one takes in neighbouring colours.
  Bounds sigL{0, 100};
  Bounds sigA{0, 100};
  Bounds sigB{0, 100};
  Bounds sigCbCr{0, 100};
};

// Up to options.clusters clusters of the samples in L*a*b* (lightness scaled by lightnessWeight
// in the distance): deterministic farthest-point seeding, Lloyd iterations, clusters under
// minClusterFraction of the samples dropped, clusters whose weighted centres lie closer than
// minSeparation merged. Each cluster's spreads are robust statistics of its members, clamped to
// the bounds; weights are member shares and sum to at most 1. Fewer samples than clusters, or
// fewer than one cluster, give what they can.
std::vector<ColorCluster> fitKMeansClusters(const std::vector<ColorSample>& samples, const ClusterFitOptions& options);

}  // namespace quorvel::vision
