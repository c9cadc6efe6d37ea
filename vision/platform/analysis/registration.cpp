// The registration requests on prepared frames (frame/analysis.h): the translation of whole
// frames and of crops, and the homography of crops, level by level down the pyramid, with the
// scene's vote between frames taken as they are.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "analysis/analysis_support.h"
#include "analysis/frame_alignment.h"
#include "analysis/registration_frame.h"
#include "analysis/scene_vote.h"

namespace quorvel::vision {

using namespace analysis_detail;
using namespace registration_detail;

namespace {

// The correlation floor a homography must reach unless the caller asks for another.
constexpr double kMinCorrelation = 0.5;
// Levels on which the template is under this side are skipped (the finest too: then there is no
// answer).
constexpr int kMinTemplateSide = 16;
// How far below the floor a coarse level may correlate and still go on to the finer ones, for the
// default floor; a stricter floor gets less.
constexpr double kCoarseCorrelationSlack = 0.05;
// The finest level of a match that correlates below this is aligned again on every pixel.
constexpr double kStrongPixelsMinCorrelation = 0.98;

// A homography scaled to h(2, 2) = 1 as the answer, or nonFinite when it cannot be.
AnalysisAnswer<Matrix3f> answeredHomography(cv::Matx33d h) {
  if (!std::isfinite(h(2, 2)) || std::abs(h(2, 2)) < 1e-12) return unanswered<Matrix3f>(AnalysisOutcome::nonFinite);
  h *= 1.0 / h(2, 2);
  Matrix3f out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      out.at(r, c) = static_cast<float>(h(r, c));
      if (!std::isfinite(out.at(r, c))) return unanswered<Matrix3f>(AnalysisOutcome::nonFinite);
    }
  }
  return answered(out);
}

}  // namespace

AnalysisAnswer<TranslationAlignment> registerTranslation(const RegistrationFrame& reference,
                                                         const RegistrationFrame& current) {
  const RegistrationFrame::Impl* a = reference.impl();
  const RegistrationFrame::Impl* b = current.impl();
  if (a == nullptr || b == nullptr) return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  if (a->width != b->width || a->height != b->height) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, "frames of different sizes");
  }
  if (a->flat || b->flat) return unanswered<TranslationAlignment>(AnalysisOutcome::nothingFound);
  try {
    const cv::Point2d level = sceneShift(*a, *b, levelShift(a->levels[0], b->levels[0], a->gradX[0], a->gradY[0]));
    const cv::Point2d shift = level * static_cast<double>(a->factor);
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) {
      return unanswered<TranslationAlignment>(AnalysisOutcome::nonFinite);
    }
    return answered(TranslationAlignment{shift.x, -shift.y});
  } catch (const cv::Exception& e) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, e.err);
  }
}

AnalysisAnswer<TranslationAlignment> registerTranslation(const RegistrationFrame& reference,
                                                         const PixelRect& referenceRect,
                                                         const RegistrationFrame& current,
                                                         const PixelRect& currentRect) {
  const RegistrationFrame::Impl* a = reference.impl();
  const RegistrationFrame::Impl* b = current.impl();
  if (a == nullptr || b == nullptr) return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  if (a->factor != b->factor)
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, "frames of different scales");
  const cv::Rect ra = levelRect(*a, 0, referenceRect);
  cv::Rect rb = levelRect(*b, 0, currentRect);
  const int w = std::min(ra.width, rb.width), h = std::min(ra.height, rb.height);
  if (w < 8 || h < 8) return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  // Both views keep one size; each starts where its rectangle does, so the whole-pixel offset of
  // one rectangle's corner in the level grid is carried into the answer.
  const cv::Rect inA(ra.x, ra.y, w, h);
  const cv::Mat va = a->levels[0](inA);
  const cv::Mat vb = b->levels[0](cv::Rect(rb.x, rb.y, w, h));
  if (isFlat(va) || isFlat(vb)) return unanswered<TranslationAlignment>(AnalysisOutcome::nothingFound);
  try {
    const cv::Point2d level = levelShift(va, vb, a->gradX[0](inA), a->gradY[0](inA));
    // Level pixel (i, j) of a view is the frame point whose level coordinates are (x + i, y + j).
    const cv::Matx33d fromA = frameToLevel(*a, 0).inv(), fromB = frameToLevel(*b, 0).inv();
    const cv::Vec3d pa = fromA * cv::Vec3d(ra.x, ra.y, 1);
    const cv::Vec3d pb = fromB * cv::Vec3d(rb.x + level.x, rb.y + level.y, 1);
    const double tx = (pb[0] - currentRect.x) - (pa[0] - referenceRect.x);
    const double ty = (pb[1] - currentRect.y) - (pa[1] - referenceRect.y);
    if (!std::isfinite(tx) || !std::isfinite(ty)) return unanswered<TranslationAlignment>(AnalysisOutcome::nonFinite);
    return answered(TranslationAlignment{tx, ty});
  } catch (const cv::Exception& e) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, e.err);
  }
}

AnalysisAnswer<Matrix3f> registerHomography(const RegistrationFrame& reference, const PixelRect& referenceRect,
                                            const RegistrationFrame& current, const PixelRect& currentRect,
                                            const AffineTransform& currentWarp, double minCorrelation) {
  const RegistrationFrame::Impl* ref = reference.impl();
  const RegistrationFrame::Impl* cur = current.impl();
  if (ref == nullptr || cur == nullptr || referenceRect.width < 16 || referenceRect.height < 16) {
    return unanswered<Matrix3f>(AnalysisOutcome::emptyImage);
  }
  if (ref->factor != cur->factor) return unanswered<Matrix3f>(AnalysisOutcome::failed, "frames of different scales");
  if (ref->flat || cur->flat) return unanswered<Matrix3f>(AnalysisOutcome::nothingFound);
  try {
    // The answer H maps reference-region coordinates to current-region ones; at each level the
    // alignment's warp is (current level ← current region) · H · (reference region ← template).
    const cv::Matx33d unwarp = matxOf(invertTransform(currentWarp));
    cv::Matx33d h = cv::Matx33d::eye();
    const int levels = static_cast<int>(std::min(ref->levels.size(), cur->levels.size()));
    std::optional<double> correlation;
    bool alignedFinest = false;
    bool alignedAny = false;
    for (int level = levels - 1; level >= 0; --level) {
      const cv::Rect rect = levelRect(*ref, level, referenceRect);
      if (rect.width < kMinTemplateSide || rect.height < kMinTemplateSide) continue;
      const cv::Matx33d toRegion = translationMatx(-referenceRect.x, -referenceRect.y) *
                                   frameToLevel(*ref, level).inv() * translationMatx(rect.x, rect.y);
      const cv::Matx33d fromRegion = frameToLevel(*cur, level) * unwarp * translationMatx(currentRect.x, currentRect.y);
      cv::Matx33d warp = fromRegion * h * toRegion;
      const bool finest = level == 0;
      const cv::Mat& input = cur->levels[static_cast<size_t>(level)];
      // Between frames taken as they are, the scene's blocks have a say in the finest answer.
      // A warped current frame (a frame matched against one seen a while before) is left to the
      // alignment: there the blocks disagree mostly because of the scene's depth.
      const std::optional<SceneMotion> scene =
          finest && isIdentity(currentWarp) ? frameSceneMotion(*ref, rect, input, fromRegion * toRegion) : std::nullopt;
      const cv::Mat keep = scene ? othersLeftOut(rect, *scene, warp) : cv::Mat();
      AlignLevelOptions options = finest ? finestLevelAlignment() : coarserLevelAlignment();
      options.firstLevel = !alignedAny;
      options.only = keep;
      correlation = alignLevel(*ref, rect, level, input, warp, options);
      // Between frames that differ by more than noise (a large change of the scene, something laid
      // over it) the weaker gradients' share of the evidence matters: the finest level is then
      // aligned again on every pixel; the blocks' own motions are then not clear enough to leave
      // any out.
      if (finest && correlation && *correlation < kStrongPixelsMinCorrelation) {
        AlignLevelOptions everyPixel = finestLevelAlignment();
        everyPixel.everyPixel = true;
        correlation = alignLevel(*ref, rect, level, input, warp, everyPixel);
      }
      alignedAny = true;
      if (!correlation) return unanswered<Matrix3f>(AnalysisOutcome::notConverged, "alignment left the image");
      // Finer levels only sharpen a match, and the correlation they reach is lower (the coarse
      // levels are smoother): one that is already short of the floor on a coarse level is given
      // up there. The slack shrinks with the room above the floor, so a strict floor (the same
      // view asked for) spares the finest level of most matches that would fail it there. The
      // level next to the finest correlates almost as the finest does (on real footage never more
      // than 0.0002 lower), so it gets a tenth of the slack.
      const double slack =
          kCoarseCorrelationSlack * std::sqrt((1 - minCorrelation) / (1 - kMinCorrelation)) * (level == 1 ? 0.1 : 1.0);
      if (!finest && *correlation < minCorrelation - slack) {
        return unanswered<Matrix3f>(AnalysisOutcome::notConverged, "correlation " + std::to_string(*correlation));
      }
      if (scene) {
        if (std::optional<double> onScene = alignOnScene(*ref, rect, input, *scene, warp)) correlation = onScene;
      }
      h = fromRegion.inv() * warp * toRegion.inv();
      alignedFinest = finest;
    }
    if (!alignedFinest) return unanswered<Matrix3f>(AnalysisOutcome::emptyImage);
    if (!(*correlation >= minCorrelation)) {
      return unanswered<Matrix3f>(AnalysisOutcome::notConverged, "correlation " + std::to_string(*correlation));
    }
    return answeredHomography(h);
  } catch (const cv::Exception& e) {
    return unanswered<Matrix3f>(AnalysisOutcome::notConverged, e.err);
  }
}

}  // namespace quorvel::vision
