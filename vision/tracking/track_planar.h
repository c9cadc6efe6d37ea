// track-planar: follows the four corners of a planar region (a screen, a sign, a poster) given in
// the first frame and prints per frame the corner positions for corner-pin keyframes (top-left
// pixels), a confidence in [0.1, 0.99], the method that produced them and the largest corner
// step, with low-confidence spans (below 0.55) and warnings.
//
// Each frame proposes quads in a fixed order (homography from the first frame, the same searched
// for afresh around the previous position, homography from the previous frame, translation only);
// the first that passes the geometric gate and looks like the first frame's region wins,
// otherwise the previous quad is held and the frame counts as corrected. Every registration
// weighs the pixels inside the region's quad, and the surface around it only where that moves
// with the region, so the background does not pull the corners while a nearly flat region (a
// dark card with a few dots) is held by the print around it; after a held frame the region is
// searched for before it is refined.
//
// Flags: --input <video> and --corners ulx,uly,urx,ury,llx,lly,lrx,lry are required;
// --start-sec, --end-sec, --max-frames (3600), --preview (a contact sheet of the tracked quad).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/flags.h"
#include "frame/json.h"
#include "frame/spans.h"

namespace quorvel::vision {

struct TrackPlanarFrame {
  double time_sec = 0;
  std::vector<double> upper_left;  // [x, y], top-left pixels
  std::vector<double> upper_right;
  std::vector<double> lower_left;
  std::vector<double> lower_right;
  double confidence = 0;
  std::string method;
  double max_corner_step_px = 0;  // largest corner movement from the previous frame
  QUORVEL_JSON_FIELDS(time_sec, upper_left, upper_right, lower_left, lower_right, confidence, method,
                      max_corner_step_px)
};

struct TrackPlanarResult {
  bool ok = true;
  int width = 0;
  int height = 0;
  double fps = 0;
  int frame_count = 0;
  double min_confidence = 0;
  double mean_confidence = 0;
  int outlier_frames_corrected = 0;
  std::vector<LowConfidenceSpan> low_confidence_spans;
  std::vector<std::string> warnings;
  std::vector<TrackPlanarFrame> frames;
  std::optional<std::string> preview_path;  // the --preview sheet, when one was asked for
  int64_t elapsed_ms = 0;
  QUORVEL_JSON_FIELDS(ok, width, height, fps, frame_count, min_confidence, mean_confidence, outlier_frames_corrected,
                      low_confidence_spans, warnings, frames, preview_path, elapsed_ms)
};

void runTrackPlanar(const Flags& flags);

}  // namespace quorvel::vision
