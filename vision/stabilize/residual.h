// What motion is left after stabilisation, measured on the sampled keyframes: each keyframe is
// corrected as the result says, and corrected keyframes are registered against each other.
//   no_motion:     every keyframe against the middle one (K / 2); the spread of the offsets.
//   smooth_motion: consecutive keyframes; the offsets are accumulated (a failed pair counts the
//                  motion the target path expects) and the spread around their straight line
//                  is reported, provided at least half the pairs were measured.
// A pair is compared inside the area where both corrected frames surely hold picture; it is
// absent when that is under 35 % of the frame or the shift is 30 % of the frame or more.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "frame/affine_transform.h"
#include "frame/analysis.h"
#include "frame/image_types.h"
#include "stabilize/motion_estimation.h"
#include "stabilize/trajectory.h"

namespace quorvel::vision {

// Per-frame corrections (pixels right, pixels down, degrees clockwise) and target paths.
struct StabilizeCorrections {
  std::vector<double> dx, dy, rotDeg;
};
struct StabilizeTargetPaths {
  std::vector<double> x, y, rot;
};

// A frame with its correction applied, kept as the frame and the transform (bottom-left
// coordinates) so that only the crops that are registered are ever resampled.
struct StabilizedFrameImage {
  PixelBuffer source;
  AffineTransform transform;
  RegistrationFrame prepared;  // the source prepared for registration, when the caller has it
};

// Rotate about the centre by −V (clockwise on screen by V), then shift by (dx, −dy) in y-up terms.
StabilizedFrameImage makeStabilizedFrameImage(const PixelBuffer& pb, double dx, double dy, double rotDeg, double w,
                                              double h);

struct PairResidual {
  double dx = 0;      // pixels, right
  double dy = 0;      // pixels, down
  double rotDeg = 0;  // clockwise on screen; 0 unless homographyOk
  bool homographyOk = false;
};

// How a pair of corrected keyframes is registered (measureKeyframeResidual).
struct PairResidualOptions {
  // The pair is compared only where both corrected frames surely hold picture, and only when that
  // is at least 35 % of the frame on either axis: a smaller area says less about the whole frame
  // than the shake it is meant to measure.
  double minAreaFraction = 0.35;
  // A translation of 30 % of the frame or more means the pair was not matched, not that it is
  // that far off: the corrected keyframes should nearly coincide.
  double maxShiftFraction = 0.3;
  // The homography refines the shift inside the two areas' overlap, when that overlap is still
  // 30 % of the frame on either axis; below, the translation is the answer.
  double minRefinedFraction = 0.3;
  // Pixels the shifted area may leave the compared area by: the crops are rounded to whole
  // pixels, and a pixel's rounding must not drop the refinement.
  double roundingSlack = 1;
  // The same agreement as between consecutive frames, for the same reasons.
  HomographyAgreement agreement;
};

struct KeyframeResidual {
  double measured = 0;  // pixels
  double roll = 0;      // degrees
};

KeyframeResidual measureKeyframeResidual(const std::vector<StabilizeKeyframe>& keyframes,
                                         const StabilizeCorrections& corrections, const StabilizeTargetPaths& paths,
                                         double w, double h, StabilizeMethod method,
                                         const PairResidualOptions& options = PairResidualOptions{});

// The statistics of measureKeyframeResidual over keyframes at `frameIdx`, with the pair between
// the keyframes at two positions of that list measured by `measurePair(refPos, currPos)`.
using KeyframePairMeasure = std::function<std::optional<PairResidual>(size_t refPos, size_t currPos)>;
KeyframeResidual keyframeResidualStatistics(const std::vector<int>& frameIdx, const StabilizeTargetPaths& paths,
                                            StabilizeMethod method, const KeyframePairMeasure& measurePair);

}  // namespace quorvel::vision
