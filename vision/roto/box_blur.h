// Mean filter of a float plane over a (2r + 1) × (2r + 1) square, edges replicated.
//
// Separable, with running sums in single precision, so the cost does not depend on the radius.
// The radius is capped at min(width, height) − 1. A radius ≤ 0, a plane one pixel wide or high,
// or a value count other than width × height gives the plane back unchanged.
//
// The plane is taken by value and blurred in its own storage (move a plane in that is not needed
// afterwards): the horizontal sums live in a ring of a few rows that stays in cache, so the pass
// reads and writes the plane once and allocates nothing of its size.
#pragma once

#include <vector>

namespace quorvel::vision {

std::vector<float> boxBlurFloat2D(std::vector<float> plane, int width, int height, int radius);

}  // namespace quorvel::vision
