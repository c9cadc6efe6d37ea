/*
 * Turns one portrait into a grey selection mask for a named target and reports the result as JSON.
 * The flags become settings that point at a row of the target table, and that row decides which
 * analyses run, which branch makes the mask and which colour refinement follows. Control then
 * passes through analyseImage, targetMask and writeMaskFile, in that order, with FaceMaskInputs
 * carrying the pixels, faces and person mask between them. For lips, a second mask of the mouth
 * opening travels along: it is drawn first, extended by the colour refinement and applied again
 * after the blur. Stroke widths and the blur radius scale with face size.
 */
#include "face/face_masks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "face/feather.h"
#include "face/landmark_geometry.h"
#include "face/mask_raster.h"
#include "face/portrait_segmentation.h"
#include "frame/drawing.h"
#include "frame/exit.h"
#include "frame/image_ops.h"
#include "frame/output_file.h"
#include "frame/still_image.h"
#include "frame/text.h"
#include "frame/timing.h"
#include "frame/vision_error.h"
#include "preview/preview.h"

namespace quorvel::vision {

namespace {

// Y and redness of the pixel at byte offset, with the colour premultiplied by alpha.
struct LumaRedness {
  float R, G, B, Y, rho;
};

// The bytes are read as blue, green, red, alpha. An opaque pixel with R 200, G 100, B 80 gives Y =
// 59.8 + 58.7 + 9.12 = 127.62 and rho = (200 − 90) / 127.62, about 0.86, while any grey gives rho
// 0. The floor of 1 under Y keeps a black pixel from dividing by zero.
LumaRedness lumaRedness(const uint8_t* bgra) {
  const float a = bgra[3] / 255.0f;
  const float B = std::round(bgra[0] * a), G = std::round(bgra[1] * a), R = std::round(bgra[2] * a);
  const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
  return {R, G, B, Y, (R - 0.5f * (G + B)) / std::max(Y, 1.0f)};
}

// The shorter side of the face box in pixels, the box being held as fractions of the image: 0.25 ×
// 0.4 of a 1000 × 800 image is 250 × 320, so 250. Stroke widths are fractions of this value, with
// a floor for small faces.
double faceStrokeScale(const FaceObservation& f, int W, int H) {
  return std::min(f.boundingBox.width * W, f.boundingBox.height * H);
}

// The path and the stroke width must stay equal to those of the black cut in drawLips, so that
// this mask covers the same opening that is cut from the lips. The stroke is 4 pixels wide for a
// face of 500 and never under 2.
void fillAndStrokeInnerMouth(GraySurface& s, const std::vector<FaceObservation>& faces, int W, int H) {
  for (const FaceObservation& f : faces) {
    const std::vector<DrawPoint> pts = innerMouthPoints(f, W, H);
    if (pts.empty()) continue;
    const DrawPath path = buildSmoothLandmarkPath(pts, true, 0.14);
    s.fillPath(path);
    s.strokePath(path, std::max(0.008 * faceStrokeScale(f, W, H), 2.0));
  }
}

void outline(GraySurface& s, const FaceObservation& f, RegionField field, int W, int H, double width) {
  drawLandmarkPolygon(s, landmarkRegion(f, field), f.boundingBox, W, H, true, width);
}

// The unnamed bool is there only to fit FeatureDrawing, so that the table can hold every drawing
// function under one type.
void drawFace(GraySurface& s, const FaceObservation& f, int W, int H, bool) { drawFaceDome(s, f, W, H, 0.44); }

// The line is 2.2% of the face size: 4.4 pixels for a face of 200. Under a size of about 68 the
// floor of 1.5 takes over.
void drawEyes(GraySurface& s, const FaceObservation& f, int W, int H, bool) {
  const double width = std::max(0.022 * faceStrokeScale(f, W, H), 1.5);
  outline(s, f, &FaceLandmarkRegions::leftEye, W, H, width);
  outline(s, f, &FaceLandmarkRegions::rightEye, W, H, width);
}

void drawEyebrows(GraySurface& s, const FaceObservation& f, int W, int H, bool) {
  const double width = std::max(0.036 * faceStrokeScale(f, W, H), 2.0);
  outline(s, f, &FaceLandmarkRegions::leftEyebrow, W, H, width);
  outline(s, f, &FaceLandmarkRegions::rightEyebrow, W, H, width);
}

// The crest is a line rather than an area, so it is stroked and not filled, and wider than the
// outline: for a face of 200 the outline is 8.4 pixels and the crest 11.34.
void drawNose(GraySurface& s, const FaceObservation& f, int W, int H, bool) {
  const double width = std::max(0.042 * faceStrokeScale(f, W, H), 2.5);
  outline(s, f, &FaceLandmarkRegions::nose, W, H, width);
  const auto crest = regionCGPoints(landmarkRegion(f, &FaceLandmarkRegions::noseCrest), f.boundingBox, W, H);
  s.strokePath(buildSmoothLandmarkPath(crest, false, 0.14), 1.35 * width);
}

// The outer lips go down in white first and the mouth opening is painted black over them; the
// other way round the lips would cover the cut.
void drawLips(GraySurface& s, const FaceObservation& f, int W, int H, bool excludeInnerMouth) {
  const double N = faceStrokeScale(f, W, H);
  outline(s, f, &FaceLandmarkRegions::outerLips, W, H, std::max(0.008 * N, 1.0));
  const std::vector<DrawPoint> inner = innerMouthPoints(f, W, H);
  if (excludeInnerMouth && !inner.empty()) {
    const DrawPath path = buildSmoothLandmarkPath(inner, true, 0.14);
    s.setFillGray(0);
    s.setStrokeGray(0);
    s.fillPath(path);
    s.strokePath(path, std::max(0.008 * N, 2.0));
    // The surface is shared by all faces, so white must be restored here or the next face's lips
    // would be drawn in black.
    s.setFillGray(1);
    s.setStrokeGray(1);
  }
}

// Selects the whole mouth opening, without a stroke that would spread onto the lips. Telling teeth
// from tongue and shadow is left to refineTeethByColor.
void drawTeeth(GraySurface& s, const FaceObservation& f, int W, int H, bool) {
  const std::vector<DrawPoint> inner = innerMouthPoints(f, W, H);
  if (!inner.empty()) s.fillPath(buildSmoothLandmarkPath(inner, true, 0.14));
}

constexpr AutoFeather kFeatureFeather{0.004, 1.5, 8};
constexpr AutoFeather kMouthFeather{0.003, 1, 5};

// In the order the "Invalid --target" message lists them.
constexpr FaceMaskTarget kTargets[] = {
    {"subject", MaskSource::person, true, {}},
    {"skin", MaskSource::skin, true, {0.0025, 1.5, 6}},
    {"face", MaskSource::drawing, true, {0.002, 1, 4}, drawFace, DrawnRefinement::personProduct},
    {"eyes", MaskSource::drawing, false, kFeatureFeather, drawEyes},
    {"lips", MaskSource::drawing, false, kMouthFeather, drawLips, DrawnRefinement::lipColour},
    {"teeth", MaskSource::drawing, false, kMouthFeather, drawTeeth, DrawnRefinement::teethColour},
    {"eyebrows", MaskSource::drawing, false, kFeatureFeather, drawEyebrows},
    {"nose", MaskSource::drawing, false, kFeatureFeather, drawNose},
    {"hair", MaskSource::hair, true, {}},
};

// Makes the output's folders, writes the PNG as its partial file, then renames it into place.
void writeMaskFile(OutputFile& output, const std::string& outputText, const GrayMask& mask) {
  // The folders have to exist before the partial file can be created in them, and each step has
  // its own message, so the caller can tell which one failed.
  if (std::error_code ec = output.createParentFolders()) {
    throw failure("face-masks failed: " + ec.message() + " (cannot make the folder " +
                  output.target().parent_path().string() + " for " + outputText + ")");
  }
  if (std::error_code ec = output.createPartialFile()) {
    throw failure("Failed to create PNG image destination at: " + outputText + " (" + ec.message() + ")");
  }
  std::string reason;
  const PngWriteStatus status = writeGrayPng(output.writePath(), mask, &reason);
  const std::string why = reason.empty() ? "" : " (" + reason + ")";
  if (status == PngWriteStatus::CannotCreate)
    throw failure("Failed to create PNG image destination at: " + outputText + why);
  if (status == PngWriteStatus::CannotWrite) throw failure("Failed to write PNG mask file to: " + outputText + why);
  try {
    output.commit();
  } catch (const OutputFileError& error) {
    throw failure("Failed to write PNG mask file to: " + outputText + " (" + error.what() + ")");
  }
}

// Path errors are rethrown as the driver's own failure type, with their text unchanged.
OutputFile claimMaskOutput(const FaceMaskSettings& settings) {
  try {
    return claimOutputFile(settings.outputPath, settings.inputPath,
                           "Refusing to write the mask over the input image: " + settings.outputPath);
  } catch (const OutputFileError& error) {
    throw failure(error.what());
  }
}

// What the image gives the target: its pixels, the faces and the person mask.
struct FaceMaskInputs {
  PixelBuffer image;
  std::vector<FaceObservation> faces;
  std::optional<GrayMask> person;      // at the model's size
  std::optional<GrayMask> personFull;  // at the image's size, edges extended
};

// A request that fails ends the run, but one that succeeds without a value only leaves its field
// empty, and the mask functions decide what that means for the target.
FaceMaskInputs analyseImage(const FaceMaskSettings& settings) {
  const FaceMaskTarget& target = *settings.target;
  // The face shape model is read in the background while the image decodes and the person mask
  // is computed; a set-up error waits until the image has been read, so a bad path is named first.
  // A failure on the way waits for that load as the landmarker goes out of scope.
  std::optional<FaceLandmarker> landmarker;
  std::string setupError;
  if (target.needsFaces()) {
    try {
      landmarker.emplace();
    } catch (const std::exception& error) {
      setupError = describeFailure(error);
    }
  }
  std::string unreadable;
  std::optional<PixelBuffer> decoded = decodeStillImage(settings.inputPath, &unreadable);
  if (!decoded) throw failure("Failed to read input image: " + settings.inputPath + " (" + unreadable + ")");
  if (target.needsFaces() && !landmarker) throw failure("face-masks failed: " + setupError);

  FaceMaskInputs in;
  in.image = std::move(*decoded);
  try {
    if (target.needsPerson) {
      // The person mask as the answer comes from the matting network, whose edges follow the
      // photo and which leaves out what lies at the person's feet; as a prior for hair, skin and
      // drawn regions the selfie segmenter gives the same masks in a tenth of the time.
      AnalysisAnswer<GrayMask> answer;
      if (target.source == MaskSource::person) {
        answer = PersonMatter().personMatte(in.image);
      } else {
        answer = PersonSegmenter(PersonModel::selfie).personMask(in.image);
      }
      // Thrown inside the try, so that the handler below gives it the same prefix and wording as
      // an exception from the model itself.
      if (answer.outcome == AnalysisOutcome::failed) throw VisionError(kVisionErrorDomain, 1, answer.detail);
      if (answer.value) in.person = std::move(*answer.value);
    }
    // Only the subject target gets here without a landmarker, since the check above has thrown for
    // the others. Its face list stays empty, so its face_count is 0 however many faces the photo
    // shows.
    if (landmarker) {
      auto answer = landmarker->detectFaceLandmarks(in.image);
      if (answer.outcome == AnalysisOutcome::failed) throw VisionError(kVisionErrorDomain, 1, answer.detail);
      if (answer.value) in.faces = std::move(*answer.value);
    }
    if (target.source == MaskSource::hair && in.faces.empty()) {
      // Hair without a face is the person mask itself, the one the subject target gives.
      in.person.reset();
      // The earlier mask is dropped first so that it cannot stand in for a matte that comes back
      // without a value; segmentedMask then finds no person mask and ends with the no-face
      // failure.
      auto answer = PersonMatter().personMatte(in.image);
      if (answer.outcome == AnalysisOutcome::failed) throw VisionError(kVisionErrorDomain, 1, answer.detail);
      if (answer.value) in.person = std::move(*answer.value);
    }
  } catch (const std::exception& error) {
    throw failure(std::string("face-masks failed: ") + describeFailure(error));
  }
  const int W = in.image.width(), H = in.image.height();
  // Scaled last, after the hair fallback may have replaced the person mask, so that personFull
  // matches it and can be indexed pixel for pixel with the image.
  if (in.person) in.personFull = GrayMask{W, H, scaleGrayCGImageToBytes(*in.person, W, H)};
  return in;
}

// The hair or skin mask; with no face, hair falls back to the person mask.
GrayMask segmentedMask(const FaceMaskSettings& settings, const FaceMaskInputs& in) {
  const bool hair = settings.target->source == MaskSource::hair;
  if (in.faces.empty()) {
    if (hair && in.personFull) return *in.personFull;
    throw noFaceFailure();
  }
  // Only the wanted one of the two masks is asked for. The person mask goes in at the model's
  // size, not the scaled copy.
  PortraitSegmentationResult seg =
      runPortraitHairSkinSegmentation(in.image, in.faces, in.person, !hair, hair, settings.feather);
  // A reference, so that the return below can move the mask out of the local result instead of
  // copying it. With faces present, a missing mask is a failure and no longer falls back to the
  // person mask.
  std::optional<GrayMask>& wanted = hair ? seg.hairMaskFull : seg.skinMaskFull;
  if (!wanted)
    throw failure(hair ? "Failed to generate hair segmentation mask." : "Failed to generate skin segmentation mask.");
  return std::move(*wanted);
}

// The lips with the inner mouth excluded keep their mouth opening here, to be kept clear of the
// feather too.
bool cutsInnerMouth(const FaceMaskSettings& settings) {
  return settings.target->refinement == DrawnRefinement::lipColour && settings.excludeInnerMouth;
}

// innerMouth is an output: it stays empty unless the lips are cut, and targetMask needs it again
// after the blur.
GrayMask drawnMask(const FaceMaskSettings& settings, const FaceMaskInputs& in, std::optional<GrayMask>& innerMouth) {
  const FaceMaskTarget& target = *settings.target;
  if (in.faces.empty()) throw noFaceFailure();
  const int W = in.image.width(), H = in.image.height();
  // Has to be made before the refinement below, which marks further mouth pixels in it.
  if (cutsInnerMouth(settings)) {
    innerMouth = makeGrayCGImage(
        rasterizeGrayMask(W, H, [&](GraySurface& s) { fillAndStrokeInnerMouth(s, in.faces, W, H); }), W, H);
  }
  std::optional<GrayMask> drawn =
      makeGrayCGImage(rasterizeGrayMask(W, H,
                                        [&](GraySurface& s) {
                                          // All faces are drawn on one surface, so the mask holds
                                          // the shapes of every face together.
                                          for (const FaceObservation& f : in.faces)
                                            target.draw(s, f, W, H, settings.excludeInnerMouth);
                                        }),
                      W, H);
  if (!drawn) throw failure("Failed to generate CGImage from mask context.");
  GrayMask mask = std::move(*drawn);
  switch (target.refinement) {
    case DrawnRefinement::lipColour:
      if (cutsInnerMouth(settings) && innerMouth) refineLipsByColor(in.image, mask, *innerMouth);
      break;
    case DrawnRefinement::personProduct:
      if (in.personFull) {
        for (size_t i = 0; i < mask.pixels.size(); ++i) {
          // Adding 127 rounds the product to the nearest step: 200 × 200 gives 40127 / 255 = 157,
          // where plain division would give 156. Without a person mask the drawing stays as it is.
          mask.pixels[i] = static_cast<uint8_t>((mask.pixels[i] * in.personFull->pixels[i] + 127) / 255);
        }
      }
      break;
    case DrawnRefinement::teethColour: refineTeethByColor(in.image, mask); break;
    case DrawnRefinement::none: break;
  }
  return mask;
}

// The target's mask, feathered and inverted as asked.
GrayMask targetMask(const FaceMaskSettings& settings, const FaceMaskInputs& in) {
  const FaceMaskTarget& target = *settings.target;
  const int W = in.image.width(), H = in.image.height();
  GrayMask mask;
  std::optional<GrayMask> innerMouth;
  switch (target.source) {
    case MaskSource::person: mask = in.personFull ? *in.personFull : GrayMask::create(W, H); break;
    case MaskSource::hair:
    case MaskSource::skin: mask = segmentedMask(settings, in); break;
    case MaskSource::drawing: mask = drawnMask(settings, in, innerMouth); break;
  }
  // The loops below and the coverage figure rely on exactly one byte per image pixel, so a mask of
  // another size stops here.
  if (mask.pixels.size() != static_cast<size_t>(W) * static_cast<size_t>(H)) {
    throw failure("Failed to allocate fallback subject mask.");
  }

  // The largest face sets the blur for the whole mask: faces of 150 and 90 give 150. With no face,
  // as for the subject, a quarter of the image's shorter side stands in, 200 for 1200 × 800.
  double faceSize = 0.25 * std::min(W, H);
  if (!in.faces.empty()) {
    faceSize = 0;
    for (const FaceObservation& f : in.faces) faceSize = std::max(faceSize, faceStrokeScale(f, W, H));
  }
  // A blur wider than the picture changes nothing that matters, and keeps the kernel bounded.
  const double radius =
      std::min(featherRadius(settings.feather, target.feather, faceSize), static_cast<double>(std::max(W, H)));
  if (radius > 0) {
    mask = gaussianBlur(mask, radius);
    // The blur spreads white from the lips back into the mouth, so the mask is scaled down by the
    // opening: k = 255 clears the pixel, and k = 128 turns 200 into 100. Without a blur nothing
    // has spread and the earlier cut still holds.
    if (cutsInnerMouth(settings) && innerMouth) {
      for (size_t i = 0; i < mask.pixels.size(); ++i) {
        const int k = innerMouth->pixels[i];
        if (k != 0) mask.pixels[i] = static_cast<uint8_t>(((255 - k) * mask.pixels[i] + 127) / 255);
      }
    }
  }
  // Inversion comes last because the mouth cut works by setting pixels to 0, which means
  // unselected only before the values are flipped.
  if (settings.invert) mask = invert(mask);
  return mask;
}

// Analyses the image, makes the mask and writes it; the result still lacks elapsed_ms.
FaceMaskResult makeFaceMask(const FaceMaskSettings& settings, OutputFile& output) {
  // Analysis and mask both finish before writeMaskFile is called, so a failure in either never
  // reaches the writing. The coverage is taken from the final mask, after feather and inversion.
  const FaceMaskInputs in = analyseImage(settings);
  const GrayMask mask = targetMask(settings, in);
  FaceMaskResult result;
  result.target = settings.target->name;
  result.width = in.image.width();
  result.height = in.image.height();
  result.face_count = static_cast<int>(in.faces.size());
  result.mask_coverage_pct = maskCoveragePct(mask);
  result.output_path = settings.outputPath;
  writeMaskFile(output, settings.outputPath, mask);
  return result;
}

}  // namespace

// Every point moves 4% away from the centroid, and those in the outer tenth at each side also move
// up to 55% of the way to the outer lip corner. With inner lips from x 100 to 200, outer from 80
// to 220 and the centroid at 150, the left corner goes to 98 and then by 0.55 × −20 to 87; a point
// at 105 gets half that pull and lands at 97.7.
std::vector<DrawPoint> innerMouthPoints(const FaceObservation& face, double W, double H) {
  const auto inner = regionCGPoints(landmarkRegion(face, &FaceLandmarkRegions::innerLips), face.boundingBox, W, H);
  if (inner.size() < 3) return {};
  const auto outer = regionCGPoints(landmarkRegion(face, &FaceLandmarkRegions::outerLips), face.boundingBox, W, H);
  double cx = 0, cy = 0;
  for (const DrawPoint& p : inner) cx += p.x, cy += p.y;
  cx /= static_cast<double>(inner.size());
  cy /= static_cast<double>(inner.size());
  auto byX = [](const DrawPoint& a, const DrawPoint& b) { return a.x < b.x; };
  const double iMin = std::min_element(inner.begin(), inner.end(), byX)->x;
  const double iMax = std::max_element(inner.begin(), inner.end(), byX)->x;
  // Without outer lips the corner gaps become 0 and only the 4% growth remains.
  const double oMin = outer.empty() ? iMin : std::min_element(outer.begin(), outer.end(), byX)->x;
  const double oMax = outer.empty() ? iMax : std::max_element(outer.begin(), outer.end(), byX)->x;
  // The floor of one pixel keeps the division below defined when all points share one x.
  const double s = std::max(iMax - iMin, 1.0);
  std::vector<DrawPoint> out;
  out.reserve(inner.size());
  for (const DrawPoint& p : inner) {
    const double y = cy + 1.04 * (p.y - cy);
    // Measured on the original x, not the enlarged one, so a runs from 0 to 1 across the inner
    // lips, and the pull fades to 0 at 0.1 and 0.9 without a jump.
    const double a = (p.x - iMin) / s;
    double x = cx + 1.04 * (p.x - cx);
    if (a <= 0.1) {
      x += 0.55 * (oMin - iMin) * (1 - a / 0.1);
    } else if (a >= 0.9) {
      x += 0.55 * (oMax - iMax) * (a - 0.9) / 0.1;
    }
    out.push_back({x, y});
  }
  return out;
}

// Works in two passes: the first averages luma and redness over the strong lip pixels, the second
// judges every selected pixel against those averages. The masks must share one size; if the image
// has another, nothing is changed.
void refineLipsByColor(const PixelBuffer& image, GrayMask& lips, GrayMask& innerMouth) {
  const int W = lips.width, H = lips.height;
  if (image.width() != W || image.height() != H) return;
  double sumY = 0, sumRho = 0;
  int count = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // Only pixels at about 71% of white or more count, so soft edges that mix with skin do not
      // sway the averages.
      if (lips.at(x, y) < 181) continue;
      const LumaRedness p = lumaRedness(image.row(y) + 4 * x);
      sumY += p.Y, sumRho += p.rho, ++count;
    }
  }
  if (count < 21) return;
  const double meanY = sumY / count, meanRho = sumRho / count;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if (lips.at(x, y) == 0) continue;
      const LumaRedness p = lumaRedness(image.row(y) + 4 * x);
      // With mean luma 100 and mean redness 0.5 the limits are Y above 125 and rho below 0.095. A
      // tooth pixel of R 210, G 205, B 195 has Y about 205 and rho about 0.05, so it is cleared.
      const bool brightNotRed = p.Y > std::max(1.12 * meanY, 125.0) && p.rho < std::min(0.42 * meanRho, 0.095);
      // Catches duller teeth that the test above lets through. With the same averages, R 120, G
      // 122, B 110 has Y about 120, under 125 but over 80; green is more than 8% above blue and
      // rho is about 0.03, under 0.085.
      const bool paleYellow = p.Y > std::max(0.78 * meanY, 80.0) && p.G > 1.08f * p.B &&
                              p.R - p.G < std::max(0.11f * p.Y, 12.0f) && p.rho < std::min(0.4 * meanRho, 0.085);
      const bool darkNotRed = p.Y < std::max(0.3 * meanY, 36.0) && p.rho < 0.14f;
      if (brightNotRed || paleYellow || darkNotRed) {
        lips.at(x, y) = 0;
        // Marking the pixel here is what keeps it clear later: targetMask uses this mask to remove
        // whatever the blur spreads back.
        innerMouth.at(x, y) = 255;
      }
    }
  }
}

void refineTeethByColor(const PixelBuffer& image, GrayMask& teeth) {
  const int W = teeth.width, H = teeth.height;
  if (image.width() != W || image.height() != H) return;
  float maxY = -1;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if (teeth.at(x, y) >= 129) maxY = std::max(maxY, lumaRedness(image.row(y) + 4 * x).Y);
    }
  }
  // maxY starts at −1, so a mask without any pixel of 129 or more also returns here unchanged.
  if (maxY <= 70) return;
  // Luma is weighed on a ramp from lo to hi. A brightest pixel of 200 gives 84 to 124; one of 100
  // gives 55 to 80, where the fixed minimums of 55 and lo + 25 take over.
  const float lo = std::max(0.42f * maxY, 55.0f);
  const float hi = std::max(lo + 25.0f, 0.62f * maxY);
  const float range = hi - lo;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float m = teeth.at(x, y) / 255.0f;
      if (!(m > 0.001f)) continue;
      const LumaRedness p = lumaRedness(image.row(y) + 4 * x);
      const float b = std::clamp(range < 1 ? p.Y - lo : (p.Y - lo) / range, 0.0f, 1.0f);
      // Full weight up to rho 0.14, none from 0.28. On the ramp from 84 to 124, a fully selected
      // pixel with Y 104 and rho 0.21 gets 0.5 × 0.5 and ends at 64.
      const float v = std::clamp((0.28f - p.rho) / 0.14f, 0.0f, 1.0f);
      teeth.at(x, y) = static_cast<uint8_t>(std::clamp(std::round(255.0f * m * b * v), 0.0f, 255.0f));
    }
  }
}

double maskCoveragePct(const GrayMask& mask) {
  if (mask.pixels.empty()) return 0;
  uint64_t sum = 0;
  for (uint8_t v : mask.pixels) sum += v;
  return round2(static_cast<double>(sum) / (static_cast<double>(mask.pixels.size()) * 255.0) * 100.0);
}

// The pointer leads into the constant table, so it stays valid for the whole run and the settings
// can keep it.
const FaceMaskTarget* findFaceMaskTarget(const std::string& name) {
  for (const FaceMaskTarget& target : kTargets) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

FaceMaskSettings readFaceMaskSettings(const Flags& flags) {
  FaceMaskSettings s;
  s.inputPath = readText(flags, "input").value_or("");
  if (s.inputPath.empty()) throw failure("Missing required --input <image_path>");
  s.outputPath = readText(flags, "output").value_or("");
  if (s.outputPath.empty()) throw failure("Missing required --output <mask.png>");
  const std::string target = asciiLowercase(readText(flags, "target").value_or("skin"));
  s.target = findFaceMaskTarget(target);
  if (s.target == nullptr) {
    throw failure("Invalid --target \"" + target +
                  "\". Expected one of: subject, skin, face, eyes, lips, teeth, eyebrows, nose, hair.");
  }
  s.excludeInnerMouth = asciiLowercase(readText(flags, "exclude-inner-mouth").value_or("true")) != "false";
  s.feather = parseFeatherMode(readText(flags, "feather"));
  s.invert = readBool(flags, "invert", BoolMatch::lowercased).value_or(false);
  return s;
}

void runFaceMasks(const Flags& flags) {
  RunClock clock;
  const FaceMaskSettings settings = readFaceMaskSettings(flags);
  // The output is checked before the image is read.
  OutputFile output = claimMaskOutput(settings);
  // Claimed before the mask is made, so an error thrown here comes before any analysis or writing.
  std::optional<PreviewOutput> preview = claimPreview(flags, settings.inputPath);
  FaceMaskResult result = makeFaceMask(settings, output);
  if (preview) {
    // The mask as written, over the photo as read: the picture shows exactly what the run gave.
    std::optional<PixelBuffer> photo = decodeStillImage(settings.inputPath);
    // Read from the final path, which works only because makeFaceMask has already renamed the file
    // into place.
    std::optional<PixelBuffer> mask = decodeStillImage(output.target().string());
    if (!photo || !mask) throw failure("Failed to write preview PNG to: " + readText(flags, "preview").value_or(""));
    result.preview_path = writeMaskedPhoto(*preview, *photo, renderGrayMask(*mask));
  }
  // Taken last so that the time includes the preview. The JSON follows only when every step has
  // succeeded; a failed preview ends the run without it, although the mask has already been
  // written.
  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
