/*
 * Turns a face observation into measurements in analysis-image pixels, along axes that follow the
 * tilt of the eyes. buildAnalysisFaceGeom first sets estimates from the bounding box, then
 * replaces them where landmarks exist, so a face without landmarks still gets a full set. Later
 * values build on earlier ones: the eye line gives the axes, chin and brow give the face height,
 * and that height gives the mouth and nose estimates and the centre.
 */
#include "face/face_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::vision {

namespace {

// Needs at least one point, since an empty list would divide zero by zero.
Vec2f meanOf(const std::vector<Vec2f>& points) {
  float sx = 0, sy = 0;
  for (const Vec2f& p : points) sx += p.x, sy += p.y;
  const float n = static_cast<float>(points.size());
  return {sx / n, sy / n};
}

}  // namespace

// Landmarks are fractions of the box with y upwards, while the result is in pixels with y
// downwards. In a 100 by 200 image, a box at (0.2, 0.5) sized 0.4 by 0.25 puts point (0.5, 0.2) at
// (40, 90). Missing landmarks give an empty list, just as an empty region does.
std::vector<Vec2f> regionAnalysisPoints(const FaceObservation& obs,
                                        std::vector<NormalizedPoint> FaceLandmarkRegions::*field, int aw, int ah) {
  std::vector<Vec2f> out;
  if (!obs.landmarks) return out;
  const NormalizedRect& b = obs.boundingBox;
  const float bx = static_cast<float>(b.x), by = static_cast<float>(b.y);
  const float bw = static_cast<float>(b.width), bh = static_cast<float>(b.height);
  const float fw = static_cast<float>(aw), fh = static_cast<float>(ah);
  for (const NormalizedPoint& p : (*obs.landmarks).*field) {
    out.push_back({fw * (bx + bw * static_cast<float>(p.x)), fh * (1.0f - (by + bh * static_cast<float>(p.y)))});
  }
  return out;
}

AnalysisFaceGeom buildAnalysisFaceGeom(const FaceObservation& obs, int aw, int ah) {
  AnalysisFaceGeom g;
  // Keeps the address of the observation, so obs must outlive the use of this pointer.
  g.obs = &obs;
  const NormalizedRect& b = obs.boundingBox;
  g.boxTL = {aw * b.x, ah * (1 - b.y - b.height), aw * b.width, ah * b.height};
  const float K = static_cast<float>(aw * b.width);
  g.faceH = static_cast<float>(ah * b.height);

  g.eyeMid = {static_cast<float>(g.boxTL.x) + 0.5f * K, static_cast<float>(g.boxTL.y) + 0.38f * g.faceH};
  g.rightVec = {1, 0};
  const auto leftEye = regionAnalysisPoints(obs, &FaceLandmarkRegions::leftEye, aw, ah);
  const auto rightEye = regionAnalysisPoints(obs, &FaceLandmarkRegions::rightEye, aw, ah);
  if (!leftEye.empty() && !rightEye.empty()) {
    const Vec2f mL = meanOf(leftEye), mR = meanOf(rightEye);
    g.eyeMid = {(mL.x + mR.x) / 2, (mL.y + mR.y) / 2};
    const Vec2f d{mR.x - mL.x, mR.y - mL.y};
    const float len = std::hypot(d.x, d.y);
    // Eye centres a pixel or less apart give no dependable direction, so the axis stays
    // horizontal.
    if (len > 1) {
      // The sign makes the axis point towards larger x whichever eye comes first: a difference of
      // (-30, -40) becomes (0.6, 0.8).
      const float s = d.x >= 0 ? 1.0f : -1.0f;
      g.rightVec = {s * d.x / len, s * d.y / len};
    }
  }
  // A quarter turn of the right axis. With y downwards, (1, 0) gives (0, -1), which is up in the
  // image.
  g.upVec = {g.rightVec.y, -g.rightVec.x};

  g.contourTL = regionAnalysisPoints(obs, &FaceLandmarkRegions::faceContour, aw, ah);
  g.chinProj = -0.55f * g.faceH;
  if (!g.contourTL.empty()) {
    // The estimate must be discarded before taking the minimum, or it could win over the real
    // contour points.
    g.chinProj = std::numeric_limits<float>::max();
    for (const Vec2f& p : g.contourTL) g.chinProj = std::min(g.chinProj, g.projUp(p));
  }

  auto brows = regionAnalysisPoints(obs, &FaceLandmarkRegions::leftEyebrow, aw, ah);
  for (const Vec2f& p : regionAnalysisPoints(obs, &FaceLandmarkRegions::rightEyebrow, aw, ah)) brows.push_back(p);
  g.browTopProj = 0.14f * g.faceH;
  if (!brows.empty()) {
    g.browTopProj = std::numeric_limits<float>::lowest();
    for (const Vec2f& p : brows) g.browTopProj = std::max(g.browTopProj, g.projUp(p));
  }

  if (!g.contourTL.empty()) {
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
    for (const Vec2f& p : g.contourTL) {
      lo = std::min(lo, g.projRight(p));
      hi = std::max(hi, g.projRight(p));
    }
    // The lower limit stops a contour covering only part of the face from making it too narrow.
    g.faceW = std::max(hi - lo, 0.65f * K);
  } else {
    g.faceW = K;
  }
  g.faceMinDim = std::min(g.faceW, g.faceH);

  // The lower limit keeps this height usable when chin and brow landmarks lie too close or cross.
  // For a box 200 pixels high without landmarks, the chin is at -110 and the brow at 28, giving
  // 138.
  g.chinToBrow = std::max(g.browTopProj - g.chinProj, 0.45f * g.faceH);
  float browSpan = 0.38f * K;
  if (!brows.empty()) {
    browSpan = 0;
    for (const Vec2f& p : brows) browSpan = std::max(browSpan, std::abs(g.projRight(p)));
  }
  g.browHalfSpan = std::max(browSpan, 0.28f * g.faceW);

  const auto lips = regionAnalysisPoints(obs, &FaceLandmarkRegions::outerLips, aw, ah);
  // Estimated as a share of the way from chin to brow: with the chin at -110 and a height of 138,
  // the mouth top falls near -63 and the nose bottom below near -44.
  g.mouthTopProj = g.chinProj + 0.34f * g.chinToBrow;
  if (!lips.empty()) {
    g.mouthTopProj = std::numeric_limits<float>::lowest();
    for (const Vec2f& p : lips) g.mouthTopProj = std::max(g.mouthTopProj, g.projUp(p));
  }
  const auto nose = regionAnalysisPoints(obs, &FaceLandmarkRegions::nose, aw, ah);
  g.noseBottomProj = g.chinProj + 0.48f * g.chinToBrow;
  if (!nose.empty()) {
    g.noseBottomProj = std::numeric_limits<float>::max();
    for (const Vec2f& p : nose) g.noseBottomProj = std::min(g.noseBottomProj, g.projUp(p));
  }

  // Steps down from the eyes against the up axis, so the centre follows a tilted head; a height of
  // 138 moves it about 30 pixels.
  g.faceCenter = {g.eyeMid.x - 0.22f * g.chinToBrow * g.upVec.x, g.eyeMid.y - 0.22f * g.chinToBrow * g.upVec.y};
  return g;
}

}  // namespace quorvel::vision
