// Recovers matte lost to motion blur: where the picture changes between neighbouring frames, a
// segmentation model tends to thin out a fast-moving limb or hair. Motion energy is the larger
// luminance difference to the previous and the next frame, box blurred (radius 6); where it is
// high, a mid-level mask value is pulled up toward the neighbours' larger mask value, and the mask
// is re-toned so moving edges read more solid. The result is never below the input value (apart
// from values ≤ 0.04, which become 0) and never above 1.
//
// `strength` is the --motion-blur-recover setting, 0…100. Every plane holds width × height values
// in row order (the caller guarantees it); `previous` and `next` may be the current frame itself at
// the ends of the window. The mask is refined in its own storage (move in a mask that is not
// needed afterwards).
#pragma once

#include <vector>

namespace quorvel::vision {

struct MotionNeighbours {
  const std::vector<float>* guide = nullptr;      // luminance of the frame being refined
  const std::vector<float>* prevGuide = nullptr;  // luminance of the frame before it
  const std::vector<float>* nextGuide = nullptr;  // luminance of the frame after it
  const std::vector<float>* prevMask = nullptr;   // raw masks of those two frames
  const std::vector<float>* nextMask = nullptr;
};

std::vector<float> recoverMotionBlur(std::vector<float> mask, const MotionNeighbours& around, int width, int height,
                                     float strength);

}  // namespace quorvel::vision
