// Object tracking with OpenCV's CSRT tracker (discriminative correlation filter with channel and
// spatial reliability), and a confidence from how much the tracked patch still looks like the seed.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

#include "analysis/analysis_support.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

// Frames are tracked at most this wide and high (larger ones on a copy reduced by a whole
// factor): the tracker's cost grows with the object's size in pixels, its accuracy barely.
constexpr int kMaxTrackingSide = 960;
constexpr int kPatchSide = 32;

cv::Mat workingFrame(const PixelBuffer& frame, double scale) {
  cv::Mat bgra = matView(frame);
  cv::Mat reduced;
  if (scale < 1.0) {
    cv::resize(bgra, reduced, cv::Size(), scale, scale, cv::INTER_AREA);
  } else {
    reduced = bgra;
  }
  cv::Mat bgr;
  cv::cvtColor(reduced, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

// The box clipped to the image, or an empty rectangle when less than 2 × 2 pixels remain.
cv::Rect clippedBox(const cv::Rect2d& box, cv::Size size) {
  cv::Rect r(static_cast<int>(std::floor(box.x)), static_cast<int>(std::floor(box.y)),
             static_cast<int>(std::lround(box.width)), static_cast<int>(std::lround(box.height)));
  r &= cv::Rect(0, 0, size.width, size.height);
  if (r.width < 2 || r.height < 2) return {};
  return r;
}

// The grey appearance of a box, at a fixed small size.
cv::Mat patchOf(const cv::Mat& bgr, const cv::Rect& box) {
  cv::Mat gray, patch;
  cv::cvtColor(bgr(box), gray, cv::COLOR_BGR2GRAY);
  cv::resize(gray, patch, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
  patch.convertTo(patch, CV_32F);
  return patch;
}

// Normalised cross-correlation of two patches of one size; two flat patches of the same level
// match, a flat patch against a textured one does not.
double patchCorrelation(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar meanA, sdA, meanB, sdB;
  cv::meanStdDev(a, meanA, sdA);
  cv::meanStdDev(b, meanB, sdB);
  const double flat = 1.0;
  if (sdA[0] < flat && sdB[0] < flat) return std::abs(meanA[0] - meanB[0]) < 8.0 ? 1.0 : 0.0;
  if (sdA[0] < flat || sdB[0] < flat) return 0.0;
  cv::Mat score;
  cv::matchTemplate(a, b, score, cv::TM_CCOEFF_NORMED);
  return score.at<float>(0, 0);
}

// Correlation 0.25 or less reads as a lost look, 0.85 or more as the seed itself.
float confidenceOf(double correlation) {
  if (!std::isfinite(correlation)) return 0.0f;
  return static_cast<float>(std::clamp((correlation - 0.25) / 0.6, 0.0, 1.0));
}

bool sameBox(const NormalizedRect& a, const NormalizedRect& b) {
  const double eps = 1e-9;
  return std::abs(a.x - b.x) < eps && std::abs(a.y - b.y) < eps && std::abs(a.width - b.width) < eps &&
         std::abs(a.height - b.height) < eps;
}

}  // namespace

// A box this tracker answered and the frame (working copy) it was found on.
struct AnsweredBox {
  NormalizedRect box;
  cv::Mat frame;
};

struct ObjectTracker::Impl {
  cv::Ptr<cv::Tracker> tracker;
  cv::Size frameSize;                  // full size of the frames of this video
  double scale = 1.0;                  // working copy / full size
  cv::Mat previous;                    // the last frame as the tracker saw it
  cv::Mat seedPatch;                   // appearance at the first seed
  std::optional<AnsweredBox> last;     // the latest answer, while the tracker follows it
  std::optional<AnsweredBox> trusted;  // the answer the caller last passed back as its seed

  // Starts a fresh tracker on `image` at `seed`; false when the seed leaves no pixels.
  bool start(const cv::Mat& image, const NormalizedRect& seed) {
    cv::Rect box = clippedBox(pixelRectOf(seed, image.cols, image.rows), image.size());
    if (box.empty()) return false;
    // Fewer scales and filter iterations, HOG and grey features only, and no foreground
    // segmentation roughly halve an update; the appearance check below catches what
    // segmentation would have.
    cv::TrackerCSRT::Params params;
    params.psr_threshold = 0.035f;
    params.number_of_scales = 17;  // fewer lose the scale of a growing object
    params.admm_iterations = 2;
    params.use_color_names = false;
    params.use_segmentation = false;
    tracker = cv::TrackerCSRT::create(params);
    tracker->init(image, box);
    if (seedPatch.empty()) seedPatch = patchOf(image, box);
    return true;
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
    if (!s.tracker) {
      s.frameSize = size;
      s.scale = 1.0 / std::ceil(std::max(size.width, size.height) / static_cast<double>(kMaxTrackingSide));
      cv::Mat image = workingFrame(frame, s.scale);
      if (!s.start(image, seed)) {
        return unanswered<TrackedObject>(AnalysisOutcome::failed, "the seed box lies outside the image");
      }
      s.previous = image;
      s.last = AnsweredBox{seed, image};
      s.trusted = s.last;
      return answered(TrackedObject{seed, 1.0f});
    }
    if (size != s.frameSize) {
      return unanswered<TrackedObject>(AnalysisOutcome::failed, "the frame size changed during tracking");
    }
    cv::Mat image = workingFrame(frame, s.scale);
    if (s.last && sameBox(s.last->box, seed)) {
      // The caller took the latest answer: tracking goes on from it.
      s.trusted = s.last;
    } else {
      // The caller kept another box. Learn the object again where that box was found (or, for a
      // box this tracker never answered, on the previous frame) and search this frame from there.
      bool known = s.trusted && sameBox(s.trusted->box, seed);
      if (!s.start(known ? s.trusted->frame : s.previous, seed)) {
        s.previous = image;
        return unanswered<TrackedObject>(AnalysisOutcome::failed, "the seed box lies outside the image");
      }
      if (!known) s.trusted = AnsweredBox{seed, s.previous};
    }
    cv::Rect found;
    bool ok = s.tracker->update(image, found);
    s.previous = image;
    cv::Rect visible = clippedBox(found, image.size());
    if (!ok || visible.empty()) {
      s.last.reset();
      return unanswered<TrackedObject>(AnalysisOutcome::lost);
    }
    NormalizedRect box = normalizedRectOf(cv::Rect2d(found), image.cols, image.rows);
    float confidence = confidenceOf(patchCorrelation(patchOf(image, visible), s.seedPatch));
    s.last = AnsweredBox{box, image};
    return answered(TrackedObject{box, confidence});
  } catch (const cv::Exception& e) {
    s.last.reset();
    return unanswered<TrackedObject>(AnalysisOutcome::failed, e.err);
  }
}

}  // namespace quorvel::vision
