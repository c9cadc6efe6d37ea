/*
 * Refines one window frame's mask through up to three stages in a fixed order, each taking over
 * the mask the previous one returned. Neighbours contribute their raw planes and never a refined
 * mask, so the result does not depend on which frames were processed before.
 */
#include "roto/buffered_matte.h"

#include <algorithm>
#include <utility>

#include "roto/guided_refine.h"
#include "roto/motion_blur_recovery.h"
#include "roto/temporal_smoothing.h"

namespace quorvel::vision {

std::vector<float> refineBufferedMask(const std::vector<const BufferedMaskPlanes*>& window, size_t current, int width,
                                      int height, const BufferedRefineSettings& settings) {
  const BufferedMaskPlanes& frame = *window[current];
  // Copied, since this frame's raw mask is still read as a neighbour of later frames.
  std::vector<float> m = frame.rawMask;
  if (settings.motionBlurRecover > 0.5f) {
    // At a window end the frame stands in for its missing neighbour: with current 0, prev is
    // window[0].
    const BufferedMaskPlanes& prev = *window[current > 0 ? current - 1 : 0];
    const BufferedMaskPlanes& next = *window[std::min(current + 1, window.size() - 1)];
    MotionNeighbours around{&frame.guideLuma, &prev.guideLuma, &next.guideLuma, &prev.rawMask, &next.rawMask};
    m = recoverMotionBlur(std::move(m), around, width, height, settings.motionBlurRecover);
  }
  if (settings.guidedEdgeRefine) m = guidedRefineMask(std::move(m), frame.guideLuma, width, height);
  if (settings.temporalSmoothing > 0.5f && window.size() >= 2) {
    std::vector<WindowFrameView> views;
    views.reserve(window.size());
    for (const BufferedMaskPlanes* planes : window) {
      // Absent optional bytes are passed as null, not as an empty vector.
      views.push_back({&planes->guideLuma, &planes->rawMask, planes->guideBytes.empty() ? nullptr : &planes->guideBytes,
                       planes->rawBytes.empty() ? nullptr : &planes->rawBytes});
    }
    m = smoothMaskTemporally(std::move(m), views, current, settings.temporalSmoothing);
  }
  return m;
}

}  // namespace quorvel::vision
