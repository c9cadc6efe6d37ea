// A 2-D affine transform with the six numbers a, b, c, d, tx, ty of Core Graphics:
//   x' = a·x + c·y + tx,   y' = b·x + d·y + ty.
// A movie's orientation (VideoInfo::preferredTransform) is one of these in the track's pixel
// coordinates (x right, y down): a phone clip shown turned a quarter clockwise carries
// (0, 1, −1, 0, natural height, 0). Image warps (image_ops.h) take one in top-left pixel
// coordinates; flippedVertically converts a transform written for y-up coordinates.
#pragma once

#include <cmath>

namespace quorvel::vision {

struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static AffineTransform scaling(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  // Turns by `radians` from the x axis toward the y axis (counter-clockwise when y points up,
  // clockwise on screen when y points down).
  static AffineTransform rotation(double radians) {
    double cs = std::cos(radians), sn = std::sin(radians);
    return {cs, sn, -sn, cs, 0, 0};
  }
};

struct Point2 {
  double x = 0;
  double y = 0;
};

inline Point2 applyTransform(const AffineTransform& t, Point2 p) {
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

// First `first`, then `then` (Core Graphics' concat(first, then)).
inline AffineTransform concatTransforms(const AffineTransform& first, const AffineTransform& then) {
  return {first.a * then.a + first.b * then.c,
          first.a * then.b + first.b * then.d,
          first.c * then.a + first.d * then.c,
          first.c * then.b + first.d * then.d,
          first.tx * then.a + first.ty * then.c + then.tx,
          first.tx * then.b + first.ty * then.d + then.ty};
}

// The inverse; nothing useful (identity) when the transform is singular.
inline AffineTransform invertTransform(const AffineTransform& t) {
  double det = t.a * t.d - t.b * t.c;
  if (det == 0 || !std::isfinite(det)) return AffineTransform::identity();
  AffineTransform inv{t.d / det, -t.b / det, -t.c / det, t.a / det, 0, 0};
  inv.tx = -(inv.a * t.tx + inv.c * t.ty);
  inv.ty = -(inv.b * t.tx + inv.d * t.ty);
  return inv;
}

// The same motion written for the other vertical convention in an image `height` tall
// (y ↦ height − y on both sides); converting twice gives the original.
inline AffineTransform flippedVertically(const AffineTransform& t, double height) {
  AffineTransform flip{1, 0, 0, -1, 0, height};
  return concatTransforms(concatTransforms(flip, t), flip);
}

}  // namespace quorvel::vision
