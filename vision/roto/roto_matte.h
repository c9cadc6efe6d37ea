// roto-matte: the person or subject matte of a movie, refined and written as a new movie.
//
//   quorvel-vision roto-matte --input clip.mov --output matte.mov [--mode person]
//       [--output-kind luma_matte|prores4444_alpha] [--start-sec s] [--end-sec s]
//       [--feather-px 0..50] [--choke-px -20..20] [--edge-contrast 0..100]
//       [--temporal-smoothing 0..100] [--motion-blur-recover 0..100]
//       [--edge-decontaminate true] [--invert true] [--max-frames n] [--preview sheet.png]
//
// Each decoded frame gets a mask ("person" segmentation, or the foreground subject for any other
// mode; a frame without one gets a black mask), refined on the direct path frame by frame, or on
// the buffered path (temporal smoothing or motion-blur recovery above 0.5) with up to two
// neighbours each side. Output: "luma_matte" writes the matte as grey (ProRes 422 in a QuickTime
// movie, or H.264 when the path ends in .mp4, any case); "prores4444_alpha" writes the frame
// premultiplied by the matte with the matte as alpha (ProRes 4444, QuickTime only). Frames keep
// their own presentation times. The movie goes to a hidden file beside the output and replaces
// the output only when complete, so a failed run leaves an earlier output as it was; the output
// may not be the input file. Prints one RotoMatteResult.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame/flags.h"
#include "frame/json.h"

namespace quorvel::vision {

struct RotoMatteRefinementInfo {
  double choke_px = 0;
  double edge_contrast = 0;
  double feather_px = 0;
  double temporal_smoothing = 0;
  double motion_blur_recover = 0;
  bool edge_decontaminate = false;
  bool guided_edge_refine = false;
  QUORVEL_JSON_FIELDS(choke_px, edge_contrast, feather_px, temporal_smoothing, motion_blur_recover, edge_decontaminate,
                      guided_edge_refine)
};

struct RotoMatteResult {
  bool ok = true;
  std::string output_path;
  std::string output_kind;
  std::string mode;
  int width = 0;
  int height = 0;
  double fps = 0;
  int64_t frame_count = 0;
  double duration_sec = 0;
  RotoMatteRefinementInfo refinement;
  std::optional<std::string> preview_path;  // the --preview sheet, when one was asked for
  int64_t elapsed_ms = 0;
  QUORVEL_JSON_FIELDS(ok, output_path, output_kind, mode, width, height, fps, frame_count, duration_sec, refinement,
                      preview_path, elapsed_ms)
};

// The flags read, clamped and switched as the run uses them.
struct RotoMatteSettings {
  std::string inputPath;
  std::string outputPath;
  std::string mode = "foreground";
  std::string outputKind = "luma_matte";
  std::optional<double> startSec;
  std::optional<double> endSec;
  double featherPx = 0;
  double chokePx = 0;
  double edgeContrast = 0;
  double temporalSmoothing = 0;
  double motionBlurRecover = 0;
  bool edgeDecontaminate = false;
  bool invert = false;
  int64_t maxFrames = 36000;

  bool personMode() const { return mode == "person"; }
  bool alphaOutput() const { return outputKind == "prores4444_alpha"; }
  bool bufferedPath() const { return temporalSmoothing > 0.5 || motionBlurRecover > 0.5; }
  bool guidedEdgeRefine() const { return bufferedPath() || edgeDecontaminate; }
};

// Reads the flags (a number that does not read counts as 0; NaN too). A missing --input or
// --output is left empty for the driver to report.
RotoMatteSettings readRotoMatteSettings(const Flags& flags);

void runRotoMatte(const Flags& flags);

}  // namespace quorvel::vision
