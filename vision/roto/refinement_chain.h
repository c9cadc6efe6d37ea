// The user's refinement of a mask image, after the raw mask is made and refined:
//   choke: below −0.05 a morphological minimum of radius |choke| (shrinks the matte), above
//          0.05 a maximum of radius choke (grows it);
//   edge contrast above 0.5: contrast 1 + 3 · (edge contrast / 100) around middle grey, then
//          clamped to [0, 1] (harder edges);
//   feather above 0.05: a Gaussian blur of that radius;
//   invert: 1 − value.
// Steps that are off leave the image as it is; the result keeps the input's size.
#pragma once

#include "frame/image_types.h"

namespace quorvel::vision {

struct RefinementChainSettings {
  double chokePx = 0;       // −20…20
  double edgeContrast = 0;  // 0…100
  double featherPx = 0;     // 0…50
  bool invert = false;
};

FloatPlane applyRefinementChain(FloatPlane mask, const RefinementChainSettings& settings);

// True when applyRefinementChain would hand the mask back unchanged.
bool refinementChainIsIdentity(const RefinementChainSettings& settings);

}  // namespace quorvel::vision
