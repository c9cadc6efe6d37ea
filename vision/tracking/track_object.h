// track-object: follows one box, given in the first frame, through a video and prints for every
// decoded frame its position, size, centre, scale (locked at 100, raw, or a smoothed uniform
// scale that removes the tracker's box breathing) and confidence, with the low-confidence spans
// and advisory warnings.
//
// Flags: --input <video> and --box x,y,w,h (top-left pixels, w > 1, h > 1) are required;
// --start-sec, --end-sec, --max-frames (3600), --lock-scale (false), --scale-smoothing (65, 0 to
// 100), --hold-on-low-confidence (false), --low-confidence-threshold (0.4, 0 to 1), --preview
// (a contact sheet of the tracked box).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/flags.h"
#include "frame/json.h"
#include "frame/spans.h"

namespace quorvel::vision {

struct TrackObjectFrame {
  double time_sec = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double center_x = 0;
  double center_y = 0;
  double scale_x_pct = 100;
  double scale_y_pct = 100;
  double raw_scale_x_pct = 100;
  double raw_scale_y_pct = 100;
  double confidence = 0;
  QUORVEL_JSON_FIELDS(time_sec, x, y, width, height, center_x, center_y, scale_x_pct, scale_y_pct, raw_scale_x_pct,
                      raw_scale_y_pct, confidence)
};

struct TrackObjectResult {
  bool ok = true;
  int width = 0;
  int height = 0;
  double fps = 0;
  int frame_count = 0;
  bool lock_scale = false;
  double scale_smoothing = 0;
  int held_frames = 0;
  double min_confidence = 0;
  double mean_confidence = 0;
  std::vector<LowConfidenceSpan> low_confidence_spans;
  std::vector<std::string> warnings;
  std::vector<TrackObjectFrame> frames;
  std::optional<std::string> preview_path;  // the --preview sheet, when one was asked for
  int64_t elapsed_ms = 0;
  QUORVEL_JSON_FIELDS(ok, width, height, fps, frame_count, lock_scale, scale_smoothing, held_frames, min_confidence,
                      mean_confidence, low_confidence_spans, warnings, frames, preview_path, elapsed_ms)
};

void runTrackObject(const Flags& flags);

}  // namespace quorvel::vision
