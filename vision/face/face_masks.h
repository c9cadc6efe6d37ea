// quorvel-vision face-masks --input <image> --output <mask.png> [--target skin] [--feather auto]
// [--invert false] [--exclude-inner-mouth true] [--preview masked.png]: an 8-bit grey PNG (white = selected) of one
// region of a portrait: subject, skin, face, eyes, lips, teeth, eyebrows, nose or hair.
//
// One table says for each target what it needs and how its mask is made: landmark targets are
// drawn from every face's landmarks; skin and hair come from the portrait segmentation; subject
// is the person mask. The mask is optionally feathered and inverted, then written through a
// temporary file beside the output that is renamed into place, so a reader never sees half a
// PNG. An output path naming the input image is refused before anything is written. Failures
// are thrown as DriverFailure: status 1, or 2 when a target needs a face and none is found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "face/feather.h"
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
  std::optional<std::string> preview_path;  // the --preview picture, when one was asked for
  int64_t elapsed_ms = 0;
  QUORVEL_JSON_FIELDS(ok, target, width, height, face_count, mask_coverage_pct, output_path, preview_path, elapsed_ms)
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

// Where a target's mask comes from.
enum class MaskSource {
  person,   // the person mask as it is (an all-zero mask without one)
  hair,     // the hair mask of the portrait segmentation; the person mask when no face is found
  skin,     // the skin mask of the portrait segmentation
  drawing,  // drawn from every face's landmarks
};

// What follows the drawing of a drawn target.
enum class DrawnRefinement {
  none,
  lipColour,      // with the inner mouth excluded: the lip colour refinement, and the mouth kept
                  // clear of the feather
  personProduct,  // multiplied by the person mask, when there is one
  teethColour,    // the teeth colour refinement
};

// One face's shapes of a drawn target, white on the surface in image space (bottom-left origin).
using FeatureDrawing = void (*)(GraySurface& surface, const FaceObservation& face, int imgW, int imgH,
                                bool excludeInnerMouth);

struct FaceMaskTarget {
  const char* name;
  MaskSource source;
  bool needsPerson;  // the person segmentation runs
  AutoFeather feather;
  FeatureDrawing draw = nullptr;  // drawing targets only
  DrawnRefinement refinement = DrawnRefinement::none;

  // Every target but the person mask looks for faces (and may end with the no-face status).
  bool needsFaces() const { return source != MaskSource::person; }
};

// The target of that name, exactly (the flag is lowercased before); nothing for any other text.
const FaceMaskTarget* findFaceMaskTarget(const std::string& name);

// The flags read and checked.
struct FaceMaskSettings {
  std::string inputPath;
  std::string outputPath;
  const FaceMaskTarget* target = nullptr;  // set by readFaceMaskSettings
  bool excludeInnerMouth = true;           // any text but "false" (lowercased)
  FeatherMode feather;
  bool invert = false;  // "true" (lowercased)
};

// Reads the flags; throws DriverFailure for the first of: missing input, missing output, a target
// that is not in the table after lowercasing ("Invalid --target \"<text>\". Expected one of: ...").
FaceMaskSettings readFaceMaskSettings(const Flags& flags);

void runFaceMasks(const Flags& flags);

}  // namespace quorvel::vision
