/*
 * Reads a homography at one point as a position and a local roll, using the map's Jacobian there;
 * a failed check yields no motion at all.
 */
#include "stabilize/homography_motion.h"

#include <cmath>
#include <numbers>

namespace quorvel::vision {

std::optional<HomographyPointMotion> evaluateHomographyAt(const Matrix3f& h, double px, double py) {
  float fx = static_cast<float>(px);
  float fy = static_cast<float>(py);
  float X = h.at(0, 0) * fx + h.at(0, 1) * fy + h.at(0, 2);
  float Y = h.at(1, 0) * fx + h.at(1, 1) * fy + h.at(1, 2);
  float Wt = h.at(2, 0) * fx + h.at(2, 1) * fy + h.at(2, 2);
  // The negated comparison also rejects NaN; infinity passes it and needs the second test.
  if (!(std::abs(Wt) > 0.00001f) || !std::isfinite(Wt)) return std::nullopt;
  double w = Wt;
  double u = X / w;
  double v = Y / w;
  double dudx = (h.at(0, 0) - h.at(2, 0) * u) / w;
  double dudy = (h.at(0, 1) - h.at(2, 1) * u) / w;
  double dvdx = (h.at(1, 0) - h.at(2, 0) * v) / w;
  double dvdy = (h.at(1, 1) - h.at(2, 1) * v) / w;
  for (double value : {u, v, dudx, dudy, dvdx, dvdy}) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  if (!(dudx * dvdy > dudy * dvdx)) return std::nullopt;
  double sx = std::hypot(dudx, dvdx);
  double sy = std::hypot(dudy, dvdy);
  if (!std::isfinite(sx) || !std::isfinite(sy)) return std::nullopt;
  // With sx = 1.05 and sy = 0.98 both pass the 0.08 limit, but their gap of 0.07 is rejected.
  if (std::abs(sx - 1) > 0.08 || std::abs(sy - 1) > 0.08 || std::abs(sx - sy) > 0.06) return std::nullopt;
  // For a pure turn by a, the arguments' magnitudes are 2 sin a and 2 cos a, so a common scale
  // cancels.
  double roll = -std::atan2(dvdx - dudy, dudx + dvdy) * 180.0 / std::numbers::pi;
  if (!std::isfinite(roll)) return std::nullopt;
  return HomographyPointMotion{u, v, roll};
}

}  // namespace quorvel::vision
