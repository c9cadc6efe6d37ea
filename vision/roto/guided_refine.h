// Edge-aware refinement of a soft mask, guided by the frame's luminance.
//
// A guided filter (He, Sun and Tang) with box radius 4 and regularisation 0.0025 fits the mask
// locally as a · guide + b, so mask edges snap to edges of the picture; the fit q is then blended
// back: a mask value ≤ 0.015 becomes 0, a value ≥ 0.975 is kept, anything between becomes
// 0.35 · m + 0.65 · clamp(q, 0, 1). Certain background and certain foreground are therefore left
// alone and only the uncertain band moves. Planes hold width × height values in row order; if
// either does not, the mask comes back unchanged. The mask is refined in its own storage (move
// in a mask that is not needed afterwards).
#pragma once

#include <vector>

namespace quorvel::vision {

std::vector<float> guidedRefineMask(std::vector<float> mask, const std::vector<float>& guide, int width, int height);

}  // namespace quorvel::vision
