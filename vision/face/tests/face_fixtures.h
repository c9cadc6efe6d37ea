// Small hand-made face observations for the geometry tests.
#pragma once

#include <cmath>
#include <vector>

#include "frame/analysis.h"

namespace quorvel::vision::testing {

// A face whose box is (bx, by, bw, bh) normalised; regions are added by the test.
inline FaceObservation faceWithBox(double bx, double by, double bw, double bh) {
  FaceObservation f;
  f.boundingBox = {bx, by, bw, bh};
  f.confidence = 1;
  return f;
}

// A closed ring of n normalised points around (cx, cy) with radii (rx, ry).
inline std::vector<NormalizedPoint> ring(double cx, double cy, double rx, double ry, int n) {
  std::vector<NormalizedPoint> out;
  for (int i = 0; i < n; ++i) {
    double a = 2 * 3.14159265358979323846 * i / n;
    out.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return out;
}

// An upright face in normalised box coordinates (y up): eyes at 0.62 of the box height, a jaw
// from ear to ear through the chin at 0.02, brows at 0.75, nose at 0.4 and lips at 0.22.
inline FaceLandmarkRegions uprightRegions() {
  FaceLandmarkRegions r;
  for (int i = 0; i <= 16; ++i) {
    double a = 3.14159265358979323846 * i / 16;  // from the image-left ear down round the chin
    r.faceContour.push_back({0.5 - 0.48 * std::cos(a), 0.6 - 0.58 * std::sin(a)});
  }
  r.leftEye = ring(0.3, 0.62, 0.08, 0.03, 6);
  r.rightEye = ring(0.7, 0.62, 0.08, 0.03, 6);
  r.leftEyebrow = {{0.15, 0.72}, {0.25, 0.75}, {0.4, 0.73}};
  r.rightEyebrow = {{0.6, 0.73}, {0.75, 0.75}, {0.85, 0.72}};
  r.nose = {{0.42, 0.4}, {0.46, 0.38}, {0.5, 0.37}, {0.54, 0.38}, {0.58, 0.4}};
  r.noseCrest = {{0.5, 0.62}, {0.5, 0.55}, {0.5, 0.48}, {0.5, 0.42}};
  r.outerLips = ring(0.5, 0.22, 0.16, 0.06, 12);
  r.innerLips = ring(0.5, 0.22, 0.11, 0.02, 8);
  return r;
}

}  // namespace quorvel::vision::testing
