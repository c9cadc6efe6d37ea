/*
 * Converts detected faces from normalized coordinates, measured from the bottom-left, into entries
 * in pixels measured from the top-left. Each landmark region is mapped to pixels first, and every
 * centre, width and contour point is then derived from those mapped lists. An empty region leaves
 * its points unset, so one entry can be partly filled.
 */
#include "face/face_landmarks.h"

#include <algorithm>
#include <cmath>

#include "frame/timing.h"

namespace quorvel::vision {

namespace {

FaceLandmarkPoint rounded(const FaceLandmarkPoint& p) { return {round2(p.x), round2(p.y)}; }

double distance(const FaceLandmarkPoint& a, const FaceLandmarkPoint& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Leftmost and rightmost points (first of equals), rounded.
std::optional<std::pair<FaceLandmarkPoint, FaceLandmarkPoint>> horizontalExtremes(
    const std::vector<FaceLandmarkPoint>& points) {
  if (points.empty()) return std::nullopt;
  auto [lo, hi] =
      std::minmax_element(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  return std::pair{rounded(*lo), rounded(*hi)};
}

// The contour point `fraction` of the way in from each end, ordered left then right.
std::pair<FaceLandmarkPoint, FaceLandmarkPoint> contourPair(const std::vector<FaceLandmarkPoint>& contour,
                                                            double fraction) {
  // The contour must not be empty, or the subtraction wraps; buildFaceLandmarkEntry checks this
  // first.
  const size_t last = contour.size() - 1;
  // With 17 points last is 16, so a fraction of 1/16 picks points 1 and 15, and 0.25 picks points
  // 4 and 12.
  const size_t i = static_cast<size_t>(std::lround(fraction * static_cast<double>(last)));
  FaceLandmarkPoint a = rounded(contour[i]), b = rounded(contour[last - i]);
  // The contour may run in either direction, so left and right are decided by x and not by list
  // order.
  if (a.x > b.x) std::swap(a, b);
  return {a, b};
}

}  // namespace

std::vector<FaceLandmarkPoint> regionTopLeftPoints(const std::vector<NormalizedPoint>& region,
                                                   const NormalizedRect& box, double imgW, double imgH) {
  std::vector<FaceLandmarkPoint> out;
  out.reserve(region.size());
  for (const NormalizedPoint& p : region) {
    // Region points are relative to the face box. The subtraction flips y: with imgH = 100, box.y
    // = 0.2 and box.height = 0.5, p.y = 1 lands at 100 - 70 = 30.
    out.push_back({imgW * (box.x + box.width * p.x), imgH - imgH * (box.y + box.height * p.y)});
  }
  return out;
}

std::optional<FaceLandmarkPoint> centroidPoint(const std::vector<FaceLandmarkPoint>& points) {
  if (points.empty()) return std::nullopt;
  double sx = 0, sy = 0;
  for (const auto& p : points) sx += p.x, sy += p.y;
  const double n = static_cast<double>(points.size());
  return FaceLandmarkPoint{round2(sx / n), round2(sy / n)};
}

// Largest box first; the stable sort keeps faces of equal area in their incoming order.
std::vector<FaceObservation> sortFacesByArea(std::vector<FaceObservation> faces) {
  std::stable_sort(faces.begin(), faces.end(), [](const FaceObservation& a, const FaceObservation& b) {
    return a.boundingBox.width * a.boundingBox.height > b.boundingBox.width * b.boundingBox.height;
  });
  return faces;
}

FaceLandmarkEntry buildFaceLandmarkEntry(const FaceObservation& face, int imgW, int imgH) {
  const NormalizedRect& b = face.boundingBox;
  const double W = imgW, H = imgH;
  FaceLandmarkEntry e;
  // The box's top edge is b.y + b.height up from the bottom: 0.2 + 0.5 puts it at 0.3 · H from the
  // top.
  e.face_box = {round2(b.x * W), round2((1 - (b.y + b.height)) * H), round2(b.width * W), round2(b.height * H)};
  if (!face.landmarks) return e;
  const FaceLandmarkRegions& r = *face.landmarks;
  const auto leftEye = regionTopLeftPoints(r.leftEye, b, W, H);
  const auto rightEye = regionTopLeftPoints(r.rightEye, b, W, H);
  const auto nose = regionTopLeftPoints(r.nose, b, W, H);
  const auto lips = regionTopLeftPoints(r.outerLips, b, W, H);
  const auto contour = regionTopLeftPoints(r.faceContour, b, W, H);

  e.left_eye = centroidPoint(leftEye);
  e.right_eye = centroidPoint(rightEye);
  e.nose_center = centroidPoint(nose);
  e.lips_center = centroidPoint(lips);

  double radiusSum = 0;
  int eyes = 0;
  // Half the horizontal spread of each eye, averaged over the eyes that have points: spreads of 20
  // and 24 give 11, and a single eye gives its own half spread.
  for (const auto* eye : {&leftEye, &rightEye}) {
    if (auto ext = horizontalExtremes(*eye)) {
      radiusSum += (ext->second.x - ext->first.x) / 2;
      ++eyes;
    }
  }
  e.eye_radius = eyes > 0 ? round2(radiusSum / eyes) : 0;
  if (auto ext = horizontalExtremes(nose)) {
    e.nose_left = ext->first;
    e.nose_right = ext->second;
    // Measured between the rounded end points and along their slant, so a tilted head does not
    // shorten it.
    e.nose_width = round2(distance(ext->first, ext->second));
  }
  if (auto ext = horizontalExtremes(lips)) {
    e.mouth_left = ext->first;
    e.mouth_right = ext->second;
    e.mouth_width = round2(distance(ext->first, ext->second));
  }
  if (!contour.empty()) {
    auto [cheekL, cheekR] = contourPair(contour, 1.0 / 16);
    auto [jawL, jawR] = contourPair(contour, 0.25);
    e.cheek_left = cheekL;
    e.cheek_right = cheekR;
    e.jaw_left = jawL;
    e.jaw_right = jawR;
    // y grows downwards here, so the largest y is the lowest point.
    e.chin = rounded(
        *std::max_element(contour.begin(), contour.end(), [](const auto& a, const auto& c) { return a.y < c.y; }));
  }
  return e;
}

}  // namespace quorvel::vision
