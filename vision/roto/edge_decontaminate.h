// The alpha frame with edge colours cleaned: every pixel is the source colour premultiplied by
// the matte, and where the matte is semi-transparent (below 0.94) the colour is first pulled
// toward the mean colour of nearby solid foreground, so background colour bleeding into hair and
// edges does not travel with the subject.
//
// The neighbourhood statistics come from a coarse grid of max(width, 128) / 2 × max(height, 128) / 2
// cells, each sampling one pixel and weighting it by smoothstep(0.8, 0.96, matte); the grid is box
// blurred (radius 4 below 960 px wide, width / 240 up to 3360, 14 above), so the cost stays low for
// 4K frames. A cell whose blurred weight is 0.015 or less gives no colour and the pixel keeps its
// own. A matte byte of 0 writes a fully transparent black pixel.
//
// `matte` is the mask rendered to bytes at width × height; `source` and `out` are BGRA frames at
// least width × height. With any size short, nothing is written.
#pragma once

#include "frame/image_types.h"

namespace quorvel::vision {

void renderEdgeDecontaminatedAlpha(const PixelBuffer& source, const GrayMask& matte, PixelBuffer& out, int width,
                                   int height);

// The blur radius of the colour grid for a frame of this width.
int decontaminationGridRadius(int width);

}  // namespace quorvel::vision
