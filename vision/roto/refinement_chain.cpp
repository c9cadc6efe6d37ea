/*
 * Runs the enabled mask steps in a fixed order, each on the previous one's result.
 */
#include "roto/refinement_chain.h"

#include <cmath>
#include <utility>

#include "frame/image_ops.h"

namespace quorvel::vision {

bool refinementChainIsIdentity(const RefinementChainSettings& settings) {
  // Negating the tests of applyRefinementChain makes a NaN setting count as off here too; the
  // thresholds must change in both places.
  return !(settings.chokePx < -0.05) && !(settings.chokePx > 0.05) && !(settings.edgeContrast > 0.5) &&
         !(settings.featherPx > 0.05) && !settings.invert;
}

FloatPlane applyRefinementChain(FloatPlane mask, const RefinementChainSettings& settings) {
  if (settings.chokePx < -0.05) {
    mask = morphologyMinimum(mask, std::fabs(settings.chokePx));
  } else if (settings.chokePx > 0.05) {
    mask = morphologyMaximum(mask, settings.chokePx);
  }
  if (settings.edgeContrast > 0.5) {
    mask = colorClamp(colorControls(mask, 1.0 + 3.0 * (settings.edgeContrast / 100.0)), 0.0f, 1.0f);
  }
  if (settings.featherPx > 0.05) mask = gaussianBlur(mask, settings.featherPx);
  // Inverting last lets choke act on the matte before the flip, so a positive choke shrinks the
  // inverted result.
  if (settings.invert) mask = invert(mask);
  return mask;
}

}  // namespace quorvel::vision
