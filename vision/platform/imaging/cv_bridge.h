// Zero-copy OpenCV views of the image records, for code inside platform backends only (the
// layer headers in frame/ never expose OpenCV). A view shares the record's memory: it is valid
// while the record lives and is not resized, and writing through a view of a non-const record
// changes the record. PixelBuffer copies share their pixels, so write only into a buffer this
// code has just made.
#pragma once

#include <opencv2/core.hpp>

#include "frame/image_types.h"

namespace quorvel::vision {

// CV_8UC4 (B, G, R, A), with the buffer's bytes per row as the step.
inline cv::Mat matView(PixelBuffer& image) {
  if (image.empty()) return {};
  return cv::Mat(image.height(), image.width(), CV_8UC4, image.data(), image.bytesPerRow());
}
inline cv::Mat matView(const PixelBuffer& image) {
  if (image.empty()) return {};
  return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.data()), image.bytesPerRow());
}

// CV_8UC1, rows of `width` bytes.
inline cv::Mat matView(GrayMask& mask) {
  if (mask.width <= 0 || mask.height <= 0) return {};
  return cv::Mat(mask.height, mask.width, CV_8UC1, mask.pixels.data());
}
inline cv::Mat matView(const GrayMask& mask) {
  if (mask.width <= 0 || mask.height <= 0) return {};
  return cv::Mat(mask.height, mask.width, CV_8UC1, const_cast<uint8_t*>(mask.pixels.data()));
}

// CV_32FC1, rows of `width` floats.
inline cv::Mat matView(FloatPlane& plane) {
  if (plane.width <= 0 || plane.height <= 0) return {};
  return cv::Mat(plane.height, plane.width, CV_32FC1, plane.values.data());
}
inline cv::Mat matView(const FloatPlane& plane) {
  if (plane.width <= 0 || plane.height <= 0) return {};
  return cv::Mat(plane.height, plane.width, CV_32FC1, const_cast<float*>(plane.values.data()));
}

// Records holding a copy of an OpenCV image of the matching type (CV_8UC4, CV_8UC1, CV_32FC1);
// an empty or mismatched image gives an empty record.
inline PixelBuffer pixelBufferFromMat(const cv::Mat& m) {
  if (m.empty() || m.type() != CV_8UC4) return {};
  PixelBuffer out = PixelBuffer::create(m.cols, m.rows);
  m.copyTo(matView(out));
  return out;
}
inline GrayMask grayMaskFromMat(const cv::Mat& m) {
  if (m.empty() || m.type() != CV_8UC1) return {};
  GrayMask out = GrayMask::create(m.cols, m.rows);
  m.copyTo(matView(out));
  return out;
}
inline FloatPlane floatPlaneFromMat(const cv::Mat& m) {
  if (m.empty() || m.type() != CV_32FC1) return {};
  FloatPlane out = FloatPlane::create(m.cols, m.rows);
  m.copyTo(matView(out));
  return out;
}

}  // namespace quorvel::vision
