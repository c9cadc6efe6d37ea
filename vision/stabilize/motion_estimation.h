// Per-frame camera motion for the stabilize subcommand. processStabilizeFrame takes each decoded
// frame in order and
//   - registers it against the previous frame: a translational registration on whole frames,
//     refined to sub-pixel shift and roll by a homography on the overlapping crops when that is
//     plausible and agrees with the translation within 12 px;
//   - adds the increment to the cumulative path (x right, y down, roll in degrees clockwise on
//     screen);
//   - corrects accumulated drift by registering the frame, warped back by the path, against an
//     anchor frame, and moves the anchor when the camera has wandered too far from it (or, in
//     smooth_motion, after four frames without an anchor match);
//   - samples keyframes every keyframeStride frames for the residual measurement, halving the
//     list (and doubling the stride) whenever it reaches 45 entries.
// Registration failures never end the run; they fall back to the translation, or to no motion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "frame/affine_transform.h"
#include "frame/analysis.h"
#include "frame/image_types.h"
#include "frame/video_source.h"
#include "stabilize/trajectory.h"

namespace quorvel::vision {

enum class StabilizeMethod { smoothMotion, noMotion };

// "smooth_motion" or "no_motion", as the result reports it and the trajectory routines take it.
const char* stabilizeMethodName(StabilizeMethod method);

struct StabilizeKeyframe {
  int frameIdx = 0;
  // The decoded frame, held only while the frame is not prepared: the residual measurement
  // registers the prepared planes, and 45 full frames would hold hundreds of megabytes at 1080p.
  PixelBuffer pb;
  RegistrationFrame prepared;  // the same frame prepared for registration (empty when unknown)
};

// The keyframe of frame `frameIdx`: the prepared planes, and the decoded frame only when there
// are none.
StabilizeKeyframe makeKeyframe(int frameIdx, const PixelBuffer& pb, const RegistrationFrame& prepared);

// When a homography's reading of a pair of frames replaces the translation between them: the
// two registrations must agree, or the homography has locked onto something else in the picture.
struct HomographyAgreement {
  // Pixels on either axis between the homography's and the translation's shift. Frame-to-frame
  // shake is tens of pixels at most, and the translation is right to within a few; a homography
  // further off than 12 px has followed a moving object or a repeated texture.
  double maxShiftGap = 12;
  // Degrees of roll. A hand-held camera turns by well under a degree between frames; 6° means the
  // fit has turned a shear or a perspective into a roll.
  double maxRollDeg = 6;
};

// How the path is held to an anchor frame and when the anchor moves on, for one method.
struct AnchorOptions {
  // The fraction of the frame within which the camera may have moved since the anchor for the
  // match to be tried: beyond it the two views share too little picture to register.
  double reach = 0.32;
  // Degrees of roll since the anchor within which the match is tried, for the same reason.
  double maxMatchRollDeg = 12;
  // The zero-mean correlation the aligned anchor match must reach. 0.995 for a moving camera: an
  // anchor seen again across a scene with depth correlates lower, and its fit pulls the path
  // towards one surface. 0.75 for a still camera: people walking through the view and the
  // encoder's grain lower a true match to 0.8-0.95; below, something large covers the view.
  double minCorrelation = 0.995;
  // Pixels on either axis the match may move the path. The increments drift by a few pixels
  // between matches; a larger correction is a match on the wrong surface.
  double maxCorrection = 18;
  // Degrees of roll the match may add, for the same reason.
  double maxCorrectionRollDeg = 4;
  // The anchor moves to the current frame once the camera is this fraction of the frame from it
  // on either axis, before the shared picture grows too small to match.
  double resetFraction = 0.22;
  // ... or has rolled this many degrees since it.
  double resetRollDeg = 10;
  // ... or after this many frames in a row without an anchor match: the anchor resets after four
  // misses, so a view that stopped matching is not chased. No limit when absent.
  std::optional<int> resetAfterMisses = 4;
};

// The anchor options of a method: smooth_motion follows a moving camera and resets often;
// no_motion keeps one view as long as it can.
AnchorOptions anchorOptionsFor(StabilizeMethod method);

// The frame's size and how the path is measured; the method also picks the anchor options.
struct StabilizeMotionParams {
  double width = 0;
  double height = 0;
  bool rotationEnabled = true;
  StabilizeMethod method = StabilizeMethod::smoothMotion;
};

// How many keyframes are held for the residual measurement before every other one is dropped and
// the stride doubles: 45 spread over the clip measure the residual well, and bound the memory.
inline constexpr size_t kMaxStabilizeKeyframes = 45;

struct StabilizeMotionState {
  bool isFirstFrame = true;
  double firstPts = 0;
  // The decoded frames themselves (BGRA or luma, as read): the reader never reuses a frame's
  // pixels, so holding them is as good as a copy.
  std::optional<VideoSample> prevFrame;
  std::optional<VideoSample> anchorFrame;
  // The same two frames prepared for registration (grey pyramids at the working scale); every
  // registration of a frame runs on these, so each frame is converted once.
  RegistrationFrame prevPrepared;
  RegistrationFrame anchorPrepared;
  double anchorX = 0, anchorY = 0, anchorRot = 0;
  double cumX = 0, cumY = 0, cumRot = 0;
  int framesSinceAnchorMatch = 0;
  bool anchorWasReset = false;
  int homographyRefinedFrames = 0;
  int anchorRefinedFrames = 0;
  std::vector<StabilizeKeyframe> keyframes;
  int keyframeStride = 1;  // set by the driver before the first frame
  std::vector<double> times, rawX, rawY, rawRot;
};

// How the picture moved from one frame to the next (x right, y down, roll clockwise), and whether
// the homography refined the translation. It depends on the two prepared frames alone, so the
// increments of later frames can be worked out while the path takes in earlier ones. Nothing moves
// when either frame is empty.
struct FrameIncrement {
  double x = 0, y = 0, rot = 0;
  bool homographyRefined = false;
};
FrameIncrement estimateFrameIncrement(const RegistrationFrame& previous, const RegistrationFrame& current,
                                      const StabilizeMotionParams& params,
                                      const HomographyAgreement& agreement = HomographyAgreement{});

// A sample's picture prepared for registration, from its luma plane when it has one.
RegistrationFrame prepareSampleForRegistration(const VideoSample& sample);

// One decoded frame; a sample without a picture (hasPicture) is ignored. `prepared` is
// prepareSampleForRegistration(sample), made by the caller (on a reading thread, say), and
// `increment` is estimateFrameIncrement of the previous frame passed here (with a picture) and
// this one; the first frame's is ignored.
void processStabilizeFrame(const VideoSample& sample, const RegistrationFrame& prepared,
                           const FrameIncrement& increment, StabilizeMotionState& state,
                           const StabilizeMotionParams& params);

// The pieces below are the geometry of the two registrations, exposed for tests.

// The overlap of two frames w × h apart by the translational estimate (tx, ty) (y up), inside a
// 2 % margin (at least 16 px): the previous frame's crop and the current frame's crop, both in
// bottom-left coordinates, even-sized. Nothing when the overlap is under 45 % of the frame on
// either axis or the current crop leaves the frame: the translation alone is then used.
struct FrameOverlapCrops {
  ImageRect previous;
  ImageRect current;
};
std::optional<FrameOverlapCrops> frameOverlapCrops(double tx, double ty, double w, double h);

// The warp (bottom-left coordinates) that carries the current frame onto the anchor, given the
// path difference (dxRight, dyDown) and roll thetaDeg since the anchor.
AffineTransform anchorWarpTransform(double dxRight, double dyDown, double thetaDeg, double w, double h);

// The area, in bottom-left coordinates, where the warped current frame and the anchor both hold
// picture, inside a 2.5 % margin (at least 20 px); nothing when under 40 % on either axis.
std::optional<ImageRect> anchorCropRect(double dxRight, double dyDown, double thetaDeg, double w, double h);

// A rectangle of whole pixels (as the crops here are) in the image layer's pixel rectangle.
PixelRect roundedPixelRect(const ImageRect& r);

}  // namespace quorvel::vision
