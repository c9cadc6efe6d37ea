/*
 * Converts pixels to colour samples and summarises sets of them as clusters with a centre, spreads
 * and a weight. Medians and median absolute deviations are used for the summaries, so a few stray
 * pixels barely move them. fitKMeansClusters seeds centres, refines them, merges close ones, and
 * passes each surviving group to buildRobustCluster for its final figures. Ties are broken by
 * input order, so the same samples in the same order give the same clusters.
 */
#include "face/color_models.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quorvel::vision {

// Dark values use the linear segment and the rest the power curve: entry 10 is 0.0392 / 12.92,
// about 0.00304, while entry 11 (0.0431) already takes the power.
std::array<float, 256> makeSRGBToLinearLUT() {
  std::array<float, 256> lut{};
  for (int i = 0; i < 256; ++i) {
    double c = i / 255.0;
    lut[static_cast<size_t>(i)] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return lut;
}

// The straight line replaces the cube root near zero, where its slope grows without limit. Both
// branches give about 0.2069 at the threshold, so there is no visible step.
float labF(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }

ColorSample colorSampleFromRGB(uint8_t r, uint8_t g, uint8_t b, const std::array<float, 256>& srgbToLinear) {
  const float lr = srgbToLinear[r], lg = srgbToLinear[g], lb = srgbToLinear[b];
  // Each row is divided by its own sum, the white point; the row for y already sums to 1. White
  // therefore gives x = y = z = 1, hence L* 100 and a* and b* 0.
  const float x = (0.4124564f * lr + 0.3575761f * lg + 0.1804375f * lb) / 0.95047f;
  const float y = 0.2126729f * lr + 0.7151522f * lg + 0.0721750f * lb;
  const float z = (0.0193339f * lr + 0.1191920f * lg + 0.9503041f * lb) / 1.08883f;
  const float fx = labF(x), fy = labF(y), fz = labF(z);
  ColorSample s;
  s.l = 116.0f * fy - 16.0f;
  s.a = 500.0f * (fx - fy);
  s.b = 200.0f * (fy - fz);
  // The three weights cancel in each chroma formula, so a grey pixel gives 128 whatever its
  // brightness.
  s.cb = 128.0f - 0.168736f * r - 0.331264f * g + 0.5f * b;
  s.cr = 128.0f + 0.5f * r - 0.418688f * g - 0.081312f * b;
  return s;
}

namespace {

// Needs a sorted, non-empty list. An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
float sortedMedian(const std::vector<float>& v) {
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5f * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<float> component(const std::vector<ColorSample>& s, float ColorSample::*field) {
  std::vector<float> out;
  out.reserve(s.size());
  for (const ColorSample& c : s) out.push_back(c.*field);
  return out;
}

// Squared distance, enough for comparing. The weight is applied before squaring, so 0.5 cuts the
// lightness term to a quarter.
float labDistance2(const ColorSample& s, float l, float a, float b, float lWeight) {
  float dl = lWeight * (s.l - l), da = s.a - a, db = s.b - b;
  return dl * dl + da * da + db * db;
}

struct Centre {
  float l = 0, a = 0, b = 0;
  size_t count = 0;
};

}  // namespace

std::pair<float, float> medianAndMAD(std::vector<float> values) {
  if (values.empty()) return {0.0f, 1.0f};
  std::sort(values.begin(), values.end());
  const float median = sortedMedian(values);
  // Deviations from a sorted list are not themselves sorted, hence the second sort. For 1, 2, 3,
  // 4, 100 the median is 3, the deviations sort to 0, 1, 1, 2, 97, and the spread is 1.4826; the
  // factor matches a standard deviation for normally distributed data.
  for (float& v : values) v = std::abs(v - median);
  std::sort(values.begin(), values.end());
  return {median, 1.4826f * sortedMedian(values)};
}

ColorCluster buildRobustCluster(const std::vector<ColorSample>& from, float weight, Bounds sigLBounds,
                                Bounds sigABounds, Bounds sigBBounds, Bounds sigCbCrBounds, float trimFraction) {
  std::vector<ColorSample> kept = from;
  if (kept.size() > 24 && trimFraction > 0) {
    const float ml = medianAndMAD(component(kept, &ColorSample::l)).first;
    const float ma = medianAndMAD(component(kept, &ColorSample::a)).first;
    const float mb = medianAndMAD(component(kept, &ColorSample::b)).first;
    std::vector<std::pair<float, size_t>> order;
    order.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      float dl = 0.5f * (kept[i].l - ml), da = kept[i].a - ma, db = kept[i].b - mb;
      order.emplace_back(dl * dl + da * da + db * db, i);
    }
    std::stable_sort(order.begin(), order.end(), [](auto& x, auto& y) { return x.first < y.first; });
    // With 25 samples and a fraction of 0.06, floor(23.5) keeps 23. The lower limit of 12 matters
    // only for large fractions.
    const size_t keep = std::min(
        kept.size(), std::max<size_t>(12, static_cast<size_t>(std::floor((1.0 - trimFraction) * kept.size()))));
    std::vector<ColorSample> trimmed;
    trimmed.reserve(keep);
    for (size_t i = 0; i < keep; ++i) trimmed.push_back(kept[order[i].second]);
    kept = std::move(trimmed);
  }
  auto [mL, sL] = medianAndMAD(component(kept, &ColorSample::l));
  auto [mA, sA] = medianAndMAD(component(kept, &ColorSample::a));
  auto [mB, sB] = medianAndMAD(component(kept, &ColorSample::b));
  auto [mCb, sCb] = medianAndMAD(component(kept, &ColorSample::cb));
  auto [mCr, sCr] = medianAndMAD(component(kept, &ColorSample::cr));
  ColorCluster c;
  c.meanL = mL;
  c.meanA = mA;
  c.meanB = mB;
  c.meanCb = mCb;
  c.meanCr = mCr;
  // Nearly uniform samples can have a spread of 0, which a positive lower bound lifts. Clamping
  // comes last, so it also applies to the spread of 1 reported for an empty list.
  c.sigL = sigLBounds.clamp(sL);
  c.sigA = sigABounds.clamp(sA);
  c.sigB = sigBBounds.clamp(sB);
  c.sigCb = sigCbCrBounds.clamp(sCb);
  c.sigCr = sigCbCrBounds.clamp(sCr);
  c.weight = weight;
  return c;
}

std::vector<ColorCluster> fitKMeansClusters(const std::vector<ColorSample>& samples, const ClusterFitOptions& options) {
  int k = options.clusters;
  const float lWeight = options.lightnessWeight;
  const size_t n = samples.size();
  if (k < 1 || n == 0) return {};
  k = static_cast<int>(std::min<size_t>(static_cast<size_t>(k), n));

  // Seeding: the sample nearest the overall median, then repeatedly the sample farthest from
  // every centre chosen so far (deterministic, and it finds small distinct groups).
  const float ml = medianAndMAD(component(samples, &ColorSample::l)).first;
  const float ma = medianAndMAD(component(samples, &ColorSample::a)).first;
  const float mb = medianAndMAD(component(samples, &ColorSample::b)).first;
  std::vector<Centre> centres;
  size_t first = 0;
  float best = std::numeric_limits<float>::max();
  for (size_t i = 0; i < n; ++i) {
    float d = labDistance2(samples[i], ml, ma, mb, lWeight);
    if (d < best) best = d, first = i;
  }
  centres.push_back({samples[first].l, samples[first].a, samples[first].b, 0});
  std::vector<float> nearest(n, std::numeric_limits<float>::max());
  while (static_cast<int>(centres.size()) < k) {
    size_t far = 0;
    float farD = -1;
    for (size_t i = 0; i < n; ++i) {
      const Centre& c = centres.back();
      // nearest holds the distance to the closest earlier centre, so each round needs to compare
      // only the newest one.
      nearest[i] = std::min(nearest[i], labDistance2(samples[i], c.l, c.a, c.b, lWeight));
      if (nearest[i] > farD) farD = nearest[i], far = i;
    }
    // Every sample already coincides with a centre, so another would be a duplicate. Three
    // identical samples end with one centre.
    if (farD <= 0) break;
    centres.push_back({samples[far].l, samples[far].a, samples[far].b, 0});
  }

  std::vector<int> label(n, 0);
  auto assign = [&] {
    for (size_t i = 0; i < n; ++i) {
      float bestD = std::numeric_limits<float>::max();
      for (size_t c = 0; c < centres.size(); ++c) {
        float d = labDistance2(samples[i], centres[c].l, centres[c].a, centres[c].b, lWeight);
        // The strict comparison gives a tie to the lower index.
        if (d < bestD) bestD = d, label[i] = static_cast<int>(c);
      }
    }
  };
  auto update = [&] {
    std::vector<double> sl(centres.size()), sa(centres.size()), sb(centres.size());
    for (Centre& c : centres) c.count = 0;
    for (size_t i = 0; i < n; ++i) {
      size_t c = static_cast<size_t>(label[i]);
      sl[c] += samples[i].l, sa[c] += samples[i].a, sb[c] += samples[i].b, centres[c].count++;
    }
    for (size_t c = 0; c < centres.size(); ++c) {
      // A centre without members keeps its position, which avoids dividing by zero and lets it win
      // samples in a later round.
      if (centres[c].count == 0) continue;
      double m = static_cast<double>(centres[c].count);
      centres[c].l = static_cast<float>(sl[c] / m);
      centres[c].a = static_cast<float>(sa[c] / m);
      centres[c].b = static_cast<float>(sb[c] / m);
    }
  };
  // The round count is fixed, with no convergence test. Ending on update leaves each populated
  // centre at the mean of its labelled samples, which the merging below relies on.
  for (int iteration = 0; iteration < 12; ++iteration) {
    assign();
    update();
  }

  // Merge the closest pair while it is nearer than the minimum separation; drop clusters that are too small.
  auto separation = [&](const Centre& x, const Centre& y) {
    float dl = lWeight * (x.l - y.l), da = x.a - y.a, db = x.b - y.b;
    return std::sqrt(dl * dl + da * da + db * db);
  };
  for (;;) {
    size_t bi = 0, bj = 0;
    float bestSep = std::numeric_limits<float>::max();
    for (size_t i = 0; i < centres.size(); ++i) {
      for (size_t j = i + 1; j < centres.size(); ++j) {
        if (centres[i].count == 0 || centres[j].count == 0) continue;
        float s = separation(centres[i], centres[j]);
        if (s < bestSep) bestSep = s, bi = i, bj = j;
      }
    }
    // With fewer than two populated clusters bestSep keeps its huge starting value and the loop
    // normally ends here. Each merge empties one cluster, so the loop cannot run forever.
    if (!(bestSep < options.minSeparation)) break;
    for (int& l : label) {
      if (l == static_cast<int>(bj)) l = static_cast<int>(bi);
    }
    centres[bj].count = 0;
    // Moves the merged centre to the mean of all its members before the next pair is measured. The
    // emptied slot stays in the list because labels are indices into it.
    update();
  }

  std::vector<ColorCluster> out;
  for (size_t c = 0; c < centres.size(); ++c) {
    if (centres[c].count == 0) continue;
    float share = static_cast<float>(centres[c].count) / static_cast<float>(n);
    // Members of a dropped cluster are not handed to the others. Counts of 60, 37 and 3 with a
    // minimum of 0.05 give weights 0.60 and 0.37.
    if (share < options.minClusterFraction) continue;
    std::vector<ColorSample> members;
    members.reserve(centres[c].count);
    for (size_t i = 0; i < n; ++i) {
      if (label[i] == static_cast<int>(c)) members.push_back(samples[i]);
    }
    // A trim fraction of 0 keeps all members. The reported centre is their median, not the k-means
    // mean.
    out.push_back(buildRobustCluster(members, share, options.sigL, options.sigA, options.sigB, options.sigCbCr, 0.0f));
  }
  std::stable_sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.weight > y.weight; });
  return out;
}

}  // namespace quorvel::vision
