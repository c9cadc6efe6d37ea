// The plain geometry behind planar tracking: homography mapping, quad areas, edges, diagonals,
// interior angles, convexity, centroid, the search crop, and validatePlanarCandidate, the gate
// every proposed quad must pass before it is believed.
//
// Points are pixels with a bottom-left origin (y up). A quad holds four points in the order
// upper-left, upper-right, lower-left, lower-right (p0, p1, p2, p3); its outline runs
// p0 → p1 → p3 → p2. Routines that index a quad throw std::out_of_range when it has fewer than
// four points; validatePlanarCandidate instead answers false.
#pragma once

#include <array>
#include <vector>

#include "frame/analysis.h"

namespace quorvel::vision {

struct QuadPoint {
  double x = 0;
  double y = 0;
};

using Quad = std::vector<QuadPoint>;

// H·(x, y, 1) in single precision, as the registration returns H; a third component of magnitude
// 0.000001 or less leaves X and Y undivided.
QuadPoint applyHomographyBottomLeft(const Matrix3f& h, QuadPoint pt);

double quadCross2D(QuadPoint a, QuadPoint b);

// Sum of the unsigned areas of the triangles on either side of the p0–p3 diagonal; never negative.
double quadSignedArea(const Quad& q);

// [top |p1 − p0|, bottom |p3 − p2|, left |p2 − p0|, right |p3 − p1|].
std::array<double, 4> quadEdgeLengths(const Quad& q);

double quadMaxDiagonal(const Quad& q);

// Every turn of the outline finite, at least 0.001 in magnitude and of one sign (either winding):
// crossed and degenerate quads fail.
bool quadIsStrictlyConvex(const Quad& q);

// Degrees in outline order (upper-left, upper-right, lower-right, lower-left); all zero when any
// corner has a side shorter than 0.000001.
std::array<double, 4> quadInteriorAnglesDeg(const Quad& q);

// The sum of the points times 0.25 (the mean of a quad's corners).
QuadPoint quadCentroid(const std::vector<QuadPoint>& points);

// The reference values of the user's region that a candidate is compared against.
struct PlanarReference {
  double area = 0;             // quadSignedArea of the first quad
  std::vector<double> angles;  // quadInteriorAnglesDeg of the first quad
  std::vector<double> edges;   // quadEdgeLengths of the first quad
};

PlanarReference makePlanarReference(const Quad& initial);

// The nine ordered checks: sizes, corners inside the frame widened by half on every side, strict
// convexity, area change against prev [0.85, 1.18] and against the original [0.35, 2.8], largest
// corner step ≤ maxStepPx, shape-preserving motion, edge ratios against prev [0.88, 1.12] and the
// original [0.55, 1.85], angle change against prev and the original. Limits are inclusive.
bool validatePlanarCandidate(const Quad& cand, const Quad& prev, double origArea, const std::vector<double>& origAngles,
                             const std::vector<double>& origEdges, double wF, double hF, double maxStepPx,
                             double maxFrameAngleJumpDeg = 7, double maxTotalAngleDriftDeg = 22);

// Largest distance between corresponding corners of two quads.
double quadMaxCornerStep(const Quad& a, const Quad& b);

// The tolerance on how far a corner's motion may differ from the common motion of the quad.
double quadShapeTolerance(const Quad& prev);

}  // namespace quorvel::vision
