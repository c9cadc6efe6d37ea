#include "analysis/phase_correlation.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fftw3.h>
#include <opencv2/imgproc.hpp>

namespace quorvel::vision::analysis_detail {

namespace {

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <typename T>
using FftwArray = std::unique_ptr<T[], FftwFree>;

FftwArray<float> realArray(size_t n) { return FftwArray<float>(fftwf_alloc_real(n)); }
FftwArray<fftwf_complex> complexArray(size_t n) { return FftwArray<fftwf_complex>(fftwf_alloc_complex(n)); }

struct PlanFree {
  void operator()(fftwf_plan_s* p) const { fftwf_destroy_plan(p); }
};
using Plan = std::unique_ptr<fftwf_plan_s, PlanFree>;

// The transforms of one padded size and the window of one image size. Plans are made once per
// size (making them is not thread-safe, running them on other arrays is) and kept for the run.
struct Transforms {
  int rows = 0, cols = 0;  // padded
  cv::Mat window;          // the image's size
  Plan forward, inverse;
};

const Transforms& transformsFor(cv::Size image) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::unique_ptr<Transforms>> made;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Transforms>& t = made[{image.width, image.height}];
  if (!t) {
    t = std::make_unique<Transforms>();
    t->rows = cv::getOptimalDFTSize(image.height);
    t->cols = cv::getOptimalDFTSize(image.width);
    cv::createHanningWindow(t->window, image, CV_32F);
    const size_t n = static_cast<size_t>(t->rows) * static_cast<size_t>(t->cols);
    const size_t half = static_cast<size_t>(t->rows) * static_cast<size_t>(t->cols / 2 + 1);
    // Arrays from fftwf_alloc share the alignment the plans are made for.
    FftwArray<float> real = realArray(n);
    FftwArray<fftwf_complex> spectrum = complexArray(half);
    t->forward.reset(fftwf_plan_dft_r2c_2d(t->rows, t->cols, real.get(), spectrum.get(), FFTW_ESTIMATE));
    t->inverse.reset(fftwf_plan_dft_c2r_2d(t->rows, t->cols, spectrum.get(), real.get(), FFTW_ESTIMATE));
    if (!t->forward || !t->inverse) {
      t.reset();
      throw cv::Exception(cv::Error::StsError, "no transform plan", __func__, __FILE__, __LINE__);
    }
  }
  return *t;
}

// The windowed image in the top-left corner of the zeroed padded array.
void windowed(const cv::Mat& image, const Transforms& t, float* out) {
  for (int j = 0; j < t.rows; ++j) {
    float* o = out + static_cast<size_t>(j) * static_cast<size_t>(t.cols);
    int i = 0;
    if (j < image.rows) {
      const float* p = image.ptr<float>(j);
      const float* w = t.window.ptr<float>(j);
      for (; i < image.cols; ++i) o[i] = p[i] * w[i];
    }
    for (; i < t.cols; ++i) o[i] = 0;
  }
}

}  // namespace

cv::Point2d phaseShift(const cv::Mat& a, const cv::Mat& b) {
  CV_Assert(a.type() == CV_32F && b.type() == CV_32F && a.size() == b.size() && a.rows >= 2 && a.cols >= 2);
  const Transforms& t = transformsFor(a.size());
  const size_t n = static_cast<size_t>(t.rows) * static_cast<size_t>(t.cols);
  const size_t half = static_cast<size_t>(t.rows) * static_cast<size_t>(t.cols / 2 + 1);
  FftwArray<float> real = realArray(n);
  FftwArray<fftwf_complex> fa = complexArray(half), fb = complexArray(half);
  windowed(a, t, real.get());
  fftwf_execute_dft_r2c(t.forward.get(), real.get(), fa.get());
  windowed(b, t, real.get());
  fftwf_execute_dft_r2c(t.forward.get(), real.get(), fb.get());

  // The cross-power spectrum P = A·conj(B), brought to unit size as P·|P| / (|P|² + ε): where the
  // pictures hold next to nothing (|P|² below ε) it fades out instead of adding noise of full weight.
  for (size_t k = 0; k < half; ++k) {
    const float re = fa[k][0] * fb[k][0] + fa[k][1] * fb[k][1];
    const float im = fa[k][1] * fb[k][0] - fa[k][0] * fb[k][1];
    const double size = static_cast<float>(std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im));
    const double scale = size / (size * size + FLT_EPSILON);
    fa[k][0] = static_cast<float>(re * scale);
    fa[k][1] = static_cast<float>(im * scale);
  }
  fftwf_execute_dft_c2r(t.inverse.get(), fa.get(), real.get());

  // The peak, and the centroid of the 5 × 5 box around it, on the correlation with its zero shift
  // moved to the middle (index x there is index x − cols / 2 of the transform, wrapped); the box
  // stops at the edges of that picture.
  size_t peak = 0;
  float best = real[0];
  for (size_t k = 1; k < n; ++k) {
    if (real[k] > best) best = real[k], peak = k;
  }
  const int midX = t.cols / 2, midY = t.rows / 2;
  const int px = (static_cast<int>(peak % static_cast<size_t>(t.cols)) + midX) % t.cols;
  const int py = (static_cast<int>(peak / static_cast<size_t>(t.cols)) + midY) % t.rows;
  double sx = 0, sy = 0, sum = 0;
  for (int y = std::max(py - 2, 0); y <= std::min(py + 2, t.rows - 1); ++y) {
    const float* row = real.get() + static_cast<size_t>((y - midY + t.rows) % t.rows) * static_cast<size_t>(t.cols);
    for (int x = std::max(px - 2, 0); x <= std::min(px + 2, t.cols - 1); ++x) {
      const double v = row[(x - midX + t.cols) % t.cols];
      sx += x * v;
      sy += y * v;
      sum += v;
    }
  }
  sum += DBL_EPSILON;
  return {t.cols / 2.0 - sx / sum, t.rows / 2.0 - sy / sum};
}

}  // namespace quorvel::vision::analysis_detail
