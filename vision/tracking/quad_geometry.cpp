/*
 * Measures four-corner quads and decides whether a proposed quad is a plausible next position of a
 * tracked plane. Small stateless functions compute area, edges, diagonals, angles and convexity.
 * validatePlanarCandidate runs them on the candidate and the previous quad, then compares the
 * results with each other and with reference values of the kind makePlanarReference takes from the
 * first quad. Nothing is kept between calls, so the caller supplies both the reference values and
 * the previous quad each time.
 */
#include "tracking/quad_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvel::vision {
namespace {

QuadPoint minus(QuadPoint a, QuadPoint b) { return {a.x - b.x, a.y - b.y}; }
double length(QuadPoint v) { return std::hypot(v.x, v.y); }
// False for NaN, since both comparisons fail, so the checks built on it reject undefined values.
bool within(double value, double low, double high) { return value >= low && value <= high; }

// The outline order p0, p1, p3, p2 as indices into the quad.
constexpr std::array<size_t, 4> kOutline = {0, 1, 3, 2};

}  // namespace

QuadPoint applyHomographyBottomLeft(const Matrix3f& h, QuadPoint pt) {
  const float x = static_cast<float>(pt.x);
  const float y = static_cast<float>(pt.y);
  const float X = h.at(0, 0) * x + h.at(0, 1) * y + h.at(0, 2);
  const float Y = h.at(1, 0) * x + h.at(1, 1) * y + h.at(1, 2);
  const float W = h.at(2, 0) * x + h.at(2, 1) * y + h.at(2, 2);
  // The sign of W is kept, so a clearly negative W still divides; only a near-zero one is replaced
  // by 1, which avoids an infinite or huge quotient.
  const double divisor = std::fabs(W) > 0.000001f ? static_cast<double>(W) : 1.0;
  return {static_cast<double>(X) / divisor, static_cast<double>(Y) / divisor};
}

double quadCross2D(QuadPoint a, QuadPoint b) { return a.x * b.y - a.y * b.x; }

double quadSignedArea(const Quad& q) {
  const QuadPoint p0 = q.at(0), p1 = q.at(1), p2 = q.at(2), p3 = q.at(3);
  // Triangles p0-p1-p3 and p0-p3-p2 are each made positive before adding, so the winding does not
  // matter: a 10 × 4 rectangle gives 20 + 20 = 40.
  return 0.5 * std::fabs(quadCross2D(minus(p1, p0), minus(p3, p0))) +
         0.5 * std::fabs(quadCross2D(minus(p3, p0), minus(p2, p0)));
}

std::array<double, 4> quadEdgeLengths(const Quad& q) {
  const QuadPoint p0 = q.at(0), p1 = q.at(1), p2 = q.at(2), p3 = q.at(3);
  return {length(minus(p1, p0)), length(minus(p3, p2)), length(minus(p2, p0)), length(minus(p3, p1))};
}

double quadMaxDiagonal(const Quad& q) {
  return std::max(length(minus(q.at(3), q.at(0))), length(minus(q.at(2), q.at(1))));
}

bool quadIsStrictlyConvex(const Quad& q) {
  const QuadPoint p0 = q.at(0), p1 = q.at(1), p2 = q.at(2), p3 = q.at(3);
  const double turns[4] = {quadCross2D(minus(p1, p0), minus(p3, p1)), quadCross2D(minus(p3, p1), minus(p2, p3)),
                           quadCross2D(minus(p2, p3), minus(p0, p2)), quadCross2D(minus(p0, p2), minus(p1, p0))};
  int positive = 0;
  int negative = 0;
  for (double c : turns) {
    // Non-finite turns must leave here, because NaN > 0 is false and would be counted as negative
    // below.
    if (!std::isfinite(c) || std::fabs(c) < 0.001) return false;
    (c > 0 ? positive : negative) += 1;
  }
  // A crossed outline turns both ways, so neither count reaches four.
  return positive == 4 || negative == 4;
}

std::array<double, 4> quadInteriorAnglesDeg(const Quad& q) {
  std::array<double, 4> angles{};
  for (size_t k = 0; k < 4; ++k) {
    const QuadPoint here = q.at(kOutline[k]);
    // Neighbours are taken along the outline: at k = 0 they are p2 and p1, so the angle lies
    // between the left and top edges.
    const QuadPoint u = minus(q.at(kOutline[(k + 3) % 4]), here);
    const QuadPoint v = minus(q.at(kOutline[(k + 1) % 4]), here);
    const double lu = length(u);
    const double lv = length(v);
    if (lu < 0.000001 || lv < 0.000001) return {0, 0, 0, 0};
    // Rounding can push the quotient just past ±1, where acos returns NaN.
    const double cosine = std::clamp((u.x * v.x + u.y * v.y) / (lu * lv), -1.0, 1.0);
    angles[k] = std::acos(cosine) * 180.0 / M_PI;
  }
  return angles;
}

QuadPoint quadCentroid(const std::vector<QuadPoint>& points) {
  QuadPoint sum;
  for (const QuadPoint& p : points) {
    sum.x += p.x;
    sum.y += p.y;
  }
  return {sum.x * 0.25, sum.y * 0.25};
}

PlanarReference makePlanarReference(const Quad& initial) {
  const auto angles = quadInteriorAnglesDeg(initial);
  const auto edges = quadEdgeLengths(initial);
  return {quadSignedArea(initial), std::vector<double>(angles.begin(), angles.end()),
          std::vector<double>(edges.begin(), edges.end())};
}

double quadMaxCornerStep(const Quad& a, const Quad& b) {
  double step = 0;
  for (size_t i = 0; i < 4; ++i) step = std::max(step, length(minus(a.at(i), b.at(i))));
  return step;
}

// The 16 px floor governs diagonals below 200; a 200 × 200 square, diagonal 283, gets 22.6.
double quadShapeTolerance(const Quad& prev) { return std::max(0.08 * quadMaxDiagonal(prev), 16.0); }

bool validatePlanarCandidate(const Quad& cand, const Quad& prev, double origArea, const std::vector<double>& origAngles,
                             const std::vector<double>& origEdges, double wF, double hF, double maxStepPx,
                             double maxFrameAngleJumpDeg, double maxTotalAngleDriftDeg) {
  if (cand.size() != 4 || prev.size() != 4 || origEdges.size() != 4) return false;

  for (const QuadPoint& p : cand) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    // A 1920-wide frame admits x from −960 to 2880, so the plane may partly leave the picture.
    if (!within(p.x, -0.5 * wF, 1.5 * wF) || !within(p.y, -0.5 * hF, 1.5 * hF)) return false;
  }

  if (!quadIsStrictlyConvex(cand)) return false;

  const double area = quadSignedArea(cand);
  // The divisor is at least 1, which rules out division by zero. With a previous area of 10000,
  // 11000 passes at 1.1 and 12000 fails at 1.2.
  if (!within(area / std::max(quadSignedArea(prev), 1.0), 0.85, 1.18)) return false;
  if (!within(area / std::max(origArea, 1.0), 0.35, 2.8)) return false;

  if (!(quadMaxCornerStep(cand, prev) <= maxStepPx)) return false;

  const QuadPoint cc = quadCentroid(cand);
  const QuadPoint pc = quadCentroid(prev);
  const QuadPoint shift = minus(cc, pc);
  const double tolerance = quadShapeTolerance(prev);
  for (size_t i = 0; i < 4; ++i) {
    // Removing the mean motion leaves only distortion: one corner moved by 20 px shifts the
    // centroid by 5 and keeps a deviation of 15, while a shift of the whole quad leaves 0.
    if (!(length(minus(minus(cand[i], prev[i]), shift)) <= tolerance)) return false;
  }

  const auto e = quadEdgeLengths(cand);
  const auto f = quadEdgeLengths(prev);
  for (size_t i = 0; i < 4; ++i) {
    if (!within(e[i] / std::max(f[i], 1.0), 0.88, 1.12)) return false;
    if (!within(e[i] / std::max(origEdges[i], 1.0), 0.55, 1.85)) return false;
  }

  const auto a = quadInteriorAnglesDeg(cand);
  const auto b = quadInteriorAnglesDeg(prev);
  for (size_t i = 0; i < 4; ++i) {
    if (!(std::fabs(a[i] - b[i]) <= maxFrameAngleJumpDeg)) return false;
    // origAngles must hold four entries in outline order, as at() throws on a shorter vector.
    if (!(std::fabs(a[i] - origAngles.at(i)) <= maxTotalAngleDriftDeg)) return false;
  }
  return true;
}

}  // namespace quorvel::vision
