/*
 * Carries the corners of a planar region from a reference frame into the current one, by two
 * routes. The crop route cuts a rectangle out of each frame, registers the two images and works in
 * crop coordinates, so the rectangle origins have to be taken off and put back. The region route
 * hands whole-frame luma pyramids and four corners to the registration, so no offsets arise. Both
 * return nothing rather than a quad when the registration has no answer or its result is not
 * finite.
 */
#include "tracking/cropped_registration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/analysis.h"

namespace quorvel::vision {
namespace {

bool finiteQuad(const Quad& q) {
  for (const QuadPoint& p : q) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  return true;
}

// Keeps the corner order and refuses any count but four, which stops the region routines before a
// registration is requested. Finiteness is not checked here.
std::optional<RegionCorners> regionCornersOf(const Quad& q) {
  if (q.size() != 4) return std::nullopt;
  RegionCorners c;
  for (size_t i = 0; i < 4; ++i) c[i] = {q[i].x, q[i].y};
  return c;
}

}  // namespace

// The result always has the rounded size of the rect, even when only part of it, or none, lies
// over the frame. That keeps crop coordinates independent of how much was cut off at the border.
PixelBuffer makeCroppedCI(const PixelBuffer& pb, const CropRect& rect) {
  const int w = static_cast<int>(std::lround(rect.width));
  const int h = static_cast<int>(std::lround(rect.height));
  PixelBuffer out = PixelBuffer::create(w, h);
  if (out.empty() || pb.empty()) return out;
  // Rows counted from the top: the rect's top edge is pb.height() − (y + h).
  const int left = static_cast<int>(std::lround(rect.x));
  // For a frame 100 rows high, y = 10 and h = 30 give top = 60, so rows 60 to 89 are copied to
  // output rows 0 to 29.
  const int top = pb.height() - (static_cast<int>(std::lround(rect.y)) + h);
  const int x0 = std::max(left, 0);
  const int x1 = std::min(left + w, pb.width());
  // Without this exit a rect wholly left or right of the frame would give a negative width, which
  // turns into a huge byte count once cast to size_t.
  if (x1 <= x0) return out;
  // Copied row by row straight into the result: this runs several times a frame on large crops.
  for (int row = std::max(top, 0); row < std::min(top + h, pb.height()); ++row) {
    // Both offsets start from x0, so a rect hanging over the left edge stays aligned: left = -5
    // and w = 20 copy 15 pixels, starting at output column 5.
    std::memcpy(out.row(row - top) + static_cast<size_t>(x0 - left) * 4, pb.row(row) + static_cast<size_t>(x0) * 4,
                static_cast<size_t>(x1 - x0) * 4);
  }
  return out;
}

std::optional<Quad> runCroppedHomography(const PixelBuffer& refPb, const CropRect& refRect, const Quad& refCorners,
                                         const PixelBuffer& currPb, const CropRect& currRect) {
  AnalysisAnswer<Matrix3f> answer = registerHomography(makeCroppedCI(refPb, refRect), makeCroppedCI(currPb, currRect));
  if (!answer) return std::nullopt;
  for (float v : answer.value->rowMajor) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  Quad carried;
  for (const QuadPoint& p : refCorners) {
    // The matrix relates the two crops, so each corner is first made relative to refRect and the
    // mapped point is then moved out by the origin of currRect.
    QuadPoint q = applyHomographyBottomLeft(*answer.value, {p.x - refRect.x, p.y - refRect.y});
    carried.push_back({q.x + currRect.x, q.y + currRect.y});
  }
  // Checked again after mapping, because a finite matrix can still send a corner to infinity
  // through the perspective division.
  if (!finiteQuad(carried)) return std::nullopt;
  return carried;
}

std::optional<Quad> runCroppedTranslation(const PixelBuffer& refPb, const CropRect& refRect, const Quad& refCorners,
                                          const PixelBuffer& currPb, const CropRect& currRect) {
  AnalysisAnswer<TranslationAlignment> answer =
      registerTranslation(makeCroppedCI(refPb, refRect), makeCroppedCI(currPb, currRect));
  if (!answer || !std::isfinite(answer.value->tx) || !std::isfinite(answer.value->ty)) return std::nullopt;
  // The measured shift holds between crops, so the distance between the crop origins is added.
  // With refRect.x = 100, currRect.x = 120 and tx = 3, a corner moves by 23 in the frame.
  const double dx = answer.value->tx + currRect.x - refRect.x;
  const double dy = answer.value->ty + currRect.y - refRect.y;
  Quad carried;
  for (const QuadPoint& p : refCorners) carried.push_back({p.x + dx, p.y + dy});
  return carried;
}

std::optional<Quad> runRegionHomography(const LumaPyramid& refPyr, const Quad& refCorners, const LumaPyramid& currPyr,
                                        const Quad& guess, const RegionRegistrationOptions& options) {
  const std::optional<RegionCorners> from = regionCornersOf(refCorners);
  const std::optional<RegionCorners> to = regionCornersOf(guess);
  if (!from || !to) return std::nullopt;
  AnalysisAnswer<RegionHomography> answer = registerRegionHomography(refPyr, *from, currPyr, *to, options);
  if (!answer) return std::nullopt;
  Quad carried;
  // The homography is applied to the reference corners, not to the guess, which only goes into the
  // request.
  for (const QuadPoint& p : refCorners) carried.push_back(applyHomographyBottomLeft(answer.value->homography, p));
  if (!finiteQuad(carried)) return std::nullopt;
  return carried;
}

std::optional<Quad> runRegionTranslation(const LumaPyramid& refPyr, const Quad& refCorners,
                                         const LumaPyramid& currPyr) {
  const std::optional<RegionCorners> from = regionCornersOf(refCorners);
  if (!from) return std::nullopt;
  AnalysisAnswer<TranslationAlignment> answer = registerRegionTranslation(refPyr, *from, currPyr);
  if (!answer || !std::isfinite(answer.value->tx) || !std::isfinite(answer.value->ty)) return std::nullopt;
  Quad carried;
  for (const QuadPoint& p : refCorners) carried.push_back({p.x + answer.value->tx, p.y + answer.value->ty});
  return carried;
}

}  // namespace quorvel::vision
