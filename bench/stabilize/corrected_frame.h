// A decoded frame in grey, and the same frame corrected as quorvel-vision stabilize's result
// defines it: turned about its centre by rotation_deg, shifted by (position_dx, position_dy), then
// scaled about its centre by scale_pct. Shared by the benchmark's scoring tools.
#pragma once

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "frame/image_types.h"

namespace stabilize_bench {

struct Correction {
  double dx = 0, dy = 0, rotDeg = 0, scalePct = 100;
};

// One correction a line, "dx dy rotation_deg scale_pct".
inline std::vector<Correction> readCorrections(const std::string& path) {
  std::vector<Correction> corrections;
  std::ifstream in(path);
  Correction k;
  while (in >> k.dx >> k.dy >> k.rotDeg >> k.scalePct) corrections.push_back(k);
  return corrections;
}

inline cv::Mat grayOf(const quorvel::vision::PixelBuffer& frame) {
  cv::Mat bgra(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());
  cv::Mat gray;
  cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
  return gray;
}

// Source pixel p goes to c + s·(R(p − c) + d), R clockwise on screen for a positive angle.
inline cv::Mat corrected(const cv::Mat& gray, const Correction& k) {
  const double a = k.rotDeg * std::numbers::pi / 180, s = k.scalePct / 100;
  const double cx = gray.cols / 2.0, cy = gray.rows / 2.0;
  const double ca = std::cos(a), sa = std::sin(a);
  // Pixel centres sit at +0.5 in the continuous frame the correction is defined on.
  cv::Matx23d m(s * ca, -s * sa, 0, s * sa, s * ca, 0);
  const double px = -cx + 0.5, py = -cy + 0.5;
  m(0, 2) = s * (ca * px - sa * py + k.dx) + cx - 0.5;
  m(1, 2) = s * (sa * px + ca * py + k.dy) + cy - 0.5;
  cv::Mat out;
  cv::warpAffine(gray, out, m, gray.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  return out;
}

}  // namespace stabilize_bench
