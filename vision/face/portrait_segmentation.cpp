#include "face/portrait_segmentation.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "face/color_models.h"
#include "face/face_geometry.h"
#include "face/guided_filter.h"
#include "face/landmark_geometry.h"
#include "face/mask_raster.h"
#include "frame/image_ops.h"

namespace quorvel::vision {

namespace {

// The analysis raster: per-pixel colour samples, the colour planes (0…1) that guide the
// refinement and the person mask (0…1).
struct Raster {
  int w = 0;
  int h = 0;
  std::vector<ColorSample> samples;
  std::vector<float> R, G, B;
  std::vector<float> person;
  bool colourless = false;  // a black-and-white photograph: colour cannot tell skin from cloth
  size_t size() const { return samples.size(); }
};

Raster buildRaster(const PixelBuffer& small, const GrayMask& personSmall) {
  Raster r;
  r.w = small.width();
  r.h = small.height();
  const size_t n = static_cast<size_t>(r.w) * static_cast<size_t>(r.h);
  r.samples.resize(n);
  r.R.resize(n);
  r.G.resize(n);
  r.B.resize(n);
  r.person.resize(n);
  const auto lut = makeSRGBToLinearLUT();
  for (int y = 0; y < r.h; ++y) {
    const uint8_t* row = small.row(y);
    for (int x = 0; x < r.w; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(r.w) + static_cast<size_t>(x);
      const uint8_t b = row[4 * x], g = row[4 * x + 1], red = row[4 * x + 2];
      r.samples[i] = colorSampleFromRGB(red, g, b, lut);
      r.R[i] = red / 255.0f;
      r.G[i] = g / 255.0f;
      r.B[i] = b / 255.0f;
      r.person[i] = personSmall.pixels[i] / 255.0f;
    }
  }
  // Chroma of every 16th pixel; a photograph whose 90th percentile stays under 3 has no colour.
  std::vector<float> chroma;
  for (size_t i = 0; i < n; i += 16) chroma.push_back(std::hypot(r.samples[i].a, r.samples[i].b));
  if (!chroma.empty()) {
    auto at = chroma.begin() + static_cast<ptrdiff_t>(chroma.size() * 9 / 10);
    std::nth_element(chroma.begin(), at, chroma.end());
    r.colourless = *at < 3.0f;
  }
  return r;
}

// Coordinates of a pixel centre in a face's frame: along the right vector and up the face.
struct FacePos {
  float r = 0;
  float u = 0;
};

FacePos facePos(const AnalysisFaceGeom& g, int x, int y) {
  const Vec2f p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
  return {g.projRight(p), g.projUp(p)};
}

// The pixels within `reach` of the eye midpoint, visited with their face coordinates.
void forEachNearFace(const AnalysisFaceGeom& g, const Raster& ras, float reach,
                     const std::function<void(size_t, FacePos)>& visit) {
  const int x0 = std::max(0, static_cast<int>(std::floor(g.eyeMid.x - reach)));
  const int x1 = std::min(ras.w - 1, static_cast<int>(std::ceil(g.eyeMid.x + reach)));
  const int y0 = std::max(0, static_cast<int>(std::floor(g.eyeMid.y - reach)));
  const int y1 = std::min(ras.h - 1, static_cast<int>(std::ceil(g.eyeMid.y + reach)));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      visit(static_cast<size_t>(y) * static_cast<size_t>(ras.w) + static_cast<size_t>(x), facePos(g, x, y));
    }
  }
}

// Every k-th sample, so a large face does not make the models slow to fit.
std::vector<ColorSample> thinned(std::vector<ColorSample> samples, size_t cap) {
  if (samples.size() <= cap) return samples;
  std::vector<ColorSample> out;
  out.reserve(cap);
  const double step = static_cast<double>(samples.size()) / static_cast<double>(cap);
  for (size_t i = 0; i < cap; ++i) out.push_back(samples[static_cast<size_t>(static_cast<double>(i) * step)]);
  return out;
}

// Skin: a face's skin in light and shadow, and the odd blush, in up to three clusters. Lightness
// counts half, since shading moves it most; a cluster needs an eighth of the samples, and colours
// within 5 units are one.
constexpr ClusterFitOptions kSkinClusters{.clusters = 3,
                                          .lightnessWeight = 0.5f,
                                          .minClusterFraction = 0.12f,
                                          .minSeparation = 5.0f,
                                          .sigL = {5, 18},
                                          .sigA = {2.5f, 8},
                                          .sigB = {3, 9},
                                          .sigCbCr = {3, 10}};
// Hair: up to three tones (highlights, the shadowed mass, roots), lightness counting fully since
// dark and fair hair differ mainly there.
constexpr ClusterFitOptions kHairClusters{.clusters = 3,
                                          .lightnessWeight = 1.0f,
                                          .minClusterFraction = 0.12f,
                                          .minSeparation = 6.0f,
                                          .sigL = {3, 14},
                                          .sigA = {1.5f, 8},
                                          .sigB = {1.5f, 9},
                                          .sigCbCr = {2, 9}};
// The background around the heads: more and smaller clusters, since it mixes walls, cloth and
// light, with the hair's spreads.
constexpr ClusterFitOptions kBackgroundClusters{.clusters = 4,
                                                .lightnessWeight = 1.0f,
                                                .minClusterFraction = 0.05f,
                                                .minSeparation = 4.0f,
                                                .sigL = kHairClusters.sigL,
                                                .sigA = kHairClusters.sigA,
                                                .sigB = kHairClusters.sigB,
                                                .sigCbCr = kHairClusters.sigCbCr};

struct ColorModel {
  std::vector<ColorCluster> clusters;
  float lightnessLoosening = 2.0f;  // lightness varies with shading far more than colour does
  bool empty() const { return clusters.empty(); }
};

// 1 at a cluster's centre, falling with the distance measured in the cluster's own spreads;
// about 0.5 two spreads away in both a* and b*. The best cluster counts, small ones a little less.
float likelihood(const ColorModel& model, const ColorSample& s) {
  float best = 0;
  float maxWeight = 0;
  for (const ColorCluster& c : model.clusters) maxWeight = std::max(maxWeight, c.weight);
  for (const ColorCluster& c : model.clusters) {
    const float dl = (s.l - c.meanL) / (model.lightnessLoosening * c.sigL);
    const float da = (s.a - c.meanA) / c.sigA;
    const float db = (s.b - c.meanB) / c.sigB;
    const float dcb = (s.cb - c.meanCb) / c.sigCb;
    const float dcr = (s.cr - c.meanCr) / c.sigCr;
    const float d2 = dl * dl + da * da + db * db + 0.5f * (dcb * dcb + dcr * dcr);
    const float share = maxWeight > 0 ? 0.6f + 0.4f * c.weight / maxWeight : 1.0f;
    best = std::max(best, share * std::exp(-d2 / 12.0f));
  }
  return best;
}

// |(x, y)| without the overflow care of std::hypot, which is slow in per-pixel loops.
float length(float x, float y) { return std::sqrt(x * x + y * y); }

float smoothstep(float lo, float hi, float v) {
  const float t = std::clamp((v - lo) / (hi - lo), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

bool inDisc(FacePos p, float cr, float cu, float radius) {
  const float dr = p.r - cr, du = p.u - cu;
  return dr * dr + du * du <= radius * radius;
}

// Skin samples: cheeks and the nose bridge first (they are skin on nearly every face), then the
// forehead, kept only where it agrees with the cheeks (bangs and hats are not skin).
void collectSkinSamples(const AnalysisFaceGeom& g, const Raster& ras, std::vector<ColorSample>& core,
                        std::vector<ColorSample>& forehead) {
  const float fw = g.faceW, ctb = g.chinToBrow, nb = g.noseBottomProj, bt = g.browTopProj;
  forEachNearFace(g, ras, 1.2f * std::max(fw, ctb), [&](size_t i, FacePos p) {
    if (ras.person[i] < 0.5f) return;
    const bool cheek = inDisc(p, -0.27f * fw, 0.55f * nb, 0.10f * fw) || inDisc(p, 0.27f * fw, 0.55f * nb, 0.10f * fw);
    const bool bridge = inDisc(p, 0, 0.35f * nb, 0.05f * fw);
    if (cheek || bridge) core.push_back(ras.samples[i]);
    if (inDisc(p, 0, bt + 0.10f * ctb, 0.09f * fw)) forehead.push_back(ras.samples[i]);
  });
}

// The faces whose cheeks have a skin colour (warm: a* and b* above neutral, not black). The
// detector's rare false faces (a badge, a helmet) would otherwise teach the models their colours.
// In a black-and-white photograph, or when no face passes, every face is kept.
std::vector<AnalysisFaceGeom> facesWithSkinColour(const std::vector<AnalysisFaceGeom>& geoms, const Raster& ras) {
  if (ras.colourless) return geoms;
  std::vector<AnalysisFaceGeom> kept;
  for (const AnalysisFaceGeom& g : geoms) {
    std::vector<ColorSample> core, forehead;
    collectSkinSamples(g, ras, core, forehead);
    if (core.empty()) continue;
    const ColorCluster c = buildRobustCluster(core, 1, {0, 100}, {0, 100}, {0, 100}, {0, 100});
    if (c.meanA > 2 && c.meanB > 2 && c.meanL > 12) kept.push_back(g);
  }
  return kept.empty() ? geoms : kept;
}

ColorModel fitSkinModel(const std::vector<AnalysisFaceGeom>& geoms, const Raster& ras) {
  std::vector<ColorSample> core, forehead;
  for (const AnalysisFaceGeom& g : geoms) collectSkinSamples(g, ras, core, forehead);
  if (core.size() < 12) core.insert(core.end(), forehead.begin(), forehead.end());
  if (core.empty()) return {};
  const ClusterFitOptions& o = kSkinClusters;
  const ColorCluster reference = buildRobustCluster(core, 1, o.sigL, o.sigA, o.sigB, o.sigCbCr);
  std::vector<ColorSample> all = core;
  for (const ColorSample& s : forehead) {
    const float da = (s.a - reference.meanA) / reference.sigA, db = (s.b - reference.meanB) / reference.sigB;
    if (da * da + db * db <= 9) all.push_back(s);
  }
  ColorModel model;
  model.clusters = fitKMeansClusters(thinned(all, 6000), kSkinClusters);
  model.lightnessLoosening = 2.5f;
  return model;
}

// Hair samples: a band over the crown and strips beside the temples, inside the person and not
// skin-coloured. Background samples: outside the person around the heads, or along the image's
// border when there is no outside.
ColorModel fitHairModel(const std::vector<AnalysisFaceGeom>& geoms, const Raster& ras, const ColorModel& skin,
                        ColorModel& background) {
  std::vector<ColorSample> hair, outside;
  // In a group the band over one head often holds the face of someone behind.
  auto onAnotherFace = [&](const AnalysisFaceGeom& self, size_t i) {
    const int x = static_cast<int>(i % static_cast<size_t>(ras.w)),
              y = static_cast<int>(i / static_cast<size_t>(ras.w));
    for (const AnalysisFaceGeom& h : geoms) {
      if (&h == &self) continue;
      const FacePos q = facePos(h, x, y);
      const float uc = 0.5f * (h.browTopProj + h.chinProj);
      if (length(q.r / (0.6f * h.faceW), (q.u - uc) / (0.8f * h.chinToBrow)) < 1.0f) return true;
    }
    return false;
  };
  for (const AnalysisFaceGeom& g : geoms) {
    const float fw = g.faceW, ctb = g.chinToBrow, bt = g.browTopProj;
    forEachNearFace(g, ras, 2.2f * std::max(fw, ctb), [&](size_t i, FacePos p) {
      const float ar = std::abs(p.r);
      if (ras.person[i] < 0.15f) {
        outside.push_back(ras.samples[i]);
        return;
      }
      if (ras.person[i] < 0.6f) return;
      const bool crown = p.u >= bt + 0.28f * ctb && p.u <= bt + 0.60f * ctb && ar <= 0.45f * fw;
      const bool temple = ar >= 0.53f * fw && ar <= 0.68f * fw && p.u >= -0.05f * ctb && p.u <= bt + 0.2f * ctb;
      if (!crown && !temple) return;
      if (!skin.empty() && likelihood(skin, ras.samples[i]) > 0.35f) return;
      if (geoms.size() > 1 && onAnotherFace(g, i)) return;
      hair.push_back(ras.samples[i]);
    });
  }
  if (outside.size() < 200) {
    const int bw = std::max(2, ras.w / 25), bh = std::max(2, ras.h / 25);
    for (int y = 0; y < ras.h; ++y) {
      for (int x = 0; x < ras.w; ++x) {
        if (x < bw || x >= ras.w - bw || y < bh) outside.push_back(ras.samples[static_cast<size_t>(y * ras.w + x)]);
      }
    }
  }
  background.clusters = fitKMeansClusters(thinned(outside, 8000), kBackgroundClusters);
  background.lightnessLoosening = 1.5f;
  ColorModel model;
  if (hair.size() < 12) return model;
  model.clusters = fitKMeansClusters(thinned(hair, 6000), kHairClusters);
  model.lightnessLoosening = 1.5f;
  return model;
}

// A landmark drawing at analysis size as 0…1 values (rows top down).
std::vector<float> drawAtAnalysisSize(const Raster& ras, const std::function<void(GraySurface&)>& draw) {
  std::vector<uint8_t> bytes = rasterizeGrayMask(ras.w, ras.h, draw);
  std::vector<float> out(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i] / 255.0f;
  return out;
}

// Eyes, brows and lips with a margin: never skin.
std::vector<float> facialFeatures(const Raster& ras, const std::vector<FaceObservation>& faces) {
  const double W = ras.w, H = ras.h;
  return drawAtAnalysisSize(ras, [&](GraySurface& s) {
    for (const FaceObservation& f : faces) {
      const double n = std::min(f.boundingBox.width * W, f.boundingBox.height * H);
      drawLandmarkPolygon(s, landmarkRegion(f, &FaceLandmarkRegions::leftEye), f.boundingBox, W, H, true,
                          std::max(0.03 * n, 1.5));
      drawLandmarkPolygon(s, landmarkRegion(f, &FaceLandmarkRegions::rightEye), f.boundingBox, W, H, true,
                          std::max(0.03 * n, 1.5));
      drawLandmarkPolygon(s, landmarkRegion(f, &FaceLandmarkRegions::leftEyebrow), f.boundingBox, W, H, true,
                          std::max(0.035 * n, 1.5));
      drawLandmarkPolygon(s, landmarkRegion(f, &FaceLandmarkRegions::rightEyebrow), f.boundingBox, W, H, true,
                          std::max(0.035 * n, 1.5));
      drawLandmarkPolygon(s, landmarkRegion(f, &FaceLandmarkRegions::outerLips), f.boundingBox, W, H, true,
                          std::max(0.02 * n, 1.0));
    }
  });
}

std::vector<float> refine(const Raster& ras, const std::vector<float>& score, int radius, float eps, float lo,
                          float hi) {
  // Per-pixel scores are noisy (sensor noise, compression); a small mean first, then edges.
  const std::vector<float> smoothed = boxFilterFloat(score, ras.w, ras.h, std::max(1, radius / 3));
  std::vector<float> q = guidedFilterColor(ras.R, ras.G, ras.B, smoothed, ras.w, ras.h, radius, eps);
  for (float& v : q) v = smoothstep(lo, hi, v);
  return q;
}

std::vector<float> skinMask(const Raster& ras, const std::vector<FaceObservation>& faces,
                            const std::vector<AnalysisFaceGeom>& geoms, const ColorModel& skin, const ColorModel& hair,
                            const ColorModel& background, bool havePerson) {
  const size_t n = ras.size();
  std::vector<float> mask(n, 0.0f);
  if (skin.empty()) return mask;
  const double W = ras.w, H = ras.h;
  const std::vector<float> dome = drawAtAnalysisSize(ras, [&](GraySurface& s) {
    for (const FaceObservation& f : faces) drawFaceDome(s, f, W, H, 0.44);
  });
  // Outside the faces skin needs a better colour match the farther it lies from a face; the
  // person mask, when there is one, already says where the body is (arms, neck, hands).
  // In a black-and-white photograph only the faces themselves are trusted.
  std::vector<float> prior(n, ras.colourless ? 0.0f : havePerson ? 0.85f : 0.55f);
  for (size_t k = 0; k < geoms.size() && !ras.colourless; ++k) {
    const AnalysisFaceGeom& g = geoms[k];
    const float ax = 0.5f * g.faceW, ay = 0.65f * g.chinToBrow, uc = 0.5f * (g.browTopProj + g.chinProj);
    forEachNearFace(g, ras, 5.0f * std::max(g.faceW, g.chinToBrow), [&](size_t i, FacePos p) {
      const float e = length(p.r / ax, (p.u - uc) / ay);
      prior[i] = std::max(prior[i], std::clamp(1.0f - 0.15f * (e - 1.2f), 0.55f, 1.0f));
    });
  }
  for (size_t i = 0; i < n; ++i) {
    // Skin against what else the pixel could be: fair hair and warm backgrounds come close to
    // skin in colour, and only the comparison tells them apart.
    const ColorSample& s = ras.samples[i];
    const float ls = likelihood(skin, s);
    const float lh = hair.empty() ? 0.0f : likelihood(hair, s);
    const float lb = background.empty() ? 0.0f : likelihood(background, s);
    // The background counts less where the person mask already rules it out.
    const float posterior = ls / (ls + 0.8f * lh + (havePerson ? 0.3f : 0.8f) * lb + 0.03f);
    // Without colour, lightness alone is a weak cue: inside a face it only trims dark beards
    // and shadows.
    const float colourScore = ras.colourless ? 0.35f + 0.65f * std::sqrt(ls) : std::min(ls * 1.6f, posterior);
    mask[i] = colourScore * std::max(prior[i], dome[i]) * ras.person[i];
  }
  const std::vector<float> features = facialFeatures(ras, faces);
  for (size_t i = 0; i < n; ++i) mask[i] *= 1.0f - features[i];
  const int radius = std::max(2, static_cast<int>(std::lround(0.006 * std::max(ras.w, ras.h))));
  mask = refine(ras, mask, radius, 1e-3f, 0.28f, 0.55f);
  for (size_t i = 0; i < n; ++i) mask[i] *= (1.0f - features[i]) * ras.person[i];
  return mask;
}

std::vector<float> hairMask(const Raster& ras, const std::vector<FaceObservation>& faces,
                            const std::vector<AnalysisFaceGeom>& geoms, const ColorModel& hair, const ColorModel& skin,
                            const ColorModel& background, bool havePerson) {
  const size_t n = ras.size();
  std::vector<float> mask(n, 0.0f);
  if (hair.empty()) return mask;
  const double W = ras.w, H = ras.h;
  // The face below the brows (the dome closed at the brow line) is never hair.
  const std::vector<float> faceCore = drawAtAnalysisSize(ras, [&](GraySurface& s) {
    for (const FaceObservation& f : faces) drawFaceDome(s, f, W, H, 0.0);
  });
  std::vector<float> prior(n, 0.0f);
  for (const AnalysisFaceGeom& g : geoms) {
    const float fw = g.faceW, ctb = g.chinToBrow, bt = g.browTopProj, cp = g.chinProj;
    forEachNearFace(g, ras, 2.6f * std::max(fw, ctb), [&](size_t i, FacePos p) {
      float v;
      if (p.u >= 0) {  // the head above the eyes: an ellipse reaching well over the crown
        const float e = length(p.r / (0.85f * fw), p.u / (bt + 0.85f * ctb));
        v = std::clamp((1.25f - e) / 0.25f, 0.0f, 1.0f);
      } else {  // beside the face and down to the shoulders, for long hair
        const float side = std::clamp((1.15f - std::abs(p.r) / (0.95f * fw)) / 0.2f, 0.0f, 1.0f);
        const float depth = std::clamp((p.u - (cp - 0.9f * ctb)) / (0.3f * ctb), 0.0f, 1.0f);
        // Under the chin lies the neck or a collar: long hair falls beside it, not in front.
        const float besideNeck = p.u < cp ? std::clamp((std::abs(p.r) - 0.3f * fw) / (0.15f * fw), 0.0f, 1.0f) : 1.0f;
        v = 0.85f * side * depth * besideNeck;
      }
      prior[i] = std::max(prior[i], v);
    });
  }
  for (size_t i = 0; i < n; ++i) {
    if (prior[i] <= 0) continue;
    const ColorSample& s = ras.samples[i];
    const float lh = likelihood(hair, s);
    const float ls = skin.empty() ? 0.0f : likelihood(skin, s);
    const float lb = background.empty() ? 0.0f : likelihood(background, s);
    // Dark hair and a dark background look alike; where the person mask already separates
    // them the background model counts less.
    const float posterior = lh / (lh + 0.8f * ls + (havePerson ? 0.3f : 0.8f) * lb + 0.05f);
    mask[i] = posterior * prior[i] * ras.person[i] * (1.0f - 0.9f * faceCore[i]);
  }
  const int radius = std::max(2, static_cast<int>(std::lround(0.008 * std::max(ras.w, ras.h))));
  mask = refine(ras, mask, radius, 2e-3f, 0.28f, 0.58f);
  for (size_t i = 0; i < n; ++i) mask[i] *= ras.person[i] * (1.0f - faceCore[i]);
  return mask;
}

// A soft analysis-size mask to full size, with the light feather that hides the raster's steps
// (an explicit feather is left to the caller's blur).
GrayMask toFullSize(const std::vector<float>& mask, const Raster& ras, int W, int H, const FeatherMode& feather) {
  FloatPlane plane{ras.w, ras.h, mask};
  if (feather.isAuto) plane = gaussianBlur(plane, 0.75);
  GrayMask small = renderGrayMask(plane);
  return GrayMask{W, H, scaleGrayCGImageToBytes(small, W, H)};
}

}  // namespace

AnalysisSize analysisSizeFor(int width, int height) {
  const int m = std::max(width, height);
  const double scale = m < 961 ? 1.0 : 960.0 / m;
  return {std::max(static_cast<int>(std::lround(scale * width)), 32),
          std::max(static_cast<int>(std::lround(scale * height)), 32)};
}

PortraitSegmentationResult runPortraitHairSkinSegmentation(const PixelBuffer& image,
                                                           const std::vector<FaceObservation>& faces,
                                                           const std::optional<GrayMask>& personMask, bool wantSkin,
                                                           bool wantHair, FeatherMode featherMode) {
  const int W = image.width(), H = image.height();
  PortraitSegmentationResult result;
  result.personMaskFull =
      personMask ? GrayMask{W, H, scaleGrayCGImageToBytes(*personMask, W, H)} : GrayMask::create(W, H, 255);
  if (W <= 0 || H <= 0 || faces.empty()) return result;

  const AnalysisSize size = analysisSizeFor(W, H);
  const PixelBuffer small = scale(image, size.width, size.height);
  const GrayMask personSmall =
      personMask ? GrayMask{size.width, size.height, scaleGrayCGImageToBytes(*personMask, size.width, size.height)}
                 : GrayMask::create(size.width, size.height, 255);
  if (small.empty()) return result;
  const Raster ras = buildRaster(small, personSmall);

  std::vector<AnalysisFaceGeom> all;
  for (const FaceObservation& f : faces) all.push_back(buildAnalysisFaceGeom(f, ras.w, ras.h));
  const std::vector<AnalysisFaceGeom> geoms = facesWithSkinColour(all, ras);
  std::vector<FaceObservation> skinFaces;
  for (const AnalysisFaceGeom& g : geoms) skinFaces.push_back(*g.obs);

  const ColorModel skin = fitSkinModel(geoms, ras);
  ColorModel background;
  const ColorModel hair = fitHairModel(geoms, ras, skin, background);
  if (wantSkin) {
    result.skinMaskFull = toFullSize(skinMask(ras, skinFaces, geoms, skin, hair, background, personMask.has_value()),
                                     ras, W, H, featherMode);
  }
  if (wantHair) {
    result.hairMaskFull = toFullSize(hairMask(ras, skinFaces, geoms, hair, skin, background, personMask.has_value()),
                                     ras, W, H, featherMode);
  }
  return result;
}

}  // namespace quorvel::vision
