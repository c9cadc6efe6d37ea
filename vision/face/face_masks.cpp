#include "face/face_masks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <optional>

#include "face/feather.h"
#include "face/landmark_geometry.h"
#include "face/mask_raster.h"
#include "face/portrait_segmentation.h"
#include "frame/drawing.h"
#include "frame/exit.h"
#include "frame/image_ops.h"
#include "frame/output_file.h"
#include "frame/still_image.h"
#include "frame/timing.h"

namespace quorvel::vision {

namespace {

constexpr std::array<const char*, 9> kTargets = {"subject", "skin", "face", "eyes", "lips",
                                                 "teeth", "eyebrows", "nose", "hair"};

std::string lowercased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Y and redness of the pixel at byte offset, with the colour premultiplied by alpha.
struct LumaRedness {
  float R, G, B, Y, rho;
};

LumaRedness lumaRedness(const uint8_t* bgra) {
  const float a = bgra[3] / 255.0f;
  const float B = std::round(bgra[0] * a), G = std::round(bgra[1] * a), R = std::round(bgra[2] * a);
  const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
  return {R, G, B, Y, (R - 0.5f * (G + B)) / std::max(Y, 1.0f)};
}

double faceStrokeScale(const FaceObservation& f, int W, int H) {
  return std::min(f.boundingBox.width * W, f.boundingBox.height * H);
}

void fillAndStrokeInnerMouth(GraySurface& s, const std::vector<FaceObservation>& faces, int W, int H) {
  for (const FaceObservation& f : faces) {
    const std::vector<DrawPoint> pts = innerMouthPoints(f, W, H);
    if (pts.empty()) continue;
    const DrawPath path = buildSmoothLandmarkPath(pts, true, 0.14);
    s.fillPath(path);
    s.strokePath(path, std::max(0.008 * faceStrokeScale(f, W, H), 2.0));
  }
}

void drawFeature(GraySurface& s, const std::string& target, const FaceObservation& f, int W, int H, bool excludeInnerMouth) {
  const double N = faceStrokeScale(f, W, H);
  const NormalizedRect& box = f.boundingBox;
  auto outline = [&](RegionField field, double width) {
    drawLandmarkPolygon(s, landmarkRegion(f, field), box, W, H, true, width);
  };
  if (target == "face") {
    drawFaceDome(s, f, W, H, 0.44);
  } else if (target == "eyes") {
    outline(&FaceLandmarkRegions::leftEye, std::max(0.022 * N, 1.5));
    outline(&FaceLandmarkRegions::rightEye, std::max(0.022 * N, 1.5));
  } else if (target == "eyebrows") {
    outline(&FaceLandmarkRegions::leftEyebrow, std::max(0.036 * N, 2.0));
    outline(&FaceLandmarkRegions::rightEyebrow, std::max(0.036 * N, 2.0));
  } else if (target == "nose") {
    const double w = std::max(0.042 * N, 2.5);
    outline(&FaceLandmarkRegions::nose, w);
    const auto crest = regionCGPoints(landmarkRegion(f, &FaceLandmarkRegions::noseCrest), box, W, H);
    s.strokePath(buildSmoothLandmarkPath(crest, false, 0.14), 1.35 * w);
  } else if (target == "lips") {
    outline(&FaceLandmarkRegions::outerLips, std::max(0.008 * N, 1.0));
    const std::vector<DrawPoint> inner = innerMouthPoints(f, W, H);
    if (excludeInnerMouth && !inner.empty()) {
      const DrawPath path = buildSmoothLandmarkPath(inner, true, 0.14);
      s.setFillGray(0);
      s.setStrokeGray(0);
      s.fillPath(path);
      s.strokePath(path, std::max(0.008 * N, 2.0));
      s.setFillGray(1);
      s.setStrokeGray(1);
    }
  } else if (target == "teeth") {
    const std::vector<DrawPoint> inner = innerMouthPoints(f, W, H);
    if (!inner.empty()) s.fillPath(buildSmoothLandmarkPath(inner, true, 0.14));
  }
}

// Writes the PNG as the output's partial file, then renames it into place.
void writeMaskFile(OutputFile& output, const std::string& outputText, const GrayMask& mask) {
  std::string reason;
  const PngWriteStatus status = writeGrayPng(output.partialPath(), mask, &reason);
  const std::string why = reason.empty() ? "" : " (" + reason + ")";
  if (status == PngWriteStatus::CannotCreate) failAndExit("Failed to create PNG image destination at: " + outputText + why);
  if (status == PngWriteStatus::CannotWrite) failAndExit("Failed to write PNG mask file to: " + outputText + why);
  try {
    output.commit();
  } catch (const OutputFileError& error) {
    failAndExit("Failed to write PNG mask file to: " + outputText + " (" + error.what() + ")");
  }
}

}  // namespace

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
  const double oMin = outer.empty() ? iMin : std::min_element(outer.begin(), outer.end(), byX)->x;
  const double oMax = outer.empty() ? iMax : std::max_element(outer.begin(), outer.end(), byX)->x;
  const double s = std::max(iMax - iMin, 1.0);
  std::vector<DrawPoint> out;
  out.reserve(inner.size());
  for (const DrawPoint& p : inner) {
    const double y = cy + 1.04 * (p.y - cy);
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

void refineLipsByColor(const PixelBuffer& image, GrayMask& lips, GrayMask& innerMouth) {
  const int W = lips.width, H = lips.height;
  if (image.width() != W || image.height() != H) return;
  double sumY = 0, sumRho = 0;
  int count = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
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
      const bool brightNotRed = p.Y > std::max(1.12 * meanY, 125.0) && p.rho < std::min(0.42 * meanRho, 0.095);
      const bool paleYellow = p.Y > std::max(0.78 * meanY, 80.0) && p.G > 1.08f * p.B &&
                              p.R - p.G < std::max(0.11f * p.Y, 12.0f) && p.rho < std::min(0.4 * meanRho, 0.085);
      const bool darkNotRed = p.Y < std::max(0.3 * meanY, 36.0) && p.rho < 0.14f;
      if (brightNotRed || paleYellow || darkNotRed) {
        lips.at(x, y) = 0;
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
  if (maxY <= 70) return;
  const float lo = std::max(0.42f * maxY, 55.0f);
  const float hi = std::max(lo + 25.0f, 0.62f * maxY);
  const float range = hi - lo;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float m = teeth.at(x, y) / 255.0f;
      if (!(m > 0.001f)) continue;
      const LumaRedness p = lumaRedness(image.row(y) + 4 * x);
      const float b = std::clamp(range < 1 ? p.Y - lo : (p.Y - lo) / range, 0.0f, 1.0f);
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

void runFaceMasks(const Flags& flags) {
  RunClock clock;
  const std::string input = readText(flags, "input").value_or("");
  if (input.empty()) failAndExit("Missing required --input <image_path>");
  const std::string output = readText(flags, "output").value_or("");
  if (output.empty()) failAndExit("Missing required --output <mask.png>");
  const std::string target = lowercased(readText(flags, "target").value_or("skin"));
  if (std::find(kTargets.begin(), kTargets.end(), target) == kTargets.end()) {
    failAndExit("Invalid --target \"" + target +
                "\". Expected one of: subject, skin, face, eyes, lips, teeth, eyebrows, nose, hair.");
  }
  const bool excludeInnerMouth = lowercased(readText(flags, "exclude-inner-mouth").value_or("true")) != "false";
  const FeatherMode featherMode = parseFeatherMode(readText(flags, "feather"));
  const bool invertMask = lowercased(readText(flags, "invert").value_or("false")) == "true";
  std::optional<OutputFile> outputFile;
  try {
    outputFile.emplace(claimOutputFile(output, input, "Refusing to write the mask over the input image: " + output));
  } catch (const OutputFileError& error) {
    failAndExit(error.what());
  }

  // The face shape model is read in the background while the image decodes and the person mask
  // is computed; a set-up error waits until the image has been read, so a bad path is named first.
  std::optional<FaceLandmarker> landmarker;
  std::string setupError;
  if (target != "subject") {
    try {
      landmarker.emplace();
    } catch (const std::exception& error) {
      setupError = error.what();
    }
  }
  std::string unreadable;
  const std::optional<PixelBuffer> decoded = decodeStillImage(input, &unreadable);
  if (!decoded) failAndExit("Failed to read input image: " + input + " (" + unreadable + ")");
  if (target != "subject" && !landmarker) failAndExit("face-masks failed: " + setupError);
  const PixelBuffer& image = *decoded;
  const int W = image.width(), H = image.height();

  std::vector<FaceObservation> faces;
  std::optional<GrayMask> person;
  const bool needsPerson = target == "subject" || target == "hair" || target == "skin" || target == "face";
  try {
    if (needsPerson) {
      PersonSegmenter segmenter(PersonModel::selfie);
      auto answer = segmenter.personMask(image);
      if (answer.outcome == AnalysisOutcome::failed) throw VisionError(kVisionErrorDomain, 1, answer.detail);
      if (answer.value) person = std::move(*answer.value);
    }
    if (landmarker) {
      auto answer = landmarker->detectFaceLandmarks(image);
      if (answer.outcome == AnalysisOutcome::failed) throw VisionError(kVisionErrorDomain, 1, answer.detail);
      if (answer.value) faces = std::move(*answer.value);
    }
  } catch (const std::exception& error) {
    failAndExit(std::string("face-masks failed: ") + error.what());
  }

  double faceSize = 0.25 * std::min(W, H);
  if (!faces.empty()) {
    faceSize = 0;
    for (const FaceObservation& f : faces) faceSize = std::max(faceSize, faceStrokeScale(f, W, H));
  }
  // A blur wider than the picture changes nothing that matters, and keeps the kernel bounded.
  const double radius = std::min(featherRadius(featherMode, target, faceSize), static_cast<double>(std::max(W, H)));
  // The person mask at the image's size, edges extended.
  std::optional<GrayMask> personFull;
  if (person) personFull = GrayMask{W, H, scaleGrayCGImageToBytes(*person, W, H)};

  GrayMask mask;
  std::optional<GrayMask> innerMouth;
  const bool lipsCut = target == "lips" && excludeInnerMouth;
  if (target == "subject") {
    mask = personFull ? *personFull : GrayMask::create(W, H);
  } else if (target == "hair" || target == "skin") {
    if (faces.empty()) {
      if (target == "hair" && personFull) {
        mask = *personFull;
      } else {
        failNoFaceAndExit();
      }
    } else {
      const bool hair = target == "hair";
      PortraitSegmentationResult seg = runPortraitHairSkinSegmentation(image, faces, person, !hair, hair, featherMode);
      std::optional<GrayMask>& wanted = hair ? seg.hairMaskFull : seg.skinMaskFull;
      if (!wanted) failAndExit(hair ? "Failed to generate hair segmentation mask." : "Failed to generate skin segmentation mask.");
      mask = std::move(*wanted);
    }
  } else {
    if (faces.empty()) failNoFaceAndExit();
    if (lipsCut) {
      innerMouth = makeGrayCGImage(rasterizeGrayMask(W, H, [&](GraySurface& s) { fillAndStrokeInnerMouth(s, faces, W, H); }), W, H);
    }
    std::optional<GrayMask> drawn = makeGrayCGImage(rasterizeGrayMask(W, H, [&](GraySurface& s) {
      for (const FaceObservation& f : faces) drawFeature(s, target, f, W, H, excludeInnerMouth);
    }), W, H);
    if (!drawn) failAndExit("Failed to generate CGImage from mask context.");
    mask = std::move(*drawn);
    if (lipsCut && innerMouth) refineLipsByColor(image, mask, *innerMouth);
    if (target == "face" && personFull) {
      for (size_t i = 0; i < mask.pixels.size(); ++i) {
        mask.pixels[i] = static_cast<uint8_t>((mask.pixels[i] * personFull->pixels[i] + 127) / 255);
      }
    }
    if (target == "teeth") refineTeethByColor(image, mask);
  }
  if (mask.pixels.size() != static_cast<size_t>(W) * static_cast<size_t>(H)) {
    failAndExit("Failed to allocate fallback subject mask.");
  }

  if (radius > 0) {
    mask = gaussianBlur(mask, radius);
    if (lipsCut && innerMouth) {
      for (size_t i = 0; i < mask.pixels.size(); ++i) {
        const int k = innerMouth->pixels[i];
        if (k != 0) mask.pixels[i] = static_cast<uint8_t>(((255 - k) * mask.pixels[i] + 127) / 255);
      }
    }
  }
  if (invertMask) mask = invert(mask);

  FaceMaskResult result;
  result.target = target;
  result.width = W;
  result.height = H;
  result.face_count = static_cast<int>(faces.size());
  result.mask_coverage_pct = maskCoveragePct(mask);
  result.output_path = output;

  if (std::error_code ec = outputFile->createParentFolders()) failAndExit("face-masks failed: " + ec.message());
  writeMaskFile(*outputFile, output, mask);
  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
