// Mean filter of a float plane over a (2r + 1) × (2r + 1) square, edges replicated.
//
// Separable, with running sums in single precision, so the cost does not depend on the radius.
// The radius is capped at min(width, height) − 1. A radius ≤ 0, a plane one pixel wide or high,
// or a value count other than width × height gives the plane back unchanged.
#pragma once

#include <vector>

namespace quorvel::vision {

std::vector<float> boxBlurFloat2D(const std::vector<float>& plane, int width, int height, int radius);

}  // namespace quorvel::vision
