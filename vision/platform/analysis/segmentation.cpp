// Person and subject masks from the converted segmentation models, run by OpenCV DNN on the CPU.
#include <algorithm>
#include <cmath>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis_support.h"
#include "analysis/model_net.h"
#include "frame/vision_error.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

// A 0…1 plane as grey bytes.
GrayMask grayOfProbability(const cv::Mat& probability) {
  // convertTo rounds and saturates, which foregroundMask relies on: its cubic enlargement can
  // overshoot 0…1, and 1.03 then becomes 255 and −0.02 becomes 0 instead of wrapping round.
  cv::Mat bytes;
  probability.convertTo(bytes, CV_8U, 255.0);
  return grayMaskFromMat(bytes);
}

}  // namespace

namespace analysis_detail {

namespace {
constexpr int kModelUnreadableCode = 415;
}

// Only OpenCV's own errors are turned into a VisionError here; whatever locateModelFile throws
// passes through as it is, being called outside the try.
cv::dnn::Net loadModelNet(const char* fileName) {
  prepareOpenCv();
  std::filesystem::path path = locateModelFile(fileName);
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(path.string());
    // Thrown as OpenCV's own exception so that the handler below reports an empty network in the
    // same words as an unreadable file.
    if (net.empty()) throw cv::Exception(0, "empty network", "readNetFromONNX", __FILE__, __LINE__);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  } catch (const cv::Exception& e) {
    throw VisionError(
        kVisionErrorDomain, kModelUnreadableCode,
        "Model file " + path.string() + " could not be read (" + e.err + "); reinstall it with scripts/fetch-models.");
  }
}

// The whole frame is stretched to `size`, so its proportions are not kept. A 4096×2304 frame
// wanted at 256×144 is halved three times, to 512×288, and the last resize takes it the rest of
// the way.
cv::Mat rgbAt(const PixelBuffer& frame, cv::Size size) {
  cv::Mat reduced = matView(frame);
  // Both sides must be at least four times the target, so a halved picture is still at least twice
  // as large as wanted and the loop never overshoots.
  while (reduced.cols >= 4 * size.width && reduced.rows >= 4 * size.height) {
    cv::Mat half;
    cv::resize(reduced, half, cv::Size(reduced.cols / 2, reduced.rows / 2), 0, 0, cv::INTER_AREA);
    // `reduced` starts as a view of the frame; pointing it at the new picture leaves the frame's
    // pixels untouched.
    reduced = half;
  }
  cv::Mat small;
  cv::resize(reduced, small, size, 0, 0, cv::INTER_AREA);
  cv::Mat rgb;
  cv::cvtColor(small, rgb, cv::COLOR_BGRA2RGB);
  return rgb;
}

}  // namespace analysis_detail

// ---------------------------------------------------------------------------------------------

struct PersonSegmenter::Impl {
  // setInput and forward change the network's state, so calls on one segmenter must not overlap.
  cv::dnn::Net net;
  PersonModel model;
  cv::Size inputSize;
};

PersonSegmenter::PersonSegmenter(PersonModel model) : impl_(std::make_unique<Impl>()) {
  impl_->model = model;
  bool selfie = model == PersonModel::selfie;
  impl_->net = loadModelNet(selfie ? kSelfieSegmentationModel : kMeetSegmentationModel);
  // Width by height, and it has to fit the model loaded above: personMask lays planes of this size
  // over the network's raw output.
  impl_->inputSize = selfie ? cv::Size(256, 256) : cv::Size(256, 144);
}
PersonSegmenter::~PersonSegmenter() = default;
PersonSegmenter::PersonSegmenter(PersonSegmenter&&) noexcept = default;
PersonSegmenter& PersonSegmenter::operator=(PersonSegmenter&&) noexcept = default;

// The mask comes back at the network's input size, not the frame's, unlike foregroundMask's.
AnalysisAnswer<GrayMask> PersonSegmenter::personMask(const PixelBuffer& frame) {
  if (!hasPixels(frame)) return unanswered<GrayMask>(AnalysisOutcome::emptyImage);
  try {
    const cv::Size size = impl_->inputSize;
    impl_->net.setInput(cv::dnn::blobFromImage(rgbAt(frame, size), 1.0 / 255.0));
    cv::Mat out = impl_->net.forward();
    cv::Mat probability;
    if (impl_->model == PersonModel::selfie) {
      // This model's single plane is taken as the probability itself. The Mat only borrows the
      // output's memory, so the clone gives the mask its own.
      probability = cv::Mat(size, CV_32F, out.ptr<float>(0, 0)).clone();
    } else {
      // Two logits per pixel (background, person): the person's softmax share.
      cv::Mat background(size, CV_32F, out.ptr<float>(0, 0));
      cv::Mat person(size, CV_32F, out.ptr<float>(0, 1));
      // Dividing e^p / (e^b + e^p) through by e^p leaves 1 / (1 + e^(b − p)), one exponential per
      // pixel. Logits of 1 and 3 give a difference of −2 and a share of about 0.88.
      cv::Mat diff = background - person;
      cv::exp(diff, diff);
      probability = 1.0 / (1.0 + diff);
    }
    double maxValue = 0;
    cv::minMaxLoc(probability, nullptr, &maxValue);
    if (!std::isfinite(maxValue)) return unanswered<GrayMask>(AnalysisOutcome::nonFinite);
    // One pixel at one half is enough for an answer; the plane is not cut there, so weaker pixels
    // keep their soft values.
    if (maxValue < 0.5) return unanswered<GrayMask>(AnalysisOutcome::nothingFound);
    return answered(grayOfProbability(probability));
  } catch (const cv::Exception& e) {
    return unanswered<GrayMask>(AnalysisOutcome::failed, e.err);
  }
}

// ---------------------------------------------------------------------------------------------

struct SubjectSegmenter::Impl {
  cv::dnn::Net net;
  SubjectSegmenterOptions options;
};

SubjectSegmenter::SubjectSegmenter(SubjectSegmenterOptions options) : impl_(std::make_unique<Impl>()) {
  // The network halves its input six times and joins the halves again: sides divisible by 64.
  options.inputSize = std::clamp((options.inputSize + 32) / 64 * 64, 64, 1024);
  // The rounded size is what gets stored: 300 becomes 320, while 20 rounds to 0 and is raised to
  // 64. Both limits are multiples of 64, so clamping keeps the divisibility.
  impl_->options = options;
  impl_->net = loadModelNet(kSubjectSegmentationModel);
}
SubjectSegmenter::~SubjectSegmenter() = default;
SubjectSegmenter::SubjectSegmenter(SubjectSegmenter&&) noexcept = default;
SubjectSegmenter& SubjectSegmenter::operator=(SubjectSegmenter&&) noexcept = default;

AnalysisAnswer<GrayMask> SubjectSegmenter::foregroundMask(const PixelBuffer& frame) {
  if (!hasPixels(frame)) return unanswered<GrayMask>(AnalysisOutcome::emptyImage);
  try {
    const int side = impl_->options.inputSize;
    const cv::Size size(side, side);
    // The model reads RGB as (x − 128) / 256.
    impl_->net.setInput(cv::dnn::blobFromImage(rgbAt(frame, size), 1.0 / 256.0, cv::Size(), cv::Scalar(128, 128, 128)));
    cv::Mat out = impl_->net.forward();
    // A view into `out`, which must stay alive and unchanged while the plane is read below.
    cv::Mat saliency(size, CV_32F, out.ptr<float>(0, 0));
    double maxValue = 0;
    cv::minMaxLoc(saliency, nullptr, &maxValue);
    if (!std::isfinite(maxValue)) return unanswered<GrayMask>(AnalysisOutcome::nonFinite);

    // Instances: connected regions of the mask above one half, big enough to be a subject.
    cv::Mat binary = saliency > 0.5f;
    cv::Mat labels, stats, centroids;
    // Cells touching only at a corner count as joined (8). `count` includes the background, label
    // 0.
    int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    // Measured in the network's cells, not the frame's pixels: a fraction of 0.01 at side 320 asks
    // for 1024 cells.
    const double minArea = impl_->options.minInstanceFraction * side * side;
    std::vector<uint8_t> keep(static_cast<size_t>(count), 0);
    int instances = 0;
    // Starting at 1 leaves keep[0] at zero, so the background is never kept however large it is.
    for (int i = 1; i < count; ++i) {
      if (stats.at<int>(i, cv::CC_STAT_AREA) >= minArea) {
        keep[static_cast<size_t>(i)] = 1;
        ++instances;
      }
    }
    if (instances == 0) return unanswered<GrayMask>(AnalysisOutcome::nothingFound);

    // The soft mask around the kept instances; specks left out fall to zero.
    cv::Mat kept(size, CV_8U);
    for (int y = 0; y < side; ++y) {
      const int* label = labels.ptr<int>(y);
      uint8_t* row = kept.ptr<uint8_t>(y);
      for (int x = 0; x < side; ++x) row[x] = keep[static_cast<size_t>(label[x])] ? 255 : 0;
    }
    // Grows the kept regions by three cells, so the soft edge below one half, which the threshold
    // cut away, survives around them.
    cv::dilate(kept, kept, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    cv::Mat soft;
    saliency.copyTo(soft);
    soft.setTo(0, kept == 0);
    cv::Mat full;
    // Cubic: bilinear enlargement shows the model's cells as a grid on large frames.
    cv::resize(soft, full, cv::Size(frame.width(), frame.height()), 0, 0, cv::INTER_CUBIC);
    return answered(grayOfProbability(full));
  } catch (const cv::Exception& e) {
    return unanswered<GrayMask>(AnalysisOutcome::failed, e.err);
  }
}

}  // namespace quorvel::vision
