// The stabilize subcommand: measures the camera path of a clip, decides a smooth target path and
// prints, for every frame, the shift and roll that move the frame from where the camera was to
// where it should have been, the zoom that hides the uncovered borders, and quality figures.
//
//   quorvel-vision stabilize --input clip.mp4 [--smoothness 1..100] [--method smooth_motion|no_motion]
//       [--stabilize-rotation false] [--auto-scale false] [--max-scale-pct 100..160]
//       [--start-sec s] [--end-sec s] [--max-frames n] [--preview sheet.png]
//
// A frame's correction: rotate about its centre by rotation_deg (clockwise on screen), shift by
// (position_dx right, position_dy down), then scale about the centre by scale_pct percent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/flags.h"
#include "frame/json.h"
#include "stabilize/motion_estimation.h"

namespace quorvel::vision {

struct StabilizeFrame {
  double time_sec = 0;
  double position_dx = 0;
  double position_dy = 0;
  double rotation_deg = 0;
  double scale_pct = 100;
  QUORVEL_JSON_FIELDS(time_sec, position_dx, position_dy, rotation_deg, scale_pct)
};

struct StabilizeResult {
  bool ok = true;
  int width = 0;
  int height = 0;
  double fps = 0;
  int frame_count = 0;
  double smoothness = 50;
  std::string method;
  double recommended_scale_pct = 100;
  bool scale_clamped = false;
  double max_shift_px = 0;
  double raw_shake_rms_px = 0;
  double residual_jitter_rms_px = 0;
  double shake_reduction_pct = 0;
  int homography_refined_frames = 0;
  int anchor_refined_frames = 0;
  double measured_residual_rms_px = 0;
  double residual_roll_rms_deg = 0;
  std::vector<StabilizeFrame> frames;
  std::optional<std::string> preview_path;  // the --preview sheet, when one was asked for
  int64_t elapsed_ms = 0;
  QUORVEL_JSON_FIELDS(ok, width, height, fps, frame_count, smoothness, method, recommended_scale_pct, scale_clamped,
                      max_shift_px, raw_shake_rms_px, residual_jitter_rms_px, shake_reduction_pct,
                      homography_refined_frames, anchor_refined_frames, measured_residual_rms_px, residual_roll_rms_deg,
                      frames, preview_path, elapsed_ms)
};

// The flags as the run uses them.
struct StabilizeSettings {
  std::string input;  // empty when missing
  double smoothness = 50;
  StabilizeMethod method = StabilizeMethod::smoothMotion;
  bool rotationEnabled = true;
  bool autoScale = true;
  double maxScalePct = 125;
  std::optional<double> startSec;
  std::optional<double> endSec;
  int64_t maxFrames = 3600;
};

StabilizeSettings readStabilizeSettings(const Flags& flags);

// The keyframe stride: about 30 keyframes over the frames the window is expected to hold.
int keyframeStrideFor(double fps, double durationSec, const std::optional<double>& startSec,
                      const std::optional<double>& endSec, int64_t maxFrames);

struct ScaleRecommendation {
  double scalePct = 100;
  bool clamped = false;
};

// From the largest scale any frame needs (percent): 100 when that is within 100.05 or auto-scale
// is off; else the need plus 0.35, limited to maxScalePct (then clamped).
ScaleRecommendation recommendStabilizeScale(double neededPct, bool autoScale, double maxScalePct);

void runStabilize(const Flags& flags);

}  // namespace quorvel::vision
