// The person matte of a video from the recurrent matting network (rvm.onnx), run by OpenCV DNN on
// the CPU. The converted graph is the network's low-resolution part alone, at any size whose sides
// are multiples of 16: in the RGB picture (1 × 3 × h × w, 0…1) and four recurrent states, out the
// alpha at h × w and the next states. The alpha is brought to the frame's size here, as the
// network's own refiner does: a fast guided filter fitted at the network's size, with the
// picture's grey levels as guide, its coefficients enlarged and applied to the frame's grey
// levels at full resolution.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis_support.h"
#include "analysis/model_net.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {

// The recurrent states: channels and how far each is reduced from the network's input.
struct StateShape {
  const char* input;
  const char* output;
  int channels;
  int factor;
};
constexpr std::array<StateShape, 4> kStates{
    {{"r1i", "r1o", 16, 2}, {"r2i", "r2o", 20, 4}, {"r3i", "r3o", 40, 8}, {"r4i", "r4o", 64, 16}}};

constexpr int kSideMultiple = 16;
// The guided filter at the network's size: a 3 × 3 window and the regularisation the network's
// refiner was trained with.
constexpr int kGuideWindow = 3;
constexpr double kGuideEps = 1e-5;
const cv::Size kThumbnail(64, 48);

int roundedSide(double side) {
  return std::max(kSideMultiple, static_cast<int>(std::lround(side / kSideMultiple)) * kSideMultiple);
}

cv::Mat boxMean(const cv::Mat& plane) {
  cv::Mat out;
  cv::boxFilter(plane, out, CV_32F, cv::Size(kGuideWindow, kGuideWindow), cv::Point(-1, -1), true,
                cv::BORDER_REPLICATE);
  return out;
}

// One axis of a half-pixel cubic (Catmull-Rom) enlargement: for each output index, four source
// indices (clamped to the edges) and their weights. Bilinear coefficients would bend the alpha on
// every network sample, a faint grid on a 4K frame; cubic ones bend smoothly.
struct CubicTaps {
  std::vector<std::array<int, 4>> index;
  std::vector<std::array<float, 4>> weight;
};

CubicTaps cubicTaps(int sourceSize, int targetSize) {
  CubicTaps taps;
  taps.index.resize(static_cast<size_t>(targetSize));
  taps.weight.resize(static_cast<size_t>(targetSize));
  const double step = static_cast<double>(sourceSize) / targetSize;
  for (int i = 0; i < targetSize; ++i) {
    const double s = (i + 0.5) * step - 0.5;
    const int base = static_cast<int>(std::floor(s));
    const double t = s - base, t2 = t * t, t3 = t2 * t;
    const double w[4] = {(-t3 + 2 * t2 - t) / 2, (3 * t3 - 5 * t2 + 2) / 2, (-3 * t3 + 4 * t2 + t) / 2, (t3 - t2) / 2};
    for (int k = 0; k < 4; ++k) {
      taps.index[static_cast<size_t>(i)][static_cast<size_t>(k)] = std::clamp(base - 1 + k, 0, sourceSize - 1);
      taps.weight[static_cast<size_t>(i)][static_cast<size_t>(k)] = static_cast<float>(w[k]);
    }
  }
  return taps;
}

// alpha = A · I + b at the frame's size, I the frame's grey level (mean of R, G and B), A and b the
// guided filter's coefficients enlarged, clamped to [0, 1] and written as bytes. Rows are done in
// bands on the worker pool; nothing frame-sized is held but the answer.
GrayMask applyGuidedCoefficients(const cv::Mat& a, const cv::Mat& b, const PixelBuffer& frame) {
  const int width = frame.width(), height = frame.height();
  GrayMask out = GrayMask::create(width, height);
  const CubicTaps columns = cubicTaps(a.cols, width);
  const CubicTaps rows = cubicTaps(a.rows, height);
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& range) {
    std::vector<float> rowA(static_cast<size_t>(a.cols)), rowB(static_cast<size_t>(a.cols));
    for (int y = range.start; y < range.end; ++y) {
      const auto& ry = rows.index[static_cast<size_t>(y)];
      const auto& wy = rows.weight[static_cast<size_t>(y)];
      const float* a0 = a.ptr<float>(ry[0]);
      const float* a1 = a.ptr<float>(ry[1]);
      const float* a2 = a.ptr<float>(ry[2]);
      const float* a3 = a.ptr<float>(ry[3]);
      const float* b0 = b.ptr<float>(ry[0]);
      const float* b1 = b.ptr<float>(ry[1]);
      const float* b2 = b.ptr<float>(ry[2]);
      const float* b3 = b.ptr<float>(ry[3]);
      for (int x = 0; x < a.cols; ++x) {
        rowA[static_cast<size_t>(x)] = wy[0] * a0[x] + wy[1] * a1[x] + wy[2] * a2[x] + wy[3] * a3[x];
        rowB[static_cast<size_t>(x)] = wy[0] * b0[x] + wy[1] * b1[x] + wy[2] * b2[x] + wy[3] * b3[x];
      }
      const uint8_t* source = frame.row(y);
      uint8_t* target = &out.at(0, y);
      for (int x = 0; x < width; ++x) {
        const auto& cx = columns.index[static_cast<size_t>(x)];
        const auto& wx = columns.weight[static_cast<size_t>(x)];
        float ax = 0, bx = 0;
        for (size_t k = 0; k < 4; ++k) {
          ax += wx[k] * rowA[static_cast<size_t>(cx[k])];
          bx += wx[k] * rowB[static_cast<size_t>(cx[k])];
        }
        const uint8_t* p = source + static_cast<size_t>(x) * 4;
        const float grey = static_cast<float>(p[0] + p[1] + p[2]) * (1.0f / 765.0f);
        const float alpha = std::clamp(ax * grey + bx, 0.0f, 1.0f);
        target[x] = static_cast<uint8_t>(alpha * 255.0f + 0.5f);
      }
    }
  });
  return out;
}

}  // namespace

NetworkSize personMatteNetworkSize(int width, int height, const PersonMatteOptions& options) {
  if (width <= 0 || height <= 0) return {};
  const double longer = std::max(width, height);
  const bool small = static_cast<double>(width) * height <= options.smallFramePixels;
  const int floor = small ? std::max(options.minNetworkSide, options.minNetworkSideSmall) : options.minNetworkSide;
  double target = std::clamp(longer * options.networkShare, static_cast<double>(floor),
                             static_cast<double>(std::max(floor, options.maxNetworkSide)));
  target = std::min(target, longer);
  const double k = target / longer;
  return {roundedSide(width * k), roundedSide(height * k)};
}

struct PersonMatter::Impl {
  cv::dnn::Net net;
  PersonMatteOptions options;
  cv::Size frameSize;
  std::vector<cv::Mat> states;  // empty until a shot starts
  cv::Mat thumbnail;            // the previous frame's grey levels at kThumbnail
};

PersonMatter::PersonMatter(PersonMatteOptions options) : impl_(std::make_unique<Impl>()) {
  options.settlingPasses = std::max(options.settlingPasses, 1);
  impl_->options = options;
  impl_->net = loadModelNet(kVideoMattingModel);
}
PersonMatter::~PersonMatter() = default;
PersonMatter::PersonMatter(PersonMatter&&) noexcept = default;
PersonMatter& PersonMatter::operator=(PersonMatter&&) noexcept = default;

void PersonMatter::restart() { impl_->states.clear(); }

AnalysisAnswer<GrayMask> PersonMatter::personMatte(const PixelBuffer& frame) {
  if (!hasPixels(frame)) return unanswered<GrayMask>(AnalysisOutcome::emptyImage);
  Impl& m = *impl_;
  try {
    const NetworkSize size = personMatteNetworkSize(frame.width(), frame.height(), m.options);
    const cv::Size netSize(size.width, size.height);
    cv::Mat rgb;
    rgbAt(frame, netSize).convertTo(rgb, CV_32FC3, 1.0 / 255.0);
    cv::Mat grey;
    cv::transform(rgb, grey, cv::Matx13f(1.0f / 3, 1.0f / 3, 1.0f / 3));
    cv::Mat thumbnail;
    cv::resize(grey, thumbnail, kThumbnail, 0, 0, cv::INTER_AREA);

    const cv::Size frameSize(frame.width(), frame.height());
    const bool newShot = m.states.empty() || frameSize != m.frameSize ||
                         cv::norm(thumbnail, m.thumbnail, cv::NORM_L1) / thumbnail.total() > m.options.cutDifference;
    m.frameSize = frameSize;
    m.thumbnail = thumbnail;
    if (newShot) {
      m.states.clear();
      for (const StateShape& s : kStates) {
        const int shape[4] = {1, s.channels, size.height / s.factor, size.width / s.factor};
        m.states.emplace_back(4, shape, CV_32F, cv::Scalar(0));
      }
    }

    const cv::Mat blob = cv::dnn::blobFromImage(rgb);
    static const std::vector<cv::String> outputs{"pha", "r1o", "r2o", "r3o", "r4o"};
    std::vector<cv::Mat> results;
    for (int pass = 0; pass < (newShot ? m.options.settlingPasses : 1); ++pass) {
      m.net.setInput(blob, "src");
      for (size_t i = 0; i < kStates.size(); ++i) m.net.setInput(m.states[i], kStates[i].input);
      m.net.forward(results, outputs);
      // The outputs live in the network's buffers, which the next run reuses.
      for (size_t i = 0; i < kStates.size(); ++i) m.states[i] = results[i + 1].clone();
    }
    const cv::Mat alpha(netSize, CV_32F, results[0].ptr<float>());
    double maxAlpha = 0;
    cv::minMaxLoc(alpha, nullptr, &maxAlpha);
    if (!std::isfinite(maxAlpha)) {
      m.states.clear();
      return unanswered<GrayMask>(AnalysisOutcome::nonFinite);
    }
    const std::string detail = newShot ? "new shot" : "";
    if (maxAlpha < 0.5) return unanswered<GrayMask>(AnalysisOutcome::nothingFound, detail);

    // The fast guided filter: alpha ≈ A · I + b over each 3 × 3 window of the network's picture.
    const cv::Mat meanI = boxMean(grey), meanP = boxMean(alpha);
    const cv::Mat covIP = boxMean(grey.mul(alpha)) - meanI.mul(meanP);
    const cv::Mat varI = boxMean(grey.mul(grey)) - meanI.mul(meanI);
    const cv::Mat a = covIP / (varI + kGuideEps);
    const cv::Mat b = meanP - a.mul(meanI);
    AnalysisAnswer<GrayMask> answer = answered(applyGuidedCoefficients(a, b, frame));
    answer.detail = detail;
    return answer;
  } catch (const cv::Exception& e) {
    m.states.clear();
    return unanswered<GrayMask>(AnalysisOutcome::failed, e.err);
  }
}

}  // namespace quorvel::vision
