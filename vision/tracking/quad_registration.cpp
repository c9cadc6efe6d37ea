/*
 * Turns a registration between two luma pyramids into moved quad corners. Each routine converts
 * its quad into the fixed array the registration takes, runs it, and applies the returned motion
 * to the reference corners, giving up at the first step that yields nothing.
 */
#include "tracking/quad_registration.h"

#include <cmath>

#include "frame/analysis.h"

namespace quorvel::vision {
namespace {

bool finiteQuad(const Quad& q) {
  for (const QuadPoint& p : q) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  return true;
}

std::optional<RegionCorners> regionCornersOf(const Quad& q) {
  // Must precede the copy, whose loop indexes four points without a bounds check.
  if (q.size() != 4) return std::nullopt;
  RegionCorners c;
  for (size_t i = 0; i < 4; ++i) c[i] = {q[i].x, q[i].y};
  return c;
}

}  // namespace

std::optional<Quad> runRegionHomography(const LumaPyramid& refPyr, const Quad& refCorners, const LumaPyramid& currPyr,
                                        const Quad& guess, const RegionRegistrationOptions& options) {
  const std::optional<RegionCorners> from = regionCornersOf(refCorners);
  const std::optional<RegionCorners> to = regionCornersOf(guess);
  if (!from || !to) return std::nullopt;
  AnalysisAnswer<RegionHomography> answer = registerRegionHomography(refPyr, *from, currPyr, *to, options);
  if (!answer) return std::nullopt;
  Quad carried;
  // The homography leads from reference to current, so it is applied to refCorners; guess is only
  // an input to the registration.
  for (const QuadPoint& p : refCorners) carried.push_back(applyHomographyBottomLeft(answer.value->homography, p));
  // Even finite matrix entries can overflow in the mapping, so the mapped corners are tested.
  if (!finiteQuad(carried)) return std::nullopt;
  return carried;
}

std::optional<Quad> runRegionTranslation(const LumaPyramid& refPyr, const Quad& refCorners,
                                         const LumaPyramid& currPyr) {
  const std::optional<RegionCorners> from = regionCornersOf(refCorners);
  if (!from) return std::nullopt;
  AnalysisAnswer<TranslationAlignment> answer = registerRegionTranslation(refPyr, *from, currPyr);
  // The empty answer is tested first, because the later operands read its value.
  if (!answer || !std::isfinite(answer.value->tx) || !std::isfinite(answer.value->ty)) return std::nullopt;
  Quad carried;
  for (const QuadPoint& p : refCorners) carried.push_back({p.x + answer.value->tx, p.y + answer.value->ty});
  return carried;
}

}  // namespace quorvel::vision
