/*
 * Prepares images for the analysis tests and turns their results into numbers an assertion can
 * bound. Photos and seeded noise start as BGR, may be warped by a known shift, and are copied into
 * a BGRA buffer. Masks and boxes are reduced to ratios between 0 and 1.
 */
#include "analysis_test_images.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace quorvel::vision::analysis_testing {

PixelBuffer bufferOf(const cv::Mat& image) {
  cv::Mat bgra;
  if (image.channels() == 4) {
    bgra = image;
  } else {
    cv::cvtColor(image, bgra, image.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA);
  }
  PixelBuffer out = PixelBuffer::create(bgra.cols, bgra.rows);
  // Copied row by row because either side may pad its rows, as a cropped Mat does.
  for (int y = 0; y < bgra.rows; ++y) std::memcpy(out.row(y), bgra.ptr(y), static_cast<size_t>(bgra.cols) * 4);
  return out;
}

cv::Mat readPhoto(const std::filesystem::path& path) { return cv::imread(path.string(), cv::IMREAD_COLOR); }

cv::Mat texture(cv::Size size, int seed, double blurSigma) {
  cv::RNG rng(static_cast<uint64_t>(seed));
  cv::Mat noise(size, CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat out;
  cv::GaussianBlur(noise, out, cv::Size(), blurSigma);
  // Blurring pulls the noise towards mid-grey, so the contrast is stretched back to 0–255.
  cv::normalize(out, out, 0, 255, cv::NORM_MINMAX);
  return out;
}

cv::Mat shifted(const cv::Mat& image, double dx, double dy) {
  cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(image, out, m, image.size(), cv::INTER_LANCZOS4, cv::BORDER_REFLECT);
  return out;
}

double coverage(const GrayMask& mask, const cv::Rect& box) {
  int selected = 0;
  int total = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) {
      ++total;
      if (mask.at(x, y) >= 128) ++selected;
    }
  }
  return total == 0 ? 0.0 : static_cast<double>(selected) / total;
}

double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  double inter = (a & b).area();
  double uni = a.area() + b.area() - inter;
  return uni <= 0 ? 0.0 : inter / uni;
}

cv::Rect2d pixelBox(const NormalizedRect& r, int w, int h) {
  // The flip needs the box's top edge: y 0.1 and height 0.3 in a 100-pixel image give (1 − 0.1 −
  // 0.3) × 100 = 60.
  return {r.x * w, (1.0 - r.y - r.height) * h, r.width * w, r.height * h};
}

}  // namespace quorvel::vision::analysis_testing
