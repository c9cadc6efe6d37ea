// The grey drawing surface over a Cairo A8 image surface. A8 keeps only coverage, so a grey level
// is painted as that alpha with the SOURCE operator, which Cairo bounds by the shape: each pixel
// becomes coverage · level + (1 − coverage) · previous, the way a grey bitmap context paints.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "frame/drawing.h"

namespace quorvel::vision {

namespace {

// Lets unique_ptr release Cairo's objects, so the early returns in create and drawImage leak
// nothing.
struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, CairoContextDeleter>;

// Cairo's image surfaces take at most 32767 pixels a side.
constexpr int kMaxSide = 32767;

// Replaces the context's current path with this one. Points pass through the matrix in force at
// the time of the call, so the flip set in create applies to them.
void appendPath(cairo_t* cr, const DrawPath& path) {
  cairo_new_path(cr);
  for (const PathElement& e : path.elements()) {
    switch (e.kind) {
      case PathElement::Kind::moveTo: cairo_move_to(cr, e.point.x, e.point.y); break;
      case PathElement::Kind::lineTo: cairo_line_to(cr, e.point.x, e.point.y); break;
      case PathElement::Kind::curveTo:
        cairo_curve_to(cr, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.point.x, e.point.y);
        break;
      case PathElement::Kind::close: cairo_close_path(cr); break;
    }
  }
}

// Keeps NaN and infinity out of Cairo's matrix: an invalid matrix puts the context into an error
// state that lasts, and later drawing would do nothing.
bool finiteRect(const DrawRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

}  // namespace

// Members are destroyed in reverse order, so the context goes before the surface it draws on.
struct GraySurface::Impl {
  SurfacePtr surface;
  ContextPtr context;
  int width = 0;
  int height = 0;
  double fillGray = 1.0;
  double strokeGray = 1.0;

  // Has to run before each fill or stroke, as both share one source. Only alpha matters on an A8
  // target. With SOURCE, level 0 writes 0 over white, where Cairo's default OVER would leave the
  // white standing.
  void paintWith(double level) {
    cairo_set_operator(context.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(context.get(), 0, 0, 0, std::clamp(level, 0.0, 1.0));
  }
};

GraySurface::GraySurface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraySurface::GraySurface(GraySurface&&) noexcept = default;
GraySurface& GraySurface::operator=(GraySurface&&) noexcept = default;
// Defaulted here, where Impl is complete, because deleting it needs the full type.
GraySurface::~GraySurface() = default;

std::optional<GraySurface> GraySurface::create(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->surface.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  // Cairo reports failure through an object in an error state, not a null pointer, so the status
  // is what has to be checked.
  if (cairo_surface_status(impl->surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  impl->context.reset(cairo_create(impl->surface.get()));
  if (cairo_status(impl->context.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  impl->width = width;
  impl->height = height;
  cairo_t* cr = impl->context.get();
  // Flip to image space: y up from the bottom edge.
  cairo_matrix_t flip;
  // Maps y to height − y. On a surface 10 high, the square from y = 1 to y = 2 covers byte row 8.
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height);
  cairo_set_matrix(cr, &flip);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  return GraySurface(std::move(impl));
}

int GraySurface::width() const { return impl_->width; }
int GraySurface::height() const { return impl_->height; }
void GraySurface::setFillGray(double level) { impl_->fillGray = level; }
void GraySurface::setStrokeGray(double level) { impl_->strokeGray = level; }

void GraySurface::fillPath(const DrawPath& path) {
  if (path.empty()) return;
  cairo_t* cr = impl_->context.get();
  appendPath(cr, path);
  impl_->paintWith(impl_->fillGray);
  // Filling closes open subpaths by itself and clears the path afterwards.
  cairo_fill(cr);
}

void GraySurface::strokePath(const DrawPath& path, double lineWidth) {
  // The negated comparison also turns away a NaN width.
  if (path.empty() || !(lineWidth > 0) || !std::isfinite(lineWidth)) return;
  cairo_t* cr = impl_->context.get();
  appendPath(cr, path);
  impl_->paintWith(impl_->strokeGray);
  cairo_set_line_width(cr, lineWidth);
  cairo_stroke(cr);
}

void GraySurface::fillEllipseInRect(DrawRect rect) {
  // Negative sizes are accepted: x = 10 with width −4 gives centre 8 and radius 2.
  if (!finiteRect(rect) || rect.width == 0 || rect.height == 0) return;
  cairo_t* cr = impl_->context.get();
  cairo_new_path(cr);
  // The path is not part of the saved state. The unit circle's points are transformed as they are
  // added, so the restore brings back the matrix but keeps the ellipse.
  cairo_save(cr);
  cairo_translate(cr, rect.x + rect.width / 2, rect.y + rect.height / 2);
  cairo_scale(cr, std::abs(rect.width) / 2, std::abs(rect.height) / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(cr);
  impl_->paintWith(impl_->fillGray);
  cairo_fill(cr);
}

void GraySurface::drawImage(const GrayMask& image, DrawRect rect) {
  if (image.width <= 0 || image.height <= 0 || !finiteRect(rect) || rect.width <= 0 || rect.height <= 0) return;
  // The row copies below trust the declared size, so a pixel count that disagrees would read out
  // of bounds.
  if (image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) return;
  SurfacePtr source(cairo_image_surface_create(CAIRO_FORMAT_A8, image.width, image.height));
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_surface_flush(source.get());
  unsigned char* dst = cairo_image_surface_get_data(source.get());
  int stride = cairo_image_surface_get_stride(source.get());
  for (int y = 0; y < image.height; ++y) {
    // Copied row by row because Cairo may pad its rows, while the mask's rows are packed.
    std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(stride),
                image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width),
                static_cast<size_t>(image.width));
  }
  // Tells Cairo that the pixels were changed behind its back; the flush above is the other half of
  // that pair.
  cairo_surface_mark_dirty(source.get());

  cairo_t* cr = impl_->context.get();
  cairo_save(cr);
  cairo_new_path(cr);
  // The image's top row goes to the rectangle's top edge: undo the flip inside the rectangle.
  cairo_translate(cr, rect.x, rect.y + rect.height);
  // A 4 × 2 image in a 40 × 20 rectangle gets factors 10 and −10, so image row 0 starts at the top
  // edge and later rows go down.
  cairo_scale(cr, rect.width / image.width, -rect.height / image.height);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, source.get(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  // Without padding, samples at the border would blend with transparent pixels outside the image
  // and fade the edge.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, image.width, image.height);
  cairo_fill(cr);
  // Also drops the image as source and the operator, so neither carries over into later drawing.
  cairo_restore(cr);
}

GrayMask GraySurface::bytes() const {
  cairo_surface_t* s = impl_->surface.get();
  // Finishes pending drawing before the memory is read directly.
  cairo_surface_flush(s);
  const unsigned char* src = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  GrayMask out = GrayMask::create(impl_->width, impl_->height);
  for (int y = 0; y < impl_->height; ++y) {
    std::memcpy(out.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(impl_->width),
                src + static_cast<size_t>(y) * static_cast<size_t>(stride), static_cast<size_t>(impl_->width));
  }
  return out;
}

}  // namespace quorvel::vision
