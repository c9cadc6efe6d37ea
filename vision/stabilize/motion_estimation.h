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

struct StabilizeMotionParams {
  double width = 0;
  double height = 0;
  double anchorReach = 0.32;  // fraction of the frame within which the anchor match is tried
  bool rotationEnabled = true;
  StabilizeMethod method = StabilizeMethod::smoothMotion;
};

// The anchor reach of a method: 0.35 for no_motion, 0.32 for smooth_motion.
double anchorReachFor(StabilizeMethod method);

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
                                      const StabilizeMotionParams& params);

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

// The image `image` (w × h, rows top to bottom) transformed by `transform` (bottom-left
// coordinates), then cropped to `rect` (bottom-left, whole pixels) and moved to the origin.
// Outside the source the result is transparent black.
PixelBuffer warpAndCrop(const PixelBuffer& image, const AffineTransform& transform, const ImageRect& rect);

// A rectangle of whole pixels (as the crops here are) in the image layer's pixel rectangle.
PixelRect roundedPixelRect(const ImageRect& r);

// The crop `rect` (bottom-left coordinates, whole pixels) of `image`, moved to the origin.
PixelBuffer cropBottomLeft(const PixelBuffer& image, const ImageRect& rect);

}  // namespace quorvel::vision
