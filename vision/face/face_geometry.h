// The face-aligned frame of one detected face in the analysis raster (aw × ah pixels, origin
// top-left, y down): the eye midpoint, unit right and up vectors, and where chin, brows, mouth
// and nose lie along the up vector, with floors for faces that lack landmarks.
#pragma once

#include <vector>

#include "frame/analysis.h"

namespace quorvel::vision {

struct Vec2f {
  float x = 0;
  float y = 0;
};

struct RectD {
  double x = 0, y = 0, width = 0, height = 0;
};

struct AnalysisFaceGeom {
  const FaceObservation* obs = nullptr;  // held, not copied
  RectD boxTL;
  float faceW = 0;
  float faceH = 0;
  float faceMinDim = 0;
  Vec2f eyeMid;
  Vec2f rightVec{1, 0};  // left eye towards right eye, x never negative
  Vec2f upVec{0, -1};    // (rightVec.y, −rightVec.x): up the face
  float chinProj = 0;
  float browTopProj = 0;
  float mouthTopProj = 0;
  float noseBottomProj = 0;
  float chinToBrow = 0;
  float browHalfSpan = 0;
  std::vector<Vec2f> contourTL;
  Vec2f faceCenter;

  float projUp(Vec2f p) const { return (p.x - eyeMid.x) * upVec.x + (p.y - eyeMid.y) * upVec.y; }
  float projRight(Vec2f p) const { return (p.x - eyeMid.x) * rightVec.x + (p.y - eyeMid.y) * rightVec.y; }
};

// A region's points in analysis space: (aw · (bx + bw · u), ah · (1 − (by + bh · v))).
std::vector<Vec2f> regionAnalysisPoints(const FaceObservation& obs,
                                        std::vector<NormalizedPoint> FaceLandmarkRegions::*field, int aw, int ah);

AnalysisFaceGeom buildAnalysisFaceGeom(const FaceObservation& obs, int aw, int ah);

}  // namespace quorvel::vision
