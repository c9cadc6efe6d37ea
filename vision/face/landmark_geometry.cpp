/*
 * Maps landmark regions to bottom-left pixel coordinates and draws them as smooth shapes on a grey
 * surface. Polygons and the face dome share the same mapping and curve builder. The dome also
 * needs a tilted face frame, taken from the eyes, in which the jaw, brow and forehead heights are
 * measured.
 */
#include "face/landmark_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::vision {

namespace {

DrawPoint operator+(DrawPoint a, DrawPoint b) { return {a.x + b.x, a.y + b.y}; }
DrawPoint operator-(DrawPoint a, DrawPoint b) { return {a.x - b.x, a.y - b.y}; }
DrawPoint operator*(double s, DrawPoint a) { return {s * a.x, s * a.y}; }
double dot(DrawPoint a, DrawPoint b) { return a.x * b.x + a.y * b.y; }

// The list must not be empty, as the division is unguarded; faceDomeFrame checks both eyes before
// calling.
DrawPoint meanOf(const std::vector<DrawPoint>& points) {
  DrawPoint m;
  for (const DrawPoint& p : points) m = m + p;
  return (1.0 / static_cast<double>(points.size())) * m;
}

}  // namespace

const LandmarkRegion& landmarkRegion(const FaceObservation& face, RegionField field) {
  // Static, so the reference returned for a face without landmarks stays valid after the call.
  // Otherwise the reference points into the face and lasts only as long as it does.
  static const LandmarkRegion kNone;
  return face.landmarks ? (*face.landmarks).*field : kNone;
}

std::vector<DrawPoint> regionCGPoints(const LandmarkRegion& region, const NormalizedRect& box, double imgW,
                                      double imgH) {
  std::vector<DrawPoint> out;
  out.reserve(region.size());
  for (const NormalizedPoint& p : region) {
    out.push_back({imgW * (box.x + box.width * p.x), imgH * (box.y + box.height * p.y)});
  }
  return out;
}

DrawPath buildSmoothLandmarkPath(const std::vector<DrawPoint>& points, bool closed, double tension) {
  DrawPath path;
  const int n = static_cast<int>(points.size());
  if (n <= 1) return path;
  path.moveTo(points[0]);
  if (n == 2) {
    path.lineTo(points[1]);
    if (closed) path.close();
    return path;
  }
  auto at = [&](int i) {
    // The remainder of a negative number is negative in C++, hence the added n: i = -1 with n = 5
    // gives 4.
    if (closed) return points[static_cast<size_t>(((i % n) + n) % n)];
    return points[static_cast<size_t>(std::clamp(i, 0, n - 1))];
  };
  const int segments = closed ? n : n - 1;
  for (int i = 0; i < segments; ++i) {
    const int j = i + 1;
    const DrawPoint pi = at(i), pj = at(j), prev = at(i - 1), next = at(j + 1);
    // The controls on both sides of a point lie on one line, so segments join without a corner.
    // For an open path through x = 0, 10, 20 at tension 0.14, the first segment has controls at
    // 1.4 and 7.2.
    path.curveTo(pi + tension * (pj - prev), pj - tension * (next - pi), pj);
  }
  if (closed) path.close();
  return path;
}

void drawLandmarkPolygon(GraySurface& ctx, const LandmarkRegion& region, const NormalizedRect& faceBox, double imgW,
                         double imgH, bool closed, double strokeWidth) {
  const std::vector<DrawPoint> points = regionCGPoints(region, faceBox, imgW, imgH);
  if (points.size() < 2) return;
  const DrawPath path = buildSmoothLandmarkPath(points, closed, 0.14);
  if (closed) ctx.fillPath(path);
  if (strokeWidth > 0) ctx.strokePath(path, strokeWidth);
}

DomeFrame faceDomeFrame(const FaceObservation& face, double imgW, double imgH) {
  const NormalizedRect& b = face.boundingBox;
  const double rx = imgW * b.x, ry = imgH * b.y, rw = imgW * b.width, rh = imgH * b.height;
  DomeFrame f;
  // Used unless both eyes have points; the frame then stays upright.
  f.centre = {rx + rw / 2, ry + 0.62 * rh};
  const auto left = regionCGPoints(landmarkRegion(face, &FaceLandmarkRegions::leftEye), b, imgW, imgH);
  const auto right = regionCGPoints(landmarkRegion(face, &FaceLandmarkRegions::rightEye), b, imgW, imgH);
  if (!left.empty() && !right.empty()) {
    const DrawPoint mL = meanOf(left), mR = meanOf(right);
    const DrawPoint d = mR - mL;
    f.centre = 0.5 * (mL + mR);
    const double len = std::hypot(d.x, d.y);
    // Eyes this close give no dependable direction, and the test also prevents division by zero.
    if (len > 1) {
      // Keeps the right vector towards larger x whichever eye comes first: d = (-30, 0) gives (1,
      // 0). The up vector below therefore never points down.
      const double s = d.x >= 0 ? 1.0 : -1.0;
      f.right = (s / len) * d;
    }
  }
  f.up = {-f.right.y, f.right.x};
  return f;
}

void drawFaceDome(GraySurface& ctx, const FaceObservation& face, double imgW, double imgH, double foreheadScale) {
  const NormalizedRect& b = face.boundingBox;
  const double rx = imgW * b.x, ry = imgH * b.y, rw = imgW * b.width, rh = imgH * b.height;
  const std::vector<DrawPoint> contour =
      regionCGPoints(landmarkRegion(face, &FaceLandmarkRegions::faceContour), b, imgW, imgH);
  if (contour.size() < 5) {
    ctx.fillEllipseInRect({rx, ry, rw, rh});
    return;
  }
  const DomeFrame f = faceDomeFrame(face, imgW, imgH);
  // Signed height above the frame's centre, measured along the face's own up vector.
  auto proj = [&](DrawPoint p) { return dot(f.up, p - f.centre); };

  double jawLow = std::numeric_limits<double>::max();
  for (const DrawPoint& p : contour) jawLow = std::min(jawLow, proj(p));

  std::vector<DrawPoint> brows = regionCGPoints(landmarkRegion(face, &FaceLandmarkRegions::leftEyebrow), b, imgW, imgH);
  for (const DrawPoint& p : regionCGPoints(landmarkRegion(face, &FaceLandmarkRegions::rightEyebrow), b, imgW, imgH)) {
    brows.push_back(p);
  }
  double browTop = 0.14 * rh;
  if (!brows.empty()) {
    // lowest() is the most negative double, so brows below the centre still count; min() would be
    // a tiny positive number.
    browTop = std::numeric_limits<double>::lowest();
    for (const DrawPoint& p : brows) browTop = std::max(browTop, proj(p));
  }
  const double span = std::max(browTop - jawLow, 0.45 * rh);
  const DrawPoint A = contour.front(), B = contour.back();
  // A cubic whose two controls are raised by H rises only 0.75 H at its middle, hence the
  // division. With browTop 40, span 100, scale 0.44 and the contour ends at height 10, the target
  // is 84 and H is 74 / 0.75, about 98.7.
  double H = (browTop + foreheadScale * span - proj(0.5 * (A + B))) / 0.75;
  H = std::max(H, 0.14 * rh);
  const double w = std::max(std::hypot(B.x - A.x, B.y - A.y), 0.6 * rw);

  DrawPath path = buildSmoothLandmarkPath(contour, false, 0.12);
  // Runs from the contour's last point back to its first, with both controls pulled inwards by a
  // tenth of the width. This takes B to be the end on the right vector's side.
  path.curveTo(B + H * f.up - 0.1 * w * f.right, A + H * f.up + 0.1 * w * f.right, A);
  path.close();
  ctx.fillPath(path);
}

}  // namespace quorvel::vision
