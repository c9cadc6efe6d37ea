// Object tracking with sparse features, checked by the object's look and its motion.
//
// Corners of the object are followed with pyramidal Lucas-Kanade from the reference frame into
// the new one and back again; the points that do not come home, or do not move with the
// majority, are dropped, and the box moves by the median of what the rest say (and scales only
// when their pairs agree on it, from one frame to the next or, for a walker whose limbs scatter
// them, across several frames). That is exact on a textured object. On a walker at a low frame
// rate the points slide onto the ground or onto whoever passes in front, so beside them:
//   - a look learnt on good answers (a colour patch, and a grey template for the search), taken
//     in only while the box still resembles the seed; the confidence is how much the box looks
//     like the learnt look or the seed (normalised cross-correlation);
//   - a motion prior: the pace over the last good answers, kept for a few frames unseen; after
//     that the object may have stopped or kept going, and the path runs between the two;
//   - a template search for the learnt look every frame, close around the features' box while
//     they hold, along the path and wider the longer the object is unseen after a cover; its
//     best few places are weighed by their colour look;
//   - a refusal to switch: an answer off the path is reported at most 0.3, one found after a
//     loss at most 0.35 unless it looks clearly like the object, or fairly like it and the
//     corners of its last good look come home from there, and never when it wears other
//     colours than the seed; an unsure answer puts the box where the object is expected rather
//     than on what was seen, unless those corners come home there too (the object against other
//     ground), when the box and its pace follow it;
//   - long unseen, a search off the path too (a walker who turned back or stopped): a place
//     there is taken only when it looks clearly like the object and the seed, wears its colours
//     and is found again the next frame, the corners of the last good look coming home on one
//     of the two.
// Only crops around the box are converted, so the cost follows the object's size, not the
// frame's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "analysis/analysis_support.h"
#include "analysis/seed_likeness.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

// Boxes are followed on a copy halved until their larger side is at most twice this: the
// conversion's cost grows with the area, the features' sub-pixel accuracy hardly shrinks.
constexpr double kWorkingSide = 96;
// The search for the object's learnt look runs with the box this many pixels long at most.
constexpr double kSearchSide = 32;
constexpr int kMaxFeatures = 48;
// The features hold the object while their box looks at least this much like it and lies on
// its path; the search then only checks close around them.
constexpr float kHeldLook = 0.5f;

// The search works on copies reduced so that the box's longer side is at most kSearchSide.
double searchScale(const cv::Rect2d& box) { return std::min(1.0, kSearchSide / std::max(box.width, box.height)); }

cv::Size searchTemplateSize(const cv::Rect2d& box) {
  const double scale = searchScale(box);
  return {static_cast<int>(std::lround(box.width * scale)), static_cast<int>(std::lround(box.height * scale))};
}

// The box clipped to the image, or an empty rectangle when less than 2 × 2 pixels remain.
cv::Rect clippedBox(const cv::Rect2d& box, cv::Size size) {
  cv::Rect r(static_cast<int>(std::floor(box.x)), static_cast<int>(std::floor(box.y)),
             static_cast<int>(std::ceil(box.x + box.width)) - static_cast<int>(std::floor(box.x)),
             static_cast<int>(std::ceil(box.y + box.height)) - static_cast<int>(std::floor(box.y)));
  r &= cv::Rect(0, 0, size.width, size.height);
  if (r.width < 2 || r.height < 2) return {};
  return r;
}

// The box grown by `margin` times its larger side on every side, clipped to the image.
cv::Rect regionAround(const cv::Rect2d& box, double margin, cv::Size size) {
  const double m = margin * std::max(box.width, box.height) + 8;
  return clippedBox(cv::Rect2d(box.x - m, box.y - m, box.width + 2 * m, box.height + 2 * m), size);
}

// Grey pixels of one region of a BGRA frame, reduced by `scale` (≤ 1).
cv::Mat grayRegion(const PixelBuffer& frame, const cv::Rect& region, double scale) {
  cv::Mat gray;
  cv::cvtColor(matView(frame)(region), gray, cv::COLOR_BGRA2GRAY);
  if (scale >= 1.0) return gray;
  cv::Mat reduced;
  cv::resize(gray, reduced, cv::Size(), scale, scale, cv::INTER_AREA);
  return reduced;
}

double median(std::vector<double> values) {
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

bool sameBox(const NormalizedRect& a, const NormalizedRect& b) {
  const double eps = 1e-9;
  return std::abs(a.x - b.x) < eps && std::abs(a.y - b.y) < eps && std::abs(a.width - b.width) < eps &&
         std::abs(a.height - b.height) < eps;
}

// The colours of the middle of `box` (half its width, its whole height) as a histogram of hue
// against saturation: two people whose outlines match may still wear other colours.
cv::Mat colourSpread(const PixelBuffer& frame, const cv::Rect& box) {
  const cv::Rect middle(box.x + box.width / 4, box.y, std::max(1, box.width / 2), box.height);
  cv::Mat bgr, hsv, hist;
  cv::cvtColor(matView(frame)(middle), bgr, cv::COLOR_BGRA2BGR);
  cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
  const int channels[] = {0, 1};
  const int bins[] = {12, 4};
  const float hue[] = {0, 180}, saturation[] = {0, 256};
  const float* ranges[] = {hue, saturation};
  cv::calcHist(&hsv, 1, channels, cv::noArray(), hist, 2, bins, ranges);
  cv::normalize(hist, hist, 1, 0, cv::NORM_L1);
  return hist;
}

// Points to follow inside `box` (pixels of `gray`): its corners, or a grid when it has too few.
std::vector<cv::Point2f> featuresIn(const cv::Mat& gray, const cv::Rect2d& box) {
  cv::Rect inner = clippedBox(box, gray.size());
  std::vector<cv::Point2f> points;
  if (inner.empty()) return points;
  cv::goodFeaturesToTrack(gray(inner), points, kMaxFeatures, 0.01, 3, cv::noArray(), 5);
  if (points.size() < 12) {
    points.clear();
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        points.emplace_back(static_cast<float>((j + 0.5) * inner.width / 8.0),
                            static_cast<float>((i + 0.5) * inner.height / 8.0));
      }
    }
  }
  for (cv::Point2f& p : points) p += cv::Point2f(static_cast<float>(inner.x), static_cast<float>(inner.y));
  return points;
}

// Working scale for a box: whole halvings until its larger side is at most twice the working
// side (halving keeps the reduction cheap and exact).
double workingScale(const cv::Rect2d& box) {
  double scale = 1.0;
  while (std::max(box.width, box.height) * scale > 2 * kWorkingSide) scale /= 2;
  return scale;
}

// The grey pyramid of one region of one frame, kept so the next frame can follow from it.
struct GrayRegion {
  // The frame the pyramid stands for as the last frame's cache, held so that its pixels (whose
  // address names it) are not refilled meanwhile; empty in a pyramid kept on its own.
  PixelBuffer frame;
  cv::Rect region;
  double scale = 1.0;
  std::vector<cv::Mat> pyramid;
};

const cv::Size kWindow(11, 11);
constexpr int kLevels = 3;

// The grey pixels of one region of a frame at a working scale, before their pyramid is built.
struct GrayCrop {
  cv::Rect region;
  double scale = 1.0;
  cv::Mat gray;
};

GrayRegion pyramidOf(const GrayCrop& crop, const PixelBuffer& frame) {
  GrayRegion g{frame, crop.region, crop.scale, {}};
  cv::buildOpticalFlowPyramid(crop.gray, g.pyramid, kWindow, kLevels);
  return g;
}

GrayRegion grayPyramid(const PixelBuffer& frame, const cv::Rect& region, double scale) {
  return pyramidOf({region, scale, grayRegion(frame, region, scale)}, frame);
}

// The grey region the features of `box` are followed from: around the box at the box's working
// scale, or nothing (no pixels) when the box lies outside the image.
GrayCrop referenceCrop(const PixelBuffer& reference, const cv::Rect2d& box) {
  const cv::Rect region = regionAround(box, 0.5, cv::Size(reference.width(), reference.height()));
  if (region.empty()) return {};
  const double scale = workingScale(box);
  return {region, scale, grayRegion(reference, region, scale)};
}

// Where `box` (full-frame pixels), whose features stand in the pyramid `ref`, went in
// `current`; see followBox.
std::optional<cv::Rect2d> followFrom(const GrayRegion& ref, const PixelBuffer& current, const cv::Rect2d& box,
                                     const cv::Rect2d& guess, GrayRegion& cached) {
  const cv::Size size(current.width(), current.height());
  const cv::Rect guessRegion = regionAround(guess, 0.5, size);
  if (ref.pyramid.empty() || guessRegion.empty()) return std::nullopt;
  const double scale = ref.scale;
  // Both pyramids need one size: the current region takes the reference's, moved to the guess.
  cv::Rect currentRegion(guessRegion.x, guessRegion.y, ref.region.width, ref.region.height);
  currentRegion.x = std::clamp(currentRegion.x, 0, size.width - currentRegion.width);
  currentRegion.y = std::clamp(currentRegion.y, 0, size.height - currentRegion.height);
  cached = grayPyramid(current, currentRegion, scale);
  const GrayRegion& cur = cached;

  // The box in the working pixels of the reference's region.
  const cv::Rect2d local((box.x - ref.region.x) * scale, (box.y - ref.region.y) * scale, box.width * scale,
                         box.height * scale);
  std::vector<cv::Point2f> from = featuresIn(ref.pyramid[0], local);
  if (from.size() < 4) return std::nullopt;
  // The regions may differ: `offset` carries a frame position from the reference's region to
  // the current one; each point starts moved as the guess is from the box.
  const cv::Point2f offset(static_cast<float>((ref.region.x - cur.region.x) * scale),
                           static_cast<float>((ref.region.y - cur.region.y) * scale));
  const cv::Point2f moved(static_cast<float>((guess.x - box.x) * scale), static_cast<float>((guess.y - box.y) * scale));
  std::vector<cv::Point2f> to;
  for (const cv::Point2f& p : from) to.push_back(p + offset + moved);
  std::vector<uchar> okForward, okBack;
  std::vector<float> err;
  const cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.02);
  cv::calcOpticalFlowPyrLK(ref.pyramid, cur.pyramid, from, to, okForward, err, kWindow, kLevels, stop,
                           cv::OPTFLOW_USE_INITIAL_FLOW);
  // Back again, starting where each point is now: the check must not be handed its answer.
  std::vector<cv::Point2f> back;
  for (const cv::Point2f& p : to) back.push_back(p - offset - moved);
  cv::calcOpticalFlowPyrLK(cur.pyramid, ref.pyramid, to, back, okBack, err, kWindow, kLevels, stop,
                           cv::OPTFLOW_USE_INITIAL_FLOW);

  std::vector<size_t> kept;
  std::vector<double> fb;
  for (size_t i = 0; i < from.size(); ++i) {
    if (!okForward[i] || !okBack[i]) continue;
    fb.push_back(cv::norm(back[i] - from[i]));
    kept.push_back(i);
  }
  if (kept.size() < 4) return std::nullopt;
  // Half the points at most, and only those that come back within a pixel.
  const double fbLimit = std::min(1.0, std::max(median(fb), 0.1));
  std::vector<size_t> good;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (fb[k] <= fbLimit) good.push_back(kept[k]);
  }
  if (good.size() < 4 || good.size() * 5 < from.size()) return std::nullopt;
  // The points that move with the majority: on a walker the ground seen through the box stays
  // put and the swinging limbs go their own way, and either would pull the scale.
  {
    std::vector<double> dx, dy;
    for (size_t i : good) {
      dx.push_back(to[i].x - from[i].x);
      dy.push_back(to[i].y - from[i].y);
    }
    const double mx = median(dx), my = median(dy);
    const double reach = std::max(1.5, 0.08 * std::max(local.width, local.height));
    std::vector<size_t> moving;
    for (size_t k = 0; k < good.size(); ++k) {
      if (std::hypot(dx[k] - mx, dy[k] - my) <= reach) moving.push_back(good[k]);
    }
    if (moving.size() >= 4 && moving.size() * 3 >= good.size()) good = std::move(moving);
  }

  // Scale: the median ratio of the distances between pairs of points.
  std::vector<double> ratios;
  for (size_t a = 0; a < good.size(); ++a) {
    for (size_t b = a + 1; b < good.size(); ++b) {
      const double before = cv::norm(from[good[a]] - from[good[b]]);
      if (before < 4) continue;
      ratios.push_back(cv::norm(to[good[a]] - to[good[b]]) / before);
    }
  }
  double sigma = ratios.empty() ? 1.0 : std::clamp(median(ratios), 0.8, 1.25);
  // A change of size is taken only when the pairs agree on it: on a rigid object they all say
  // the same, on a walker the limbs scatter them and the small bias of their median would add
  // up frame after frame.
  if (ratios.size() >= 4) {
    std::sort(ratios.begin(), ratios.end());
    const double spread = ratios[ratios.size() * 3 / 4] - ratios[ratios.size() / 4];
    if (std::abs(sigma - 1) < spread / 2) sigma = 1.0;
  }
  // Centre: each point, scaled about the old centre, says where the centre went (in the
  // current region's working pixels).
  const cv::Point2d centre(local.x + local.width / 2 + offset.x, local.y + local.height / 2 + offset.y);
  std::vector<double> cx, cy;
  for (size_t i : good) {
    cx.push_back(to[i].x - sigma * (from[i].x + offset.x - centre.x));
    cy.push_back(to[i].y - sigma * (from[i].y + offset.y - centre.y));
  }
  const double w = box.width * sigma;
  const double h = box.height * sigma;
  const double x = cur.region.x + median(cx) / scale - w / 2;
  const double y = cur.region.y + median(cy) / scale - h / 2;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  return cv::Rect2d(x, y, w, h);
}

// Where `box` (full-frame pixels) of `reference` went in `current`, by the features that
// survive the forward-backward check; nothing when too few do. The search starts from `guess`
// (a box of the same size; the box itself when the object is expected near where it was).
// `cached` is the reference's pyramid when the last call made it, and becomes the current
// frame's.
std::optional<cv::Rect2d> followBox(const PixelBuffer& reference, const PixelBuffer& current, const cv::Rect2d& box,
                                    const cv::Rect2d& guess, GrayRegion& cached) {
  const cv::Size size(current.width(), current.height());
  if (regionAround(box, 0.5, size).empty() || regionAround(guess, 0.5, size).empty()) return std::nullopt;
  const cv::Rect needed = clippedBox(box, size);
  const bool reuse = cached.frame.data() == reference.data() && cached.scale == workingScale(box) && !needed.empty() &&
                     (cached.region & needed) == needed;
  if (reuse) {
    const GrayRegion ref = std::move(cached);
    return followFrom(ref, current, box, guess, cached);
  }
  const GrayCrop crop = referenceCrop(reference, box);
  return followFrom(crop.gray.empty() ? GrayRegion{} : pyramidOf(crop, reference), current, box, guess, cached);
}

}  // namespace

// A box this tracker answered and the frame it was found on.
struct AnsweredBox {
  NormalizedRect box;
  PixelBuffer frame;
};

namespace {

cv::Point2d centreOf(const cv::Rect2d& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }

cv::Rect2d centredAt(const cv::Rect2d& box, cv::Point2d centre) {
  return {centre.x - box.width / 2, centre.y - box.height / 2, box.width, box.height};
}

// An answer is good, and teaches the model and the motion, from this confidence on.
constexpr float kGood = 0.5f;
// The model takes this share of each good look, and only while the look still resembles the
// seed this much; the seed's own look is never forgotten.
constexpr double kLearningRate = 0.12;
constexpr float kLearnsFromSeed = 0.4f;
// How far an answer may lie from the path, in the box's shorter side: until the pace is known,
// once it is, and how much farther each frame without a good answer lets it lie, at most.
constexpr double kGate = 0.5, kPacedGate = 0.35, kGateGrowth = 0.1, kGateMost = 0.75;
// Off the path an answer is reported at most this confident: it may be another object.
constexpr float kOffPathCeiling = 0.3f;
// After frames without a good answer a weaker look than kGood is reported at most this.
constexpr float kUnsureCeiling = 0.35f;
// While the features hold the object the search only checks close around them, for another
// place (this share of the box's shorter side away or more) that looks more like it.
constexpr double kCheckMargin = 0.25;
constexpr double kSameSpot = 0.15;
// An object found again looking less than this like itself must be confirmed by its last good
// look's corners, within this share of the box's shorter side.
constexpr float kRecoveredSurely = 0.7f;
constexpr double kConfirmedWithin = 0.25;
// An unsure answer that looks at least this much like the object, lies on its path and is
// confirmed by those corners still carries the box and the pace.
constexpr float kFaintLook = 0.4f;
// The search weighs this many of its best places by their colour look; off the path, after a
// long loss, a few more (other people there look alike in grey).
constexpr int kSearchPeaks = 3, kRefindPeaks = 5;
// A find off the path after a long loss must also look this much like the seed (the learnt look
// may have taken in some of whoever stood near), and be found again the next frame within this
// share of the box's shorter side.
constexpr float kRefoundFromSeed = 0.5f;
constexpr double kFoundAgainWithin = 0.5;
// A find after a loss must share this much of the seed's colours.
constexpr float kSameColours = 0.6f;
constexpr float kNoPeak = -10.0f;
// Unseen for longer than this, the object may have stopped where its pace brought it or kept
// going: a pace kept up blindly runs off from a walker who slowed down behind others.
constexpr int64_t kCoastFrames = 8;
// The path runs on at the full pace for at most this many frames: an object unseen for longer is
// searched for around its path and, long lost, off it (below), not at the far end of a pace kept
// up across the picture.
constexpr int64_t kPathFrames = 24;
// The pace is measured across this many good answers.
constexpr size_t kPaceAnswers = 8;
// The size is measured again across at least kSizeSpan frames, from one of the good answers
// kept every kSizeStep frames (a few, so that only a few frames are held).
constexpr int64_t kSizeSpan = 8, kSizeStep = 2;
constexpr size_t kSizedAnswers = 5;
// The size is measured across frames only every few frames: it costs as much as the features'
// own step, and a walker's size changes slowly.
constexpr int64_t kSizeEvery = 4;

}  // namespace

struct ObjectTracker::Impl {
  cv::Size frameSize;
  PixelBuffer previous;                // the last frame tracked
  cv::Mat seedPatch;                   // appearance at the first seed, for the confidence
  cv::Mat seedColours;                 // the seed's colour histogram
  cv::Mat modelPatch;                  // the object's look, learnt on good answers
  cv::Mat modelGray;                   // the same look at the search's size, for the search
  GrayRegion cached;                   // the last frame's grey pyramid around the box
  std::optional<AnsweredBox> last;     // the latest answer, while the tracker follows it
  std::optional<AnsweredBox> trusted;  // the answer the caller last passed back as its seed
  // The motion prior: the last box that set the place (a good answer, or an unsure one its
  // corners confirmed), the frame index of it, the centres of the latest such answers and the
  // velocity (pixels a frame) across them; a few frames apart, so one frame's jitter does not
  // set the pace.
  cv::Rect2d goodBox;
  int64_t goodFrame = 0;
  int64_t frameIndex = 0;
  std::deque<std::pair<int64_t, cv::Point2d>> goodCentres;
  cv::Point2d velocity{0, 0};
  // The last sure answer (confidence ≥ kGood), the frame it was found on and its index: a loss
  // counts from it, and its corners confirm a find after one.
  cv::Rect2d sureBox;
  PixelBuffer surePixels;
  int64_t sureFrame = 0;
  // A few sure answers some frames apart, to measure a change of size across them.
  struct SizedAnswer {
    int64_t frame;
    GrayCrop crop;  // the grey region around the box alone: a whole frame each would be held
    cv::Rect2d box;
  };
  std::deque<SizedAnswer> sizedAnswers;
  // A place off the path that looked clearly like the object after a long loss, the frame index
  // of it and whether the corners of its last sure look came home there: taken when the next
  // frame finds it there again, and the corners came home on one of the two.
  struct PendingFind {
    int64_t frame;
    cv::Rect2d box;
    bool confirmed;
  };
  std::optional<PendingFind> pendingFind;
  struct SeenLook {
    cv::Rect visible;
    cv::Mat patch;
    float likeSeed;
  };
  std::deque<SeenLook> looksThisFrame;  // a deque: the references handed out stay valid

  int64_t framesSinceGood() const { return frameIndex - goodFrame; }
  int64_t framesSinceSure() const { return frameIndex - sureFrame; }

  // Where the object is expected: at its last pace for a few frames, then either stopped there
  // (walkers slow down behind others, or stop where they meet) or still at that pace. The path
  // runs between the two; the box, when unsure, is kept at the first.
  cv::Point2d predictedCentre() const {
    return centreOf(goodBox) + velocity * static_cast<double>(std::min<int64_t>(framesSinceGood(), kCoastFrames));
  }

  double distanceFromPath(cv::Point2d p) const {
    const cv::Point2d a = predictedCentre();
    const cv::Point2d ab =
        velocity *
        static_cast<double>(std::clamp<int64_t>(framesSinceGood(), kCoastFrames, kPathFrames) - kCoastFrames);
    const double length2 = ab.dot(ab);
    const double t = length2 > 0 ? std::clamp((p - a).dot(ab) / length2, 0.0, 1.0) : 0.0;
    return cv::norm(p - (a + t * ab));
  }

  // Until the pace is known the object may be anywhere near; then it keeps closer to its path.
  double gate(const cv::Rect2d& box) const {
    const double misses = static_cast<double>(std::max<int64_t>(framesSinceGood() - 1, 0));
    const double base = goodCentres.size() < kPaceAnswers ? kGate : kPacedGate;
    return std::min(base + kGateGrowth * misses, kGateMost) * std::min(box.width, box.height);
  }

  bool onPath(const cv::Rect2d& box) const { return distanceFromPath(centreOf(box)) <= gate(box); }

  // The colour look of `visible` on the frame being tracked and its likeness to the seed, made
  // once a frame for each place: the answer's look is asked for again when it is learnt.
  const SeenLook& seenAt(const PixelBuffer& frame, const cv::Rect& visible) {
    for (const SeenLook& seen : looksThisFrame) {
      if (seen.visible == visible) return seen;
    }
    cv::Mat patch = seedPatchOf(frame, visible);
    const float likeSeed = seedLikeness(patch, seedPatch);
    return looksThisFrame.emplace_back(SeenLook{visible, std::move(patch), likeSeed});
  }

  // How much `box` looks like the object: like its learnt look or like the seed, whichever is
  // closer (the learnt look follows a walker's changing outline, the seed's anchors it).
  float lookAt(const PixelBuffer& frame, const cv::Rect2d& box) {
    cv::Rect visible = clippedBox(box, frameSize);
    if (visible.empty()) return 0.0f;
    const SeenLook& seen = seenAt(frame, visible);
    return std::max(seen.likeSeed, seedLikeness(seen.patch, modelPatch));
  }

  // How much the colours of `box` are the seed's (1 for the same histogram, 0 for none shared).
  float colourLookAt(const PixelBuffer& frame, const cv::Rect2d& box) const {
    const cv::Rect visible = clippedBox(box, frameSize);
    if (visible.empty()) return 0.0f;
    return static_cast<float>(1.0 -
                              cv::compareHist(colourSpread(frame, visible), seedColours, cv::HISTCMP_BHATTACHARYYA));
  }

  // How much `box` looks like the seed alone (made once a frame with its look, as lookAt's).
  float seedLookAt(const PixelBuffer& frame, const cv::Rect2d& box) {
    const cv::Rect visible = clippedBox(box, frameSize);
    return visible.empty() ? 0.0f : seenAt(frame, visible).likeSeed;
  }

  // The learnt look takes in a good answer only while it still looks somewhat like the seed:
  // else a passer-by the box slides onto would be learnt a little each frame, and followed.
  void learn(const PixelBuffer& frame, const cv::Rect2d& box) {
    const cv::Rect visible = clippedBox(box, frameSize);
    if (visible.empty()) return;
    const SeenLook& seen = seenAt(frame, visible);
    if (seen.likeSeed < kLearnsFromSeed) return;
    const cv::Mat& patch = seen.patch;
    cv::addWeighted(modelPatch, 1 - kLearningRate, patch, kLearningRate, 0, modelPatch);
    cv::Mat gray;
    cv::resize(grayRegion(frame, visible, 1.0), gray, modelGray.size(), 0, 0, cv::INTER_AREA);
    gray.convertTo(gray, CV_32F);
    cv::addWeighted(modelGray, 1 - kLearningRate, gray, kLearningRate, 0, modelGray);
  }

  // `box`, sure on `frame`, resized by what the corners say across the sure answer of several
  // frames before: on a walker the limbs scatter what one frame's step says about the size,
  // while a walker going away or coming closer changes it by a few percent in a second. Once
  // the step is long enough the pairs agree on it.
  cv::Rect2d withSizeAcross(const PixelBuffer& frame, cv::Rect2d box) {
    if (frameIndex % kSizeEvery == 0 && !sizedAnswers.empty() && frameIndex - sizedAnswers.front().frame >= kSizeSpan) {
      const SizedAnswer& old = sizedAnswers.front();
      GrayRegion scratch;
      const std::optional<cv::Rect2d> across =
          followFrom(old.crop.gray.empty() ? GrayRegion{} : pyramidOf(old.crop, {}), frame, old.box,
                     centredAt(old.box, centreOf(box)), scratch);
      if (across && across->width != old.box.width &&
          cv::norm(centreOf(*across) - centreOf(box)) <= kConfirmedWithin * std::min(box.width, box.height)) {
        box = centredAt(cv::Rect2d(0, 0, across->width, across->height), centreOf(box));
      }
    }
    if (sizedAnswers.empty() || frameIndex - sizedAnswers.back().frame >= kSizeStep) {
      sizedAnswers.push_back({frameIndex, referenceCrop(frame, box), box});
      if (sizedAnswers.size() > kSizedAnswers) sizedAnswers.pop_front();
    }
    return box;
  }

  void acceptGood(const PixelBuffer& frame, const cv::Rect2d& box) {
    sureFrame = frameIndex;
    surePixels = frame;
    sureBox = box;
    acceptPlace(box);
  }

  void acceptPlace(const cv::Rect2d& box) {
    goodBox = box;
    goodFrame = frameIndex;
    goodCentres.emplace_back(frameIndex, centreOf(box));
    if (goodCentres.size() > kPaceAnswers) goodCentres.pop_front();
    const auto& [firstFrame, firstCentre] = goodCentres.front();
    if (frameIndex > firstFrame)
      velocity = (centreOf(box) - firstCentre) / static_cast<double>(frameIndex - firstFrame);
  }

  // The motion prior from `box`, seen at frame `index`, with the pace unknown.
  void restartPaceAt(int64_t index, const cv::Rect2d& box) {
    sizedAnswers.clear();
    goodBox = box;
    goodFrame = index;
    goodCentres.assign(1, {index, centreOf(box)});
    velocity = {0, 0};
  }

  void restartAt(const PixelBuffer& frame, const cv::Rect2d& box) {
    sureFrame = frameIndex - 1;
    sureBox = box;
    surePixels = frame;
    pendingFind.reset();
    restartPaceAt(frameIndex - 1, box);
  }

  // The search's best places: along the path and, when asked, anywhere in the region.
  struct SearchPlaces {
    std::vector<cv::Rect2d> alongPath;
    std::vector<cv::Rect2d> anywhere;
  };

  // The object's learnt look, at the size of `box`, searched for in `region` of `frame`. Along
  // the path the score falls with the distance from the predicted centre, so a look-alike off
  // the path loses to the object on it.
  SearchPlaces searchFor(const PixelBuffer& frame, const cv::Rect2d& box, const cv::Rect& region,
                         bool anywhereToo) const {
    const double scale = searchScale(box);
    const cv::Size templateSize = searchTemplateSize(box);
    if (region.empty() || templateSize.width < 4 || templateSize.height < 4) return {};
    cv::Mat image = grayRegion(frame, region, scale);
    if (image.cols < templateSize.width || image.rows < templateSize.height) return {};
    cv::Mat templ, score;
    cv::resize(modelGray, templ, templateSize, 0, 0, cv::INTER_AREA);
    image.convertTo(image, CV_32F);
    cv::matchTemplate(image, templ, score, cv::TM_CCOEFF_NORMED);
    // The best few peaks apart from each other: the grey search cannot always tell two people
    // apart, the colour look of each peak decides.
    auto peaksOf = [&](cv::Mat peakScore, int count) {
      std::vector<cv::Rect2d> found;
      auto offset = [](float lo, float mid, float hi) {
        const float d = lo - 2 * mid + hi;
        return d < 0 ? 0.5 * (lo - hi) / d : 0.0;
      };
      for (int k = 0; k < count; ++k) {
        double best;
        cv::Point at;
        cv::minMaxLoc(peakScore, nullptr, &best, nullptr, &at);
        if (!std::isfinite(best) || best <= kNoPeak) break;
        // Sub-pixel peak from the parabola through the neighbours.
        double px = at.x, py = at.y;
        if (at.x > 0 && at.x + 1 < peakScore.cols) {
          px += offset(peakScore.at<float>(at.y, at.x - 1), peakScore.at<float>(at.y, at.x),
                       peakScore.at<float>(at.y, at.x + 1));
        }
        if (at.y > 0 && at.y + 1 < peakScore.rows) {
          py += offset(peakScore.at<float>(at.y - 1, at.x), peakScore.at<float>(at.y, at.x),
                       peakScore.at<float>(at.y + 1, at.x));
        }
        found.emplace_back(region.x + px / scale, region.y + py / scale, box.width, box.height);
        const cv::Size apart(templateSize.width / 2, templateSize.height / 2);
        peakScore(cv::Rect(at - cv::Point(apart), at + cv::Point(apart) + cv::Point(1, 1)) &
                  cv::Rect(0, 0, peakScore.cols, peakScore.rows)) = kNoPeak;
      }
      return found;
    };
    SearchPlaces places;
    if (anywhereToo) places.anywhere = peaksOf(score.clone(), kRefindPeaks);
    const double reach = std::max(1.0, gate(box));
    for (int y = 0; y < score.rows; ++y) {
      float* row = score.ptr<float>(y);
      for (int x = 0; x < score.cols; ++x) {
        const cv::Point2d centre(region.x + (x + templateSize.width / 2.0) / scale,
                                 region.y + (y + templateSize.height / 2.0) / scale);
        const double d = distanceFromPath(centre) / reach;
        row[x] -= static_cast<float>(0.1 * d * d);
      }
    }
    places.alongPath = peaksOf(score, kSearchPeaks);
    return places;
  }

  // The search window: around the path, wider the longer no good answer came; close around
  // the box while the features hold it.
  cv::Rect searchRegion(const cv::Rect2d& predicted, bool held) const {
    if (held) return regionAround(predicted, kCheckMargin, frameSize);
    const double misses = static_cast<double>(std::max<int64_t>(framesSinceGood() - 1, 0));
    const double speed = cv::norm(velocity) / std::max(predicted.width, predicted.height);
    const cv::Point2d farEnd = centreOf(goodBox) + velocity * static_cast<double>(std::clamp<int64_t>(
                                                                  framesSinceGood(), kCoastFrames, kPathFrames));
    const cv::Rect2d path = predicted | centredAt(predicted, farEnd);
    return regionAround(path, std::min(0.75 + 0.25 * misses, 2.0) + speed, frameSize);
  }
};

ObjectTracker::ObjectTracker() : impl_(std::make_unique<Impl>()) { prepareOpenCv(); }
ObjectTracker::~ObjectTracker() = default;
ObjectTracker::ObjectTracker(ObjectTracker&&) noexcept = default;
ObjectTracker& ObjectTracker::operator=(ObjectTracker&&) noexcept = default;

AnalysisAnswer<TrackedObject> ObjectTracker::track(const PixelBuffer& frame, const NormalizedRect& seed) {
  if (!hasPixels(frame, 2)) return unanswered<TrackedObject>(AnalysisOutcome::emptyImage);
  Impl& s = *impl_;
  const cv::Size size(frame.width(), frame.height());
  try {
    if (s.previous.empty()) {
      const cv::Rect2d box = pixelRectOf(seed, size.width, size.height);
      const cv::Rect visible = clippedBox(box, size);
      if (visible.empty()) {
        return unanswered<TrackedObject>(AnalysisOutcome::failed, "the seed box lies outside the image");
      }
      s.frameSize = size;
      s.seedPatch = seedPatchOf(frame, visible);
      s.seedColours = colourSpread(frame, visible);
      s.modelPatch = s.seedPatch.clone();
      const cv::Size templateSize = searchTemplateSize(box);
      cv::resize(grayRegion(frame, visible, 1.0), s.modelGray,
                 cv::Size(std::max(templateSize.width, 4), std::max(templateSize.height, 4)), 0, 0, cv::INTER_AREA);
      s.modelGray.convertTo(s.modelGray, CV_32F);
      s.goodBox = box;
      s.sureBox = box;
      s.surePixels = frame;
      s.goodCentres.assign(1, {0, centreOf(box)});
      s.previous = frame;
      s.last = AnsweredBox{seed, frame};
      s.trusted = s.last;
      return answered(TrackedObject{seed, 1.0f});
    }
    if (size != s.frameSize) {
      return unanswered<TrackedObject>(AnalysisOutcome::failed, "the frame size changed during tracking");
    }
    // Follow from the frame the seed was found on: the latest answer when the caller took it,
    // the trusted one when it kept that instead, else (a box never answered) the previous frame.
    PixelBuffer reference = s.previous;
    bool unknownSeed = false;
    if (s.last && sameBox(s.last->box, seed)) {
      s.trusted = s.last;
      reference = s.last->frame;
    } else if (s.trusted && sameBox(s.trusted->box, seed)) {
      reference = s.trusted->frame;
    } else {
      s.trusted = AnsweredBox{seed, s.previous};
      unknownSeed = true;
    }
    s.previous = frame;

    const cv::Rect2d seedBox = pixelRectOf(seed, size.width, size.height);
    ++s.frameIndex;
    s.looksThisFrame.clear();
    // A box this tracker never answered: the object is taken to be there now, standing still.
    if (unknownSeed) s.restartAt(reference, seedBox);
    const cv::Rect2d predicted = centredAt(seedBox, s.predictedCentre());
    // The fast path: the features, started where the object is expected, and their box taken
    // when it looks like the object and lies on its path.
    std::optional<cv::Rect2d> found = followBox(reference, frame, seedBox, predicted, s.cached);
    float look = found ? s.lookAt(frame, *found) : 0.0f;
    // Long unseen, the search's best places off the path too (see below).
    const bool longLost = s.framesSinceSure() > kCoastFrames;
    std::optional<std::vector<cv::Rect2d>> anywhere;
    {
      const bool bestOnPath = found && s.onPath(*found);
      const bool held = found && look >= kHeldLook && bestOnPath;
      const std::optional<cv::Rect2d> followed = found;
      Impl::SearchPlaces places = s.searchFor(frame, predicted, s.searchRegion(predicted, held), longLost && !held);
      if (longLost && !held) anywhere = std::move(places.anywhere);
      // The place on the path that looks most like the object, of the search's best few.
      std::optional<cv::Rect2d> place;
      float placeLook = 0.0f;
      for (const cv::Rect2d& searched : places.alongPath) {
        // Where the features already are, their box stands: it carries the change of size.
        if (held && cv::norm(centreOf(searched) - centreOf(*followed)) <=
                        kSameSpot * std::min(followed->width, followed->height)) {
          continue;
        }
        if (!s.onPath(searched)) continue;
        const float c = s.lookAt(frame, searched);
        if (!place || c > placeLook) {
          place = searched;
          placeLook = c;
        }
      }
      // While the features hold, a place that looks no better is not worth placing exactly.
      if (place && (!held || placeLook > look)) {
        // The search's grid is coarse: the features, started there, place the box exactly.
        if (std::optional<cv::Rect2d> refined = followBox(reference, frame, seedBox, *place, s.cached)) {
          const float r = s.lookAt(frame, *refined);
          if (r >= placeLook && s.onPath(*refined)) {
            place = refined;
            placeLook = r;
          }
        }
        if (!bestOnPath || placeLook > look) {
          found = place;
          look = placeLook;
        }
      }
    }
    float confidence = look;
    // Whether the corners of the object as last surely seen come home from `place`.
    auto confirmedAt = [&](const cv::Rect2d& place) {
      GrayRegion scratch;
      const cv::Rect2d start = centredAt(s.sureBox, centreOf(place));
      const std::optional<cv::Rect2d> confirmed = followBox(s.surePixels, frame, s.sureBox, start, scratch);
      return confirmed &&
             cv::norm(centreOf(*confirmed) - centreOf(place)) <= kConfirmedWithin * std::min(place.width, place.height);
    };
    // Off the path it may be another object that looks alike; after frames without a good
    // answer it must look clearly like the object.
    if (found && !s.onPath(*found)) confidence = std::min(confidence, kOffPathCeiling);
    if (s.framesSinceSure() > 1 && confidence < kGood) confidence = std::min(confidence, kUnsureCeiling);
    // Found again after a loss but looking only fairly like it: the corners of the object as
    // last seen must come home from here, else it is only something that looks alike (a person
    // crossing in front of a covered patch).
    if (found && s.framesSinceSure() > 1 && confidence >= kGood && confidence < kRecoveredSurely &&
        !confirmedAt(*found)) {
      confidence = std::min(confidence, kUnsureCeiling);
    }
    // After a loss, someone in other colours who matches the outline (a dark coat against a red
    // jacket) is not the object, however alike the grey look.
    const bool otherColours = s.framesSinceSure() > 1 && found && s.colourLookAt(frame, *found) < kSameColours;
    if (otherColours) confidence = std::min(confidence, kUnsureCeiling);
    // Unseen for longer than its pace is kept, the object may have turned or stopped anywhere
    // near (a walker who meets others): its look is searched for off the path too. A place there
    // is taken only when it looks clearly like the object, like the seed and wears its colours,
    // the next frame finds it there again and the corners of its last sure look come home on one
    // of the two; the pace then starts afresh from there.
    if (longLost && !(found && confidence >= kGood)) {
      if (!anywhere) anywhere = s.searchFor(frame, predicted, s.searchRegion(predicted, false), true).anywhere;
      // The place that looks most like the object of those that also look like the seed and
      // wear its colours.
      auto likeTheObject = [&](const cv::Rect2d& place, float placeLook) {
        return placeLook >= kRecoveredSurely && s.seedLookAt(frame, place) >= kRefoundFromSeed &&
               s.colourLookAt(frame, place) >= kSameColours;
      };
      std::optional<cv::Rect2d> again;
      float againLook = 0.0f;
      for (const cv::Rect2d& searched : *anywhere) {
        const float c = s.lookAt(frame, searched);
        if (c > againLook && likeTheObject(searched, c)) {
          again = searched;
          againLook = c;
        }
      }
      // The search's grid is coarse: the features, started there, place the box exactly.
      if (again) {
        GrayRegion scratch;
        if (const std::optional<cv::Rect2d> refined = followBox(reference, frame, seedBox, *again, scratch)) {
          const float r = s.lookAt(frame, *refined);
          if (r >= againLook && likeTheObject(*refined, r)) {
            again = refined;
            againLook = r;
          }
        }
      }
      const bool confirmed = again && confirmedAt(*again);
      const bool foundAgain = again && s.pendingFind && s.pendingFind->frame == s.frameIndex - 1 &&
                              (confirmed || s.pendingFind->confirmed) &&
                              cv::norm(centreOf(s.pendingFind->box) - centreOf(*again)) <=
                                  kFoundAgainWithin * std::min(again->width, again->height);
      if (foundAgain) {
        s.restartPaceAt(s.frameIndex - 1, s.pendingFind->box);
        found = again;
        look = againLook;
        confidence = againLook;
      }
      s.pendingFind.reset();
      if (again && !foundAgain) s.pendingFind = Impl::PendingFind{s.frameIndex, *again, confirmed};
    }
    // Not sure, but on the path and its corners come home: the object against other ground (a
    // light jacket in front of darker paving). The box stays on it and the pace follows it, at
    // the low confidence; nothing is learnt, and a loss still counts from the last sure answer.
    const bool faint =
        found && !otherColours && confidence < kGood && look >= kFaintLook && s.onPath(*found) && confirmedAt(*found);
    if (found && confidence >= kGood) {
      *found = s.withSizeAcross(frame, *found);
      s.acceptGood(frame, *found);
      s.learn(frame, *found);
    } else if (faint) {
      s.acceptPlace(*found);
    } else if (found) {
      // Not sure: the box goes where the object is expected (a walker keeps walking behind
      // someone), at the confidence of what was seen.
      found = predicted;
    }
    if (!found || clippedBox(*found, size).empty()) {
      s.last.reset();
      return unanswered<TrackedObject>(AnalysisOutcome::lost);
    }
    NormalizedRect box = normalizedRectOf(*found, size.width, size.height);
    s.last = AnsweredBox{box, frame};
    return answered(TrackedObject{box, confidence});
  } catch (const cv::Exception& e) {
    s.last.reset();
    return unanswered<TrackedObject>(AnalysisOutcome::failed, e.err);
  }
}

}  // namespace quorvel::vision
