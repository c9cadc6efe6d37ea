#include "stabilize/motion_estimation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "frame/analysis.h"
#include "frame/timing.h"
#include "stabilize/homography_motion.h"

namespace quorvel::vision {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// The anchor match must show the same view. Consecutive frames of real footage correlate at
// about 0.996 or better once aligned, a shaken still picture at more; an anchor seen again after
// the camera has moved through a scene with depth (or with a hand in it) falls towards 0.8-0.95,
// and its homography then pulls the path towards whatever surface dominates, which shows as
// jumps when the anchor moves on.
constexpr double kAnchorMinCorrelation = 0.995;
// A camera held still keeps its anchor for the whole clip, and the anchor match is then all that
// holds the path to that one view: the frame-to-frame increments alone wander by several pixels
// and a degree over a few hundred frames. The view stays the same however long ago the anchor
// was seen, but the picture does not: people walk through it, and the encoder's grain on grass
// and walls changes from one group of pictures to the next. A still camera over a street with
// people in it correlates with its anchor at 0.8-0.95 once aligned, against 0.98-0.99 between
// consecutive frames; most matches below 0.75 are frames where something large covers the view
// (a box held up in front of the camera), which the alignment may follow instead of the scene.
constexpr double kStillCameraAnchorMinCorrelation = 0.75;

// The overlap two consecutive frames are refined in keeps this margin from the frame's edges (2 %,
// at least 16 px), where the encoder's edge blocks and any black border would pull the fit.
constexpr double kOverlapMarginFraction = 0.02;
constexpr double kOverlapMinMargin = 16;
// Below 45 % of the frame on either axis the overlap holds too little texture for a homography.
constexpr double kOverlapMinFraction = 0.45;
// The anchor match's area keeps a wider margin (2.5 %, at least 20 px): the warped frame's edge
// is resampled and its last pixels blend with the outside.
constexpr double kAnchorMarginFraction = 0.025;
constexpr double kAnchorMinMargin = 20;
// The anchor match is skipped below 40 % of the frame on either axis: it then fits too little of
// the view to be trusted over the increments.
constexpr double kAnchorMinFraction = 0.4;

// Registers the current frame, warped back along the path, against the anchor and folds the
// remaining offset into the path. False when it is not attempted or not accepted.
bool refineAgainstAnchor(const RegistrationFrame& anchor, const RegistrationFrame& current, StabilizeMotionState& state,
                         const StabilizeMotionParams& params) {
  double w = params.width;
  double h = params.height;
  double dxRight = state.cumX - state.anchorX;
  double dyDown = state.cumY - state.anchorY;
  double theta = params.rotationEnabled ? state.cumRot - state.anchorRot : 0;
  const AnchorOptions options = anchorOptionsFor(params.method);
  const double reach = options.reach;
  if (!(std::abs(dxRight) <= w * reach) || !(std::abs(dyDown) <= h * reach) ||
      !(std::abs(theta) <= options.maxMatchRollDeg)) {
    return false;
  }

  std::optional<ImageRect> rect = anchorCropRect(dxRight, dyDown, theta, w, h);
  if (!rect) return false;
  // The warp is applied inside the registration, on the prepared planes.
  PixelRect region = roundedPixelRect(*rect);
  auto homography = registerHomography(anchor, region, current, region,
                                       anchorWarpTransform(dxRight, dyDown, theta, w, h), options.minCorrelation);
  if (!homography) return false;
  auto motion = evaluateHomographyAt(*homography.value, w / 2 - rect->x, h / 2 - rect->y);
  if (!motion) return false;
  double rx = rect->x + motion->u - w / 2;
  double ry = rect->y + motion->v - h / 2;
  double rr = motion->rollDeg;
  if (!std::isfinite(rx) || !std::isfinite(ry)) return false;
  if (!(std::abs(rx) < options.maxCorrection) || !(std::abs(ry) < options.maxCorrection) ||
      !(std::abs(rr) < options.maxCorrectionRollDeg)) {
    return false;
  }

  // The offset was measured in the anchor's frame; turn it back into the path's.
  double s = std::sin(theta * kDegToRad);
  double c = std::cos(theta * kDegToRad);
  state.cumX += c * rx + s * ry;
  state.cumY -= c * ry - s * rx;
  if (params.rotationEnabled) state.cumRot += rr;
  state.anchorRefinedFrames += 1;
  state.framesSinceAnchorMatch = 0;
  return true;
}

bool anchorNeedsReset(const StabilizeMotionState& state, const StabilizeMotionParams& params) {
  double dX = std::abs(state.cumX - state.anchorX);
  double dY = std::abs(state.cumY - state.anchorY);
  double dR = std::abs(state.cumRot - state.anchorRot);
  const AnchorOptions options = anchorOptionsFor(params.method);
  bool tooManyMisses = options.resetAfterMisses && state.framesSinceAnchorMatch >= *options.resetAfterMisses;
  return dX > options.resetFraction * params.width || dY > options.resetFraction * params.height ||
         dR > options.resetRollDeg || tooManyMisses;
}

void appendKeyframe(StabilizeMotionState& state, int frameIdx, const PixelBuffer& copy,
                    const RegistrationFrame& prepared) {
  state.keyframes.push_back(makeKeyframe(frameIdx, copy, prepared));
  if (state.keyframes.size() < kMaxStabilizeKeyframes) return;
  // Halving keeps the sampling even over the whole clip and memory bounded.
  std::vector<StabilizeKeyframe> kept;
  for (size_t i = 0; i < state.keyframes.size(); i += 2) kept.push_back(std::move(state.keyframes[i]));
  state.keyframes = std::move(kept);
  state.keyframeStride *= 2;
}

void recordFrame(StabilizeMotionState& state, double t) {
  state.times.push_back(round4(t));
  state.rawX.push_back(state.cumX);
  state.rawY.push_back(state.cumY);
  state.rawRot.push_back(state.cumRot);
}

}  // namespace

FrameIncrement estimateFrameIncrement(const RegistrationFrame& previous, const RegistrationFrame& current,
                                      const StabilizeMotionParams& params, const HomographyAgreement& agreement) {
  if (previous.empty() || current.empty()) return {};
  double w = params.width;
  double h = params.height;
  double tx = 0;
  double ty = 0;
  // A failed translational registration still leaves the homography a chance, from no shift.
  if (auto shift = registerTranslation(previous, current);
      shift && std::isfinite(shift.value->tx) && std::isfinite(shift.value->ty)) {
    tx = shift.value->tx;
    ty = shift.value->ty;
  }
  FrameIncrement translationOnly{tx, -ty, 0, false};

  std::optional<FrameOverlapCrops> crops = frameOverlapCrops(tx, ty, w, h);
  if (!crops) return translationOnly;
  auto homography = registerHomography(previous, roundedPixelRect(crops->previous), current,
                                       roundedPixelRect(crops->current), AffineTransform::identity());
  if (!homography) return translationOnly;
  auto motion = evaluateHomographyAt(*homography.value, w / 2 - crops->previous.x, h / 2 - crops->previous.y);
  if (!motion) return translationOnly;
  double cx = crops->current.x + motion->u - w / 2;
  double cy = crops->current.y + motion->v - h / 2;
  if (!std::isfinite(cx) || !std::isfinite(cy)) return translationOnly;
  if (!(std::abs(cx - tx) < agreement.maxShiftGap) || !(std::abs(cy - ty) < agreement.maxShiftGap)) {
    return translationOnly;
  }
  if (!(std::abs(motion->rollDeg) < agreement.maxRollDeg)) return translationOnly;
  return {cx, -cy, params.rotationEnabled ? motion->rollDeg : 0, true};
}

const char* stabilizeMethodName(StabilizeMethod method) {
  return method == StabilizeMethod::noMotion ? "no_motion" : "smooth_motion";
}

AnchorOptions anchorOptionsFor(StabilizeMethod method) {
  AnchorOptions options;
  options.minCorrelation = kAnchorMinCorrelation;
  if (method == StabilizeMethod::noMotion) {
    // A still camera barely moves, so what drifts is the increments; the anchor is kept further
    // and never given up on misses alone: a passer-by covering the view for a few frames must not
    // move the one view the path is held to.
    options.reach = 0.35;
    options.resetFraction = 0.35;
    options.resetRollDeg = 14;
    options.resetAfterMisses = std::nullopt;
    options.minCorrelation = kStillCameraAnchorMinCorrelation;
  }
  return options;
}

StabilizeKeyframe makeKeyframe(int frameIdx, const PixelBuffer& pb, const RegistrationFrame& prepared) {
  return {frameIdx, prepared.empty() ? pb : PixelBuffer{}, prepared};
}

std::optional<FrameOverlapCrops> frameOverlapCrops(double tx, double ty, double w, double h) {
  double mx = std::max(std::round(w * kOverlapMarginFraction), kOverlapMinMargin);
  double my = std::max(std::round(h * kOverlapMarginFraction), kOverlapMinMargin);
  double rtx = std::round(tx);
  double rty = std::round(ty);
  double x0 = std::max(mx, mx - rtx);
  double x1 = std::min(w - mx - rtx, w - mx);
  double cw = 2 * std::floor((x1 - x0) / 2);
  double y0 = std::max(my, my - rty);
  double y1 = std::min(h - my - rty, h - my);
  double ch = 2 * std::floor((y1 - y0) / 2);
  if (!(cw >= kOverlapMinFraction * w) || !(ch >= kOverlapMinFraction * h)) return std::nullopt;
  ImageRect previous{std::round(x0), std::round(y0), cw, ch};
  ImageRect current{rtx + previous.x, rty + previous.y, cw, ch};
  if (current.x < 0 || current.y < 0 || current.x + cw > w || current.y + ch > h) return std::nullopt;
  return FrameOverlapCrops{previous, current};
}

AffineTransform anchorWarpTransform(double dxRight, double dyDown, double thetaDeg, double w, double h) {
  AffineTransform toCentre = AffineTransform::translation(-(w / 2 + dxRight), -(h / 2 - dyDown));
  // Counter-clockwise in y-up coordinates undoes the clockwise roll on screen.
  AffineTransform turn = AffineTransform::rotation(thetaDeg * kDegToRad);
  return concatTransforms(concatTransforms(toCentre, turn), AffineTransform::translation(w / 2, h / 2));
}

std::optional<ImageRect> anchorCropRect(double dxRight, double dyDown, double thetaDeg, double w, double h) {
  double p = std::max(std::round(w * kAnchorMarginFraction), kAnchorMinMargin);
  double q = std::max(std::round(h * kAnchorMarginFraction), kAnchorMinMargin);
  double theta = thetaDeg * kDegToRad;
  double s = std::abs(std::sin(theta));
  double c = std::cos(theta);
  double insetX = std::ceil(h / 2 * s + w / 2 * (1 - c));
  double insetY = std::ceil(w / 2 * s + h / 2 * (1 - c));
  double ax0 = std::ceil(std::max(p, p + insetX - dxRight));
  double ax1 = std::floor(std::min(w - p - insetX - dxRight, w - p));
  double aw = 2 * std::floor((ax1 - ax0) / 2);
  double ay0 = std::ceil(std::max(q, q + insetY + dyDown));
  double ay1 = std::floor(std::min(h - q - insetY + dyDown, h - q));
  double ah = 2 * std::floor((ay1 - ay0) / 2);
  if (!(aw >= kAnchorMinFraction * w) || !(ah >= kAnchorMinFraction * h)) return std::nullopt;
  return ImageRect{ax0, ay0, aw, ah};
}

PixelRect roundedPixelRect(const ImageRect& r) {
  return {static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
          static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))};
}

RegistrationFrame prepareSampleForRegistration(const VideoSample& sample) {
  return sample.luma.empty() ? prepareRegistrationFrame(sample.buffer) : prepareRegistrationFrame(sample.luma);
}

void processStabilizeFrame(const VideoSample& sample, const RegistrationFrame& prepared,
                           const FrameIncrement& increment, StabilizeMotionState& state,
                           const StabilizeMotionParams& params) {
  if (!hasPicture(sample)) return;
  // The reader hands over each decoded frame for good (video_source.h), so holding the
  // sample itself is holding a copy; no frame is duplicated.

  if (state.isFirstFrame) {
    state.firstPts = sample.presentation_sec;
    state.isFirstFrame = false;
    state.prevFrame = sample;
    state.anchorFrame = sample;
    state.prevPrepared = prepared;
    state.anchorPrepared = prepared;
    state.anchorX = state.anchorY = state.anchorRot = 0;
    state.keyframes.push_back(makeKeyframe(0, sample.buffer, prepared));
    recordFrame(state, 0);
    return;
  }

  int n = static_cast<int>(state.times.size());
  double t = sample.presentation_sec - state.firstPts;

  if (increment.homographyRefined) state.homographyRefinedFrames += 1;
  state.cumX += increment.x;
  state.cumY += increment.y;
  state.cumRot += increment.rot;

  if (state.anchorFrame) {
    bool matched = !state.anchorPrepared.empty() && !prepared.empty() &&
                   refineAgainstAnchor(state.anchorPrepared, prepared, state, params);
    if (!matched) state.framesSinceAnchorMatch += 1;
  }

  state.prevFrame = sample;
  state.prevPrepared = prepared;

  if (anchorNeedsReset(state, params)) {
    state.anchorFrame = sample;
    state.anchorPrepared = prepared;
    state.anchorX = state.cumX;
    state.anchorY = state.cumY;
    state.anchorRot = state.cumRot;
    state.framesSinceAnchorMatch = 0;
    state.anchorWasReset = true;
  }

  if (n % state.keyframeStride == 0) appendKeyframe(state, n, sample.buffer, prepared);

  recordFrame(state, t);
}

}  // namespace quorvel::vision
