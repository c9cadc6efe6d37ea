// Landmark drawing geometry shared by the face masks and the hair and skin segmentation: a
// landmark region mapped into image space, smooth curves through point lists, one region filled
// and stroked, and the face dome (the jaw contour closed by a curve over the forehead).
//
// Image space: pixels, origin at the bottom-left, y up (the drawing surface's coordinates).
#pragma once

#include <vector>

#include "frame/analysis.h"
#include "frame/drawing.h"

namespace quorvel::vision {

using LandmarkRegion = std::vector<NormalizedPoint>;
using RegionField = LandmarkRegion FaceLandmarkRegions::*;

// The face's region, or an empty list when the face has no landmarks.
const LandmarkRegion& landmarkRegion(const FaceObservation& face, RegionField field);

// (imgW · (box.x + box.width · u), imgH · (box.y + box.height · v)) for each point, in order.
std::vector<DrawPoint> regionCGPoints(const LandmarkRegion& region, const NormalizedRect& faceBox, double imgW,
                                      double imgH);

// Cubic segments through the points, control points Pi + t (Pj − Pprev) and Pj − t (Pnext − Pi);
// closed paths wrap, open ones clamp their ends. One point: empty; two: a line.
DrawPath buildSmoothLandmarkPath(const std::vector<DrawPoint>& points, bool closed, double tension = 0.14);

// Fills the smoothed region when closed, then strokes it (round caps and joins) when the width
// is above 0; fewer than 2 points draw nothing.
void drawLandmarkPolygon(GraySurface& ctx, const LandmarkRegion& region, const NormalizedRect& faceBox, double imgW,
                         double imgH, bool closed = true, double strokeWidth = 0);

// The filled jaw contour closed by a dome whose top sits foreheadScale of the brow-to-jaw span
// above the highest brow point; a face without a usable contour (under 5 points) fills the
// ellipse inscribed in its box.
void drawFaceDome(GraySurface& ctx, const FaceObservation& face, double imgW, double imgH, double foreheadScale = 0.44);

// The face frame the dome is built in, exposed for tests: centre, right and up unit vectors.
struct DomeFrame {
  DrawPoint centre;
  DrawPoint right{1, 0};
  DrawPoint up{0, 1};
};
DomeFrame faceDomeFrame(const FaceObservation& face, double imgW, double imgH);

}  // namespace quorvel::vision
