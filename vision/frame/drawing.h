// Drawing surface for grey masks: paths of lines and cubic curves filled with the non-zero
// winding rule or stroked with round caps and joins, ellipses, and grey images drawn scaled.
//
//   auto surface = GraySurface::create(w, h);     // zero-filled, antialiased
//   DrawPath path;
//   path.moveTo({10, 10}); path.lineTo({90, 10}); path.lineTo({50, 80}); path.close();
//   surface->fillPath(path);                      // white unless setFillGray said otherwise
//   GrayMask mask = surface->bytes();
//
// Coordinates are image space: origin at the bottom-left corner, x to the right, y upward. The
// bytes come out with row 0 at the top of the image, so a point (x, y) lands in byte row
// h − 1 − floor(y). A colour is a grey level 0 (black) … 1 (white); painting replaces what lies
// under the shape in proportion to the shape's coverage of each pixel, so black paints black.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "frame/image_types.h"

namespace quorvel::vision {

struct DrawPoint {
  double x = 0;
  double y = 0;
};

struct DrawRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PathElement {
  enum class Kind { moveTo, lineTo, curveTo, close };
  Kind kind = Kind::moveTo;
  DrawPoint point;     // end point (moveTo, lineTo, curveTo)
  DrawPoint control1;  // curveTo only
  DrawPoint control2;  // curveTo only
};

// A path built element by element; it is drawn exactly as built (identity transform).
class DrawPath {
 public:
  void moveTo(DrawPoint p) { elements_.push_back({PathElement::Kind::moveTo, p, {}, {}}); }
  void lineTo(DrawPoint p) { elements_.push_back({PathElement::Kind::lineTo, p, {}, {}}); }
  void curveTo(DrawPoint control1, DrawPoint control2, DrawPoint end) {
    elements_.push_back({PathElement::Kind::curveTo, end, control1, control2});
  }
  void close() { elements_.push_back({PathElement::Kind::close, {}, {}, {}}); }

  bool empty() const { return elements_.empty(); }
  const std::vector<PathElement>& elements() const { return elements_; }

 private:
  std::vector<PathElement> elements_;
};

// An 8-bit grey bitmap with antialiasing on. Move-only; the bitmap is released with it.
class GraySurface {
 public:
  // Nothing when the bitmap cannot be made (a size that is not positive or too large).
  static std::optional<GraySurface> create(int width, int height);

  GraySurface(GraySurface&&) noexcept;
  GraySurface& operator=(GraySurface&&) noexcept;
  ~GraySurface();

  int width() const;
  int height() const;

  void setFillGray(double level);    // default 1 (white)
  void setStrokeGray(double level);  // default 1 (white)

  void fillPath(const DrawPath& path);                      // non-zero winding
  void strokePath(const DrawPath& path, double lineWidth);  // round caps and round joins
  void fillEllipseInRect(DrawRect rect);                    // with the fill colour
  // Draws a grey image stretched over `rect` with high-quality interpolation (edge pixels
  // extended, so the rectangle is covered fully), replacing what lies beneath.
  void drawImage(const GrayMask& image, DrawRect rect);

  GrayMask bytes() const;

 private:
  struct Impl;
  explicit GraySurface(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::vision
