// Image operations standing in for the platform's named image filters, on the records of
// image_types.h. All are pure: inputs are never changed, the result is a new image of the input's
// size unless said otherwise. Coordinates are pixels with a top-left origin (x right, y down);
// pixel (x, y) covers [x, x + 1) × [y, y + 1). Drivers that work bottom-left convert with
// flippedRect / flippedVertically.
//
// Planes hold any float values; operations that say "clamped" limit to [0, 1].
// - gaussianBlur(radius): Gaussian of standard deviation `radius` pixels (the platform's blur
//   radius), kernel reaching 3 × radius, edges extended (pixels beyond the border repeat the
//   border), so a constant image stays constant. radius ≤ 0 returns the input. Above 8 pixels it
//   is three box passes of the same variance (an edge's profile within about 1 % of the
//   Gaussian's), so every radius, however large, costs about what a radius of 8 does.
// - morphologyMinimum / morphologyMaximum(radius): each pixel becomes the least / greatest value
//   within distance `radius` (a disc: offsets with dx² + dy² ≤ radius²), edges extended. A radius
//   below 1 leaves the image as it is.
// - colorControls(contrast, saturation): per pixel, saturation first mixes each colour toward the
//   pixel's luma Y (c' = Y + saturation · (c − Y)), then contrast scales around middle grey
//   (c'' = (c' − 0.5) · contrast + 0.5). Not clamped. On a plane only the contrast applies (grey
//   has no saturation).
// - colorClamp(lo, hi): each value limited to [lo, hi].
// - invert: 1 − v on planes, 255 − v on masks, colour channels 255 − c on BGRA (alpha kept).
// - blendWithMask(source, mask): the source over an empty background with the mask as alpha:
//   each channel (B, G, R, A) × m, with m the mask value clamped to [0, 1] (0 outside the mask),
//   rounded half away from zero. The result is premultiplied BGRA.
// - crop(rect): the rect's pixels as a new image of rect size; parts outside the source are zero.
// - scale(width, height): resampled to the new size (area average when shrinking, bilinear when
//   enlarging, bicubic for grey masks so an enlarged mask shows no grid of its cells; edges
//   extended). A size below 1 gives an empty result.
// - warpAffine(transform, width, height): output pixel p takes the source at
//   inverse(transform)(p) with bilinear sampling (pixel centres at +0.5); where that falls
//   outside the source the output is zero (transparent black).
// - render: grey bytes from a plane are clamp(round(v · 255), 0, 255) (half away from zero);
//   planes from bytes are byte × (1 / 255); grey from BGRA is the Rec. 709 luma
//   0.2126 R + 0.7152 G + 0.0722 B of the stored bytes, rounded to a byte; BGRA from grey is
//   B = G = R = the grey byte, A = 255.
#pragma once

#include "frame/affine_transform.h"
#include "frame/image_types.h"

namespace quorvel::vision {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The same area in the other vertical convention of an image `imageHeight` tall.
inline PixelRect flippedRect(const PixelRect& r, int imageHeight) {
  return {r.x, imageHeight - (r.y + r.height), r.width, r.height};
}

FloatPlane gaussianBlur(const FloatPlane& plane, double radius);
GrayMask gaussianBlur(const GrayMask& mask, double radius);

FloatPlane morphologyMinimum(const FloatPlane& plane, double radius);
FloatPlane morphologyMaximum(const FloatPlane& plane, double radius);

FloatPlane colorControls(const FloatPlane& plane, double contrast);
PixelBuffer colorControls(const PixelBuffer& image, double contrast, double saturation);

FloatPlane colorClamp(const FloatPlane& plane, float lo, float hi);

FloatPlane invert(const FloatPlane& plane);
GrayMask invert(const GrayMask& mask);
PixelBuffer invert(const PixelBuffer& image);

PixelBuffer blendWithMask(const PixelBuffer& source, const FloatPlane& mask);
PixelBuffer blendWithMask(const PixelBuffer& source, const GrayMask& mask);

PixelBuffer crop(const PixelBuffer& image, const PixelRect& rect);
FloatPlane crop(const FloatPlane& plane, const PixelRect& rect);

PixelBuffer scale(const PixelBuffer& image, int width, int height);
GrayMask scale(const GrayMask& mask, int width, int height);
FloatPlane scale(const FloatPlane& plane, int width, int height);

PixelBuffer warpAffine(const PixelBuffer& image, const AffineTransform& transform, int width, int height);

GrayMask renderGrayMask(const FloatPlane& plane);
GrayMask renderGrayMask(const PixelBuffer& image);
FloatPlane renderFloatPlane(const GrayMask& mask);
FloatPlane renderFloatPlane(const PixelBuffer& image);  // the luma, as bytes / 255
PixelBuffer renderBgra(const GrayMask& mask);

}  // namespace quorvel::vision
