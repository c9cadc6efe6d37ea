// Reading a registration homography as a local camera motion: where it carries one point and how
// much it turns the picture there, accepted only when the map near that point looks like a
// camera that shifted and rolled a little (no mirror, scale within 8 %, nearly the same scale on
// both axes). Shared by the per-frame estimation and the residual measurement.
#pragma once

#include <optional>

#include "frame/analysis.h"

namespace quorvel::vision {

struct HomographyPointMotion {
  double u = 0;  // the image of the point, in the current crop's pixels (y up)
  double v = 0;
  double rollDeg = 0;  // −atan2(dv/dx − du/dy, du/dx + dv/dy) in degrees: positive clockwise on screen
};

// H maps (x, y, 1) of the reference crop to the current crop. The point's image is formed in
// single precision like the matrix; the divisions and derivatives in double. Nothing when
// |Wt| ≤ 1e-5, a value is not finite, the orientation flips, or |sx − 1| > 0.08, |sy − 1| > 0.08
// or |sx − sy| > 0.06 (sx, sy: the lengths of the Jacobian's columns).
std::optional<HomographyPointMotion> evaluateHomographyAt(const Matrix3f& h, double px, double py);

}  // namespace quorvel::vision
