// The colour-guided filter (guided image filtering with a three-channel guide) and the box
// filter it is built from. Planes are single precision, row-major (index y · w + x); results are
// new planes and inputs are never changed.
//
// boxFilterFloat: mean over the (2r + 1) × (2r + 1) window with edge replication, as two running
// sums, so the cost per pixel does not depend on r. r ≤ 0, w < 2 or h < 2 return the input.
// guidedFilterColor: q = mean(a) · I + mean(b) from the per-window linear model of p on the
// colour guide I, regularised by eps; a window whose covariance cannot be inverted (determinant
// not above 1e-12) falls back to the local mean of p. Output clamped to 0…1; radius < 1 or an
// empty plane returns the input.
#pragma once

#include <vector>

namespace quorvel::vision {

std::vector<float> boxFilterFloat(const std::vector<float>& src, int w, int h, int r);

std::vector<float> guidedFilterColor(const std::vector<float>& guideR, const std::vector<float>& guideG,
                                     const std::vector<float>& guideB, const std::vector<float>& inputP, int w, int h,
                                     int radius, float eps);

}  // namespace quorvel::vision
