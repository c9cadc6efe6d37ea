#include "tracking/cropped_registration.h"

#include <cmath>

#include "frame/analysis.h"
#include "frame/image_ops.h"

namespace quorvel::vision {
namespace {

bool finiteQuad(const Quad& q) {
  for (const QuadPoint& p : q) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  return true;
}

}  // namespace

PixelBuffer makeCroppedCI(const PixelBuffer& pb, const CropRect& rect) {
  const PixelRect bottomLeft{static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
                             static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height))};
  return crop(pb, flippedRect(bottomLeft, pb.height()));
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
    QuadPoint q = applyHomographyBottomLeft(*answer.value, {p.x - refRect.x, p.y - refRect.y});
    carried.push_back({q.x + currRect.x, q.y + currRect.y});
  }
  if (!finiteQuad(carried)) return std::nullopt;
  return carried;
}

std::optional<Quad> runCroppedTranslation(const PixelBuffer& refPb, const CropRect& refRect, const Quad& refCorners,
                                          const PixelBuffer& currPb, const CropRect& currRect) {
  AnalysisAnswer<TranslationAlignment> answer =
      registerTranslation(makeCroppedCI(refPb, refRect), makeCroppedCI(currPb, currRect));
  if (!answer || !std::isfinite(answer.value->tx) || !std::isfinite(answer.value->ty)) return std::nullopt;
  const double dx = answer.value->tx + currRect.x - refRect.x;
  const double dy = answer.value->ty + currRect.y - refRect.y;
  Quad carried;
  for (const QuadPoint& p : refCorners) carried.push_back({p.x + dx, p.y + dy});
  return carried;
}

}  // namespace quorvel::vision
