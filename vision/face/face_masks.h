// quorvel-vision face-masks --input <image> --output <mask.png> [--target skin] [--feather auto]
// [--invert false] [--exclude-inner-mouth true]: an 8-bit grey PNG (white = selected) of one
// region of a portrait: subject, skin, face, eyes, lips, teeth, eyebrows, nose or hair.
//
// Landmark targets are drawn from every face's landmarks; skin and hair come from the portrait
// segmentation; subject is the person mask. The mask is optionally feathered and inverted, then
// written through a temporary file beside the output that is renamed into place, so a reader
// never sees half a PNG. An output path naming the input image is refused before anything is
// written. Exit: 0, 1 for any failure, 2 when a target needs a face and none is found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/analysis.h"
#include "frame/drawing.h"
#include "frame/flags.h"
#include "frame/image_types.h"
#include "frame/json.h"

namespace quorvel::vision {

struct FaceMaskResult {
  bool ok = true;
  std::string target;
  int width = 0;
  int height = 0;
  int face_count = 0;
  double mask_coverage_pct = 0;
  std::string output_path;
  int64_t elapsed_ms = 0;
  QUORVEL_JSON_FIELDS(ok, target, width, height, face_count, mask_coverage_pct, output_path, elapsed_ms)
};

// The mouth opening of a face in image space (bottom-left origin), widened towards the outer lip
// corners; empty when the face has fewer than 3 inner-lip points.
std::vector<DrawPoint> innerMouthPoints(const FaceObservation& face, double imgW, double imgH);

// Clears lip-mask pixels that are bright and barely red (teeth), pale and yellowish, or dark and
// not red (the open mouth), and marks them in the inner-mouth mask; needs 21 strong lip pixels.
void refineLipsByColor(const PixelBuffer& image, GrayMask& lips, GrayMask& innerMouth);

// Weighs the teeth mask by how bright and how white each pixel is, relative to the brightest
// selected pixel; left as drawn when that pixel's luma is 70 or less.
void refineTeethByColor(const PixelBuffer& image, GrayMask& teeth);

// Percentage of the full 255 over all pixels, rounded to 2 decimals; 0 for an empty mask.
double maskCoveragePct(const GrayMask& mask);

void runFaceMasks(const Flags& flags);

}  // namespace quorvel::vision
