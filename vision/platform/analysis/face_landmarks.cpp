// Faces with dlib's HOG frontal-face detector and its 68-point shape model (libdlib-data).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis_support.h"
#include "analysis/face_search.h"
#include "analysis/shape_model_file.h"
#include "frame/vision_error.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

constexpr int kModelUnreadableCode = 415;

// The detector finds faces of about 80 pixels and up. A first look runs on a copy whose longer
// side is at most kQuickSide (cheap, finds the faces of portraits and close-ups); only when it
// finds nothing does a second look run enlarged, to find faces down to about 40 pixels, within
// a budget of pixels. The second look leaves out its pyramid's levels at or below the first
// look's scale: the first look has searched those face sizes.
constexpr double kQuickSide = 960.0;
constexpr double kDetailScale = 2.0;
constexpr double kDetailMaxPixels = 6.0e6;
// The search and the landmarks use at most this many threads: the search's largest level is
// about a third of its work.
constexpr unsigned kMaxWorkers = 4;

// Point ranges of the 68-point model for each region; the nose is built by noseOutline.
struct RegionRange {
  std::vector<NormalizedPoint> FaceLandmarkRegions::*region;
  int first;
  int last;  // inclusive
};
constexpr RegionRange kRegions[] = {
    {&FaceLandmarkRegions::faceContour, 0, 16},   {&FaceLandmarkRegions::leftEyebrow, 17, 21},
    {&FaceLandmarkRegions::rightEyebrow, 22, 26}, {&FaceLandmarkRegions::noseCrest, 27, 30},
    {&FaceLandmarkRegions::leftEye, 36, 41},      {&FaceLandmarkRegions::rightEye, 42, 47},
    {&FaceLandmarkRegions::outerLips, 48, 59},    {&FaceLandmarkRegions::innerLips, 60, 67},
};

// How far the nose's sides lie from the bridge, as shares of half the distance between the inner
// eye corners (39, 42), which is about half the nose's width at the wings: narrower at the
// bridge's upper point (28) than halfway down (29).
constexpr double kBridgeHalfWidth = 0.5;
constexpr double kMidHalfWidth = 0.75;
// The wings' tops lie above the nostrils' outer ends (31, 35) by the tip's height over the
// nostrils' middle (30 over 33), drawn in by this share of the way toward the middle.
constexpr double kWingInset = 0.15;
// Built points stay this far (pixels) inside the nostrils' ends in x, so those ends remain the
// nose's leftmost and rightmost points.
constexpr double kInsideEnds = 0.01;

// The model marks only the nostrils' lower edge (31-35) and the bridge (27-30); the nose's outline
// is built from them: the nostril edge from the image-left wing to the right one, the right wing's
// top, the right side halfway down the bridge and at its upper point, then the same on the left,
// back to the start. No built point lies beyond the nostrils' ends, across the face (along the
// eyes' line) or in x. Pixel positions in the image.
std::vector<cv::Point2d> noseOutline(const dlib::full_object_detection& shape) {
  auto at = [&](int i) {
    const dlib::point& p = shape.part(static_cast<unsigned long>(i));
    return cv::Point2d(p.x(), p.y());
  };
  const cv::Point2d rise = at(30) - at(33);
  const cv::Point2d half = 0.5 * (at(42) - at(39));  // toward the image's right
  const double halfLength = std::hypot(half.x, half.y);
  const cv::Point2d across = halfLength > 0 ? half / halfLength : cv::Point2d(1, 0);
  std::vector<cv::Point2d> out;
  double nearest = std::numeric_limits<double>::max(), farthest = std::numeric_limits<double>::lowest();
  double left = nearest, right = farthest;
  for (int i = 31; i <= 35; ++i) {
    const cv::Point2d p = at(i);
    out.push_back(p);
    nearest = std::min(nearest, across.dot(p)), farthest = std::max(farthest, across.dot(p));
    left = std::min(left, p.x), right = std::max(right, p.x);
  }
  auto within = [&](cv::Point2d q) {
    const double t = across.dot(q);
    q += (std::clamp(t, nearest, farthest) - t) * across;
    q.x = right - left > 2 * kInsideEnds ? std::clamp(q.x, left + kInsideEnds, right - kInsideEnds)
                                         : 0.5 * (left + right);
    return q;
  };
  out.push_back(within(at(35) + rise + kWingInset * (at(33) - at(35))));
  out.push_back(within(at(29) + kMidHalfWidth * half));
  out.push_back(within(at(28) + kBridgeHalfWidth * half));
  out.push_back(within(at(28) - kBridgeHalfWidth * half));
  out.push_back(within(at(29) - kMidHalfWidth * half));
  out.push_back(within(at(31) + rise + kWingInset * (at(33) - at(31))));
  return out;
}

// Detector score (about −0.5 … 3) as 0…1.
float confidenceOfScore(double score) { return static_cast<float>(1.0 / (1.0 + std::exp(-2.0 * score))); }

struct Detection {
  cv::Rect2d box;  // full-image pixels, top-left origin
  double score;
};

// Faces on `gray` resampled by `scale`, within the first `levels` levels of the search's
// pyramid (0: all), in full-image pixels.
std::vector<Detection> detectAt(const dlib::frontal_face_detector& detector, const cv::Mat& gray, double scale,
                                unsigned long levels, unsigned workers) {
  cv::Mat scaled;
  if (scale == 1.0) {
    scaled = gray;
  } else {
    cv::resize(gray, scaled, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  FaceSearchOptions options;
  options.workers = workers;
  options.maxLevels = levels;
  std::vector<Detection> out;
  for (const dlib::rect_detection& d : searchFaces(detector, dlib::cv_image<unsigned char>(scaled), options)) {
    const dlib::rectangle& r = d.rect;
    out.push_back(
        {cv::Rect2d(r.left() / scale, r.top() / scale, r.width() / scale, r.height() / scale), d.detection_confidence});
  }
  return out;
}

// Runs job(i) for i in [0, count) on `workers` threads, the caller's included.
template <class Job>
void forEachIndex(size_t count, unsigned workers, const Job& job) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) job(i);
  };
  runOnThreads(static_cast<unsigned>(std::min<size_t>(std::max(1u, workers), count)), work);
}

}  // namespace

// The shape model: the mapped pack, or dlib's own reader for a file the pack does not know.
struct ShapeModels {
  std::optional<ShapeModel> packed;
  std::optional<dlib::shape_predictor> parsed;

  unsigned long numParts() const { return packed ? packed->numParts() : parsed->num_parts(); }
  dlib::full_object_detection operator()(const dlib::cv_image<unsigned char>& image, const dlib::rectangle& box) const {
    return packed ? (*packed)(image, box) : (*parsed)(image, box);
  }
};

struct FaceLandmarker::Impl {
  // The detector takes a while to build (it decodes its compressed filters) and the shape model
  // to map or, on the first run, to decode; each builds on a thread of its own beside the
  // caller's image decode, and the search waits for them only when it needs them.
  std::shared_future<dlib::frontal_face_detector> detector;
  std::shared_future<std::shared_ptr<const ShapeModels>> shapes;
};

namespace {

std::shared_ptr<const ShapeModels> loadShapes(const std::filesystem::path& path) {
  auto shapes = std::make_shared<ShapeModels>();
  try {
    shapes->packed = loadShapeModel(path, modelSearchPath().front());
    return shapes;
  } catch (const std::exception&) {
    // Not the layout the pack knows: dlib's own reader decides.
  }
  shapes->parsed.emplace();
  try {
    dlib::deserialize(path.string()) >> *shapes->parsed;
  } catch (const std::exception& e) {
    throw VisionError(kVisionErrorDomain, kModelUnreadableCode,
                      "Model file " + path.string() + " could not be read (" + e.what() +
                          "); reinstall it with scripts/install-deps (package libdlib-data).");
  }
  return shapes;
}

}  // namespace

FaceLandmarker::FaceLandmarker() : impl_(std::make_unique<Impl>()) {
  prepareOpenCv();
  std::filesystem::path path = locateModelFile(kFaceShapeModel, "scripts/install-deps (package libdlib-data)");
  impl_->shapes = startAsync([path] { return loadShapes(path); }).share();
  impl_->detector = startAsync([] { return loadFrontalFaceDetector(modelSearchPath().front()); }).share();
}
FaceLandmarker::~FaceLandmarker() {
  if (!impl_) return;
  if (impl_->detector.valid()) impl_->detector.wait();
  if (impl_->shapes.valid()) impl_->shapes.wait();
}
FaceLandmarker::FaceLandmarker(FaceLandmarker&&) noexcept = default;
FaceLandmarker& FaceLandmarker::operator=(FaceLandmarker&&) noexcept = default;

AnalysisAnswer<std::vector<FaceObservation>> FaceLandmarker::detectFaceLandmarks(const PixelBuffer& image) {
  using Faces = std::vector<FaceObservation>;
  if (!hasPixels(image)) return unanswered<Faces>(AnalysisOutcome::emptyImage);
  try {
    cv::Mat gray = grayOf(image);
    const int w = gray.cols;
    const int h = gray.rows;
    const double longSide = std::max(w, h);
    const double quick = std::min(1.0, kQuickSide / longSide);
    const unsigned workers = usableWorkers(kMaxWorkers);
    const dlib::frontal_face_detector& detector = impl_->detector.get();
    std::vector<Detection> found = detectAt(detector, gray, quick, 0, workers);
    if (found.empty()) {
      double scale = std::min(kDetailScale, std::sqrt(kDetailMaxPixels / (static_cast<double>(w) * h)));
      if (scale > quick * 1.25) {
        unsigned long levels = 1;
        while (scale * faceSearchLevelScale(levels) > quick) ++levels;
        found = detectAt(detector, gray, scale, levels, workers);
      }
    }
    if (found.empty()) return answered(Faces{});
    const ShapeModels& shapes = *impl_->shapes.get();

    dlib::cv_image<unsigned char> full(gray);
    Faces faces(found.size());
    forEachIndex(found.size(), workers, [&](size_t at) {
      const Detection& d = found[at];
      FaceObservation& face = faces[at];
      face.boundingBox = normalizedRectOf(d.box, w, h);
      face.confidence = confidenceOfScore(d.score);
      const dlib::rectangle box(
          dlib::drectangle(d.box.x, d.box.y, d.box.x + d.box.width - 1, d.box.y + d.box.height - 1));
      dlib::full_object_detection shape = shapes(full, box);
      if (shape.num_parts() == 68) {
        // Inside the face box, origin at its bottom-left; pixel centres sit at +0.5.
        auto normalized = [&](double x, double y) {
          return NormalizedPoint{(x + 0.5 - d.box.x) / d.box.width, 1.0 - (y + 0.5 - d.box.y) / d.box.height};
        };
        FaceLandmarkRegions regions;
        for (const RegionRange& range : kRegions) {
          auto& points = regions.*(range.region);
          for (int i = range.first; i <= range.last; ++i) {
            const dlib::point& p = shape.part(static_cast<unsigned long>(i));
            points.push_back(normalized(p.x(), p.y()));
          }
        }
        for (const cv::Point2d& p : noseOutline(shape)) regions.nose.push_back(normalized(p.x, p.y));
        face.landmarks = std::move(regions);
      }
    });
    return answered(std::move(faces));
  } catch (const std::exception& e) {
    return unanswered<Faces>(AnalysisOutcome::failed, e.what());
  }
}

}  // namespace quorvel::vision
