/*
 * Measures how much shake is left between corrected keyframes. Pairs of keyframes are picked by
 * method, and each keyframe is turned and shifted by its correction, then registered against its
 * partner inside the area both surely cover. Registration runs first, on several threads, and
 * fills one slot per pair; the statistics then look the slots up and reduce them to one spread in
 * pixels and one in degrees. A pair that can't be measured leaves its slot empty, and each
 * statistic decides what that means. Registration works with y up, while the reported offsets have
 * y down, so the vertical sign flips between the two.
 */
#include "stabilize/residual.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <numbers>
#include <utility>

#include "frame/analysis.h"
#include "frame/cores.h"
#include "stabilize/homography_motion.h"

namespace quorvel::vision {

namespace {

double meanOf(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// Root mean square around the straight line through (times, values), over the first n entries.
double detrendedSquares(const std::vector<double>& times, const std::vector<double>& values, size_t n) {
  LinearTrend fit = fitLinearTrendAtTimes(times, values);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double e = values[i] - (fit.intercept + fit.slope * times[i]);
    sum += e * e;
  }
  // The result is the bare sum of squares. Callers add the x and y sums first, then divide by the
  // number of entries and take the root.
  return sum;
}

// The offsets are spread around their own mean, not around zero, so a middle keyframe that is
// itself off doesn't count against all the others. Failed pairs are left out, and with no measured
// pair at all both figures stay 0.
KeyframeResidual noMotionStatistics(size_t count, const KeyframePairMeasure& measurePair) {
  size_t middle = count / 2;
  std::vector<double> a, b, c;
  for (size_t j = 0; j < count; ++j) {
    // The middle keyframe is its own reference: its offset is zero without being measured, but it
    // still counts as one sample.
    if (j == middle) {
      a.push_back(0);
      b.push_back(0);
      c.push_back(0);
      continue;
    }
    std::optional<PairResidual> pair = measurePair(middle, j);
    if (!pair) continue;
    a.push_back(pair->dx);
    b.push_back(pair->dy);
    // Without an accepted homography rotDeg is only a default 0, which would pull the roll spread
    // down, so the roll list can be shorter than the offset lists.
    if (pair->homographyOk) c.push_back(pair->rotDeg);
  }
  KeyframeResidual result;
  if (a.size() >= 2) {
    double ma = meanOf(a);
    double mb = meanOf(b);
    double sum = 0;
    // The x and y squares share one divisor, so this is a distance in the plane. Offsets of 2, 0
    // and 4 in x with none in y have mean 2 and squares summing to 8, giving sqrt(8 / 3), about
    // 1.63.
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - ma) * (a[i] - ma) + (b[i] - mb) * (b[i] - mb);
    result.measured = std::sqrt(sum / static_cast<double>(a.size()));
  }
  if (c.size() >= 2) {
    double mc = meanOf(c);
    double sum = 0;
    for (double v : c) sum += (v - mc) * (v - mc);
    result.roll = std::sqrt(sum / static_cast<double>(c.size()));
  }
  return result;
}

// Needs at least one entry in frameIdx, and each entry must be a valid index into the target
// paths. The four lists start with one entry and grow together, one entry per keyframe.
KeyframeResidual smoothMotionStatistics(const std::vector<int>& frameIdx, const StabilizeTargetPaths& paths,
                                        const KeyframePairMeasure& measurePair) {
  size_t count = frameIdx.size();
  std::vector<double> t{static_cast<double>(frameIdx[0])};
  std::vector<double> a{0}, b{0}, c{0};
  size_t p = static_cast<size_t>(frameIdx[0]);
  size_t successes = 0;
  for (size_t j = 1; j < count; ++j) {
    size_t q = static_cast<size_t>(frameIdx[j]);
    std::optional<PairResidual> pair = measurePair(j - 1, j);
    double expectedRoll = paths.rot[q] - paths.rot[p];
    if (pair) {
      a.push_back(a.back() + pair->dx);
      b.push_back(b.back() + pair->dy);
      // A pair can have a good shift but no roll; the roll then follows the target path while the
      // shift still counts as measured.
      c.push_back(c.back() + (pair->homographyOk ? pair->rotDeg : expectedRoll));
      successes += 1;
    } else {
      // Unmeasured pairs are taken to have moved exactly as the target path does.
      a.push_back(a.back() + (paths.x[q] - paths.x[p]));
      b.push_back(b.back() + (paths.y[q] - paths.y[p]));
      c.push_back(c.back() + expectedRoll);
    }
    t.push_back(static_cast<double>(q));
    p = q;
  }
  // Half the pairs, rounded down, but at least one: 6 keyframes make 5 pairs and need 2.
  size_t needed = count <= 2 ? 1 : (count - 1) / 2;
  if (successes < needed) return {};

  KeyframeResidual result;
  size_t n = std::min({a.size(), b.size(), t.size()});
  // A steady drift is no shake: sums of 0, 5, 10 at frames 0, 10, 20 lie on the line and add
  // nothing.
  if (n >= 2)
    result.measured = std::sqrt((detrendedSquares(t, a, n) + detrendedSquares(t, b, n)) / static_cast<double>(n));
  size_t nRoll = std::min(c.size(), t.size());
  if (nRoll >= 2) result.roll = std::sqrt(detrendedSquares(t, c, nRoll) / static_cast<double>(nRoll));
  return result;
}

}  // namespace

StabilizedFrameImage makeStabilizedFrameImage(const PixelBuffer& pb, double dx, double dy, double rotDeg, double w,
                                              double h) {
  // The centre goes to the origin so that the turn pivots there, and the last step moves it back
  // and adds the shift. For 1920 x 1080 with dx 5 and dy 3 that step is (965, 537).
  AffineTransform toCentre = AffineTransform::translation(-w / 2, -h / 2);
  AffineTransform turn = AffineTransform::rotation(-rotDeg * std::numbers::pi / 180.0);
  AffineTransform back = AffineTransform::translation(w / 2 + dx, h / 2 - dy);
  return {pb, concatTransforms(concatTransforms(toCentre, turn), back), {}};
}

namespace {

// The whole-pixel, even-sized area a pair is compared in; nothing when it is under
// options.minAreaFraction of the frame on either axis.
std::optional<ImageRect> pairCropOf(const std::optional<ImageRect>& pairRect, double wF, double hF,
                                    const PairResidualOptions& options) {
  if (!pairRect) return std::nullopt;
  double cw = 2 * std::floor(pairRect->width / 2);
  double ch = 2 * std::floor(pairRect->height / 2);
  // Written as negated comparisons so that a NaN size is rejected too.
  if (!(cw >= options.minAreaFraction * wF) || !(ch >= options.minAreaFraction * hF)) return std::nullopt;
  return ImageRect{std::ceil(pairRect->x), std::ceil(pairRect->y), cw, ch};
}

// A corrected frame at the registration's working scale: every crop registered is a view of it.
RegistrationFrame correctedFrame(const StabilizedFrameImage& image) {
  // A frame already prepared by the caller is reused; otherwise it is prepared here.
  RegistrationFrame source = image.prepared.empty() ? prepareRegistrationFrame(image.source) : image.prepared;
  return transformRegistrationFrame(source, image.transform);
}

// Works in two steps: a translation over the whole crop, then a homography inside the overlap that
// translation leaves. Only a missing, non-finite or too large translation makes the pair absent;
// once it is accepted, any trouble in the second step falls back to it.
std::optional<PairResidual> measureCorrectedPairResidual(const RegistrationFrame& ref, const RegistrationFrame& curr,
                                                         const ImageRect& pairCrop, double wF, double hF,
                                                         const PairResidualOptions& options) {
  const double x0 = pairCrop.x, y0 = pairCrop.y, cw = pairCrop.width, ch = pairCrop.height;
  auto shift = registerTranslation(ref, roundedPixelRect(pairCrop), curr, roundedPixelRect(pairCrop));
  if (!shift) return std::nullopt;
  double tx = shift.value->tx;
  double ty = shift.value->ty;
  if (!std::isfinite(tx) || !std::isfinite(ty)) return std::nullopt;
  // A shift this large means the pair was not matched, not that it is this far off.
  if (std::abs(tx) >= options.maxShiftFraction * wF || std::abs(ty) >= options.maxShiftFraction * hF) {
    return std::nullopt;
  }

  PairResidual translationOnly{tx, -ty, 0, false};
  double rtx = std::round(tx);
  double rty = std::round(ty);
  // The overlap in ref's coordinates: columns that stay inside the crop both before and after the
  // shift. With x0 100, cw 400 and rtx 12 it runs from 100 to 488, and the matching area in curr
  // from 112 to 500.
  double left = std::max(x0, x0 - rtx);
  double xEnd = std::min(x0 + cw - rtx, x0 + cw);
  double cw2 = 2 * std::floor((xEnd - left) / 2);
  double bottom = std::max(y0, y0 - rty);
  double yEnd = std::min(y0 + ch - rty, y0 + ch);
  double ch2 = 2 * std::floor((yEnd - bottom) / 2);
  if (!(cw2 >= options.minRefinedFraction * wF) || !(ch2 >= options.minRefinedFraction * hF)) return translationOnly;

  double lr = std::round(left);
  double br = std::round(bottom);
  ImageRect refCrop{lr, br, cw2, ch2};
  ImageRect currCrop{rtx + lr, rty + br, cw2, ch2};
  const double slack = options.roundingSlack;
  if (currCrop.x < x0 - slack || currCrop.y < y0 - slack || currCrop.x + cw2 > x0 + cw + slack ||
      currCrop.y + ch2 > y0 + ch + slack) {
    return translationOnly;
  }
  auto homography =
      registerHomography(ref, roundedPixelRect(refCrop), curr, roundedPixelRect(currCrop), AffineTransform::identity());
  if (!homography) return translationOnly;
  // The homography works in crop coordinates, so the frame's centre is expressed relative to the
  // corner of refCrop.
  auto motion = evaluateHomographyAt(*homography.value, wF / 2 - lr, hF / 2 - br);
  if (!motion) return translationOnly;
  // Back in frame coordinates, the distance the centre moved is the shift. If the homography
  // leaves the point in place, u is wF / 2 - lr and cx comes out as exactly rtx.
  double cx = currCrop.x + motion->u - wF / 2;
  double cy = currCrop.y + motion->v - hF / 2;
  if (!std::isfinite(cx) || !std::isfinite(cy)) return translationOnly;
  const HomographyAgreement& agree = options.agreement;
  // The homography may only refine the translation: one that strays from it, or turns too far, is
  // taken as a bad fit.
  if (!(std::abs(cx - tx) < agree.maxShiftGap) || !(std::abs(cy - ty) < agree.maxShiftGap) ||
      !(std::abs(motion->rollDeg) < agree.maxRollDeg)) {
    return translationOnly;
  }
  return PairResidual{cx, -cy, motion->rollDeg, true};
}

// The pairs keyframeResidualStatistics asks for, in the order it asks.
std::vector<std::pair<size_t, size_t>> keyframePairs(size_t count, StabilizeMethod method) {
  // These must match the pairs the statistics request, since results are found by position pair
  // and an unlisted pair counts as unmeasured. Five keyframes give (2,0), (2,1), (2,3), (2,4) for
  // noMotion and (0,1), (1,2), (2,3), (3,4) otherwise.
  std::vector<std::pair<size_t, size_t>> pairs;
  if (count < 2) return pairs;
  if (method == StabilizeMethod::noMotion) {
    for (size_t j = 0; j < count; ++j) {
      if (j != count / 2) pairs.emplace_back(count / 2, j);
    }
  } else {
    for (size_t j = 1; j < count; ++j) pairs.emplace_back(j - 1, j);
  }
  return pairs;
}

}  // namespace

KeyframeResidual keyframeResidualStatistics(const std::vector<int>& frameIdx, const StabilizeTargetPaths& paths,
                                            StabilizeMethod method, const KeyframePairMeasure& measurePair) {
  // One keyframe has nothing to be compared with, and the smooth statistics read the first entry
  // unconditionally.
  if (frameIdx.size() < 2) return {};
  if (method == StabilizeMethod::noMotion) return noMotionStatistics(frameIdx.size(), measurePair);
  return smoothMotionStatistics(frameIdx, paths, measurePair);
}

// Each keyframe's frameIdx must be a valid index into the corrections and the target paths.
KeyframeResidual measureKeyframeResidual(const std::vector<StabilizeKeyframe>& keyframes,
                                         const StabilizeCorrections& corrections, const StabilizeTargetPaths& paths,
                                         double w, double h, StabilizeMethod method,
                                         const PairResidualOptions& options) {
  std::vector<int> frameIdx;
  for (const StabilizeKeyframe& k : keyframes) frameIdx.push_back(k.frameIdx);
  auto corrected = [&](size_t pos) {
    size_t f = static_cast<size_t>(keyframes[pos].frameIdx);
    StabilizedFrameImage image =
        makeStabilizedFrameImage(keyframes[pos].pb, corrections.dx[f], corrections.dy[f], corrections.rotDeg[f], w, h);
    image.prepared = keyframes[pos].prepared;
    return correctedFrame(image);
  };
  auto rect = [&](size_t pos) {
    size_t f = static_cast<size_t>(keyframes[pos].frameIdx);
    return stabilizedValidInteriorRect(corrections.dx[f], corrections.dy[f], corrections.rotDeg[f], w, h);
  };

  // The pairs are measured before the statistics, in contiguous runs, one run a thread. Neighbouring
  // pairs share a keyframe (or all share the middle one), so each run keeps the last two corrected
  // keyframes it made.
  const std::vector<std::pair<size_t, size_t>> pairs = keyframePairs(keyframes.size(), method);
  std::vector<std::optional<PairResidual>> measured(pairs.size());
  auto measureRun = [&](size_t begin, size_t end) {
    std::array<std::optional<std::pair<size_t, RegistrationFrame>>, 2> kept;
    auto frameAt = [&](size_t pos) {
      for (const auto& k : kept) {
        if (k && k->first == pos) return k->second;
      }
      // The newest frame sits in slot 0 and the older one is dropped. After pair (0,1) the slots
      // hold 1 and 0, so pair (1,2) finds 1 ready and only makes 2.
      kept[1] = std::move(kept[0]);
      kept[0].emplace(pos, corrected(pos));
      return kept[0]->second;
    };
    for (size_t i = begin; i < end; ++i) {
      auto [refPos, currPos] = pairs[i];
      std::optional<ImageRect> pairCrop = pairCropOf(intersectRects(rect(refPos), rect(currPos)), w, h, options);
      // Decided before any frame is corrected, so a pair with too little common area costs no
      // registration work.
      if (!pairCrop) continue;
      // Held as a copy, because the next frameAt call may move or replace the cached frame.
      RegistrationFrame ref = frameAt(refPos);
      measured[i] = measureCorrectedPairResidual(ref, frameAt(currPos), *pairCrop, w, h, options);
    }
  };
  // At least one run even without pairs, which keeps the division below from dividing by zero.
  const size_t runs = std::min(static_cast<size_t>(std::clamp(usableCores(), 1, 8)), std::max<size_t>(pairs.size(), 1));
  const size_t perRun = (pairs.size() + runs - 1) / runs;
  std::atomic<size_t> nextRun{0};
  runOnThreads(static_cast<unsigned>(runs), [&] {
    for (size_t run = nextRun++; run < runs; run = nextRun++) {
      // Each run writes only its own slots of measured, so no lock is needed. Rounding perRun up
      // can leave late runs empty: 9 pairs in 8 runs give 2 each, and run 5 would begin at 10 with
      // its end capped at 9, so its loop does nothing.
      measureRun(run * perRun, std::min(pairs.size(), (run + 1) * perRun));
    }
  });

  return keyframeResidualStatistics(frameIdx, paths, method,
                                    [&](size_t refPos, size_t currPos) -> std::optional<PairResidual> {
                                      auto at = std::find(pairs.begin(), pairs.end(), std::pair(refPos, currPos));
                                      if (at == pairs.end()) return std::nullopt;
                                      return measured[static_cast<size_t>(at - pairs.begin())];
                                    });
}

}  // namespace quorvel::vision
