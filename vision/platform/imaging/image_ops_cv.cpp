// The image operations of frame/image_ops.h on OpenCV's core and imgproc.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cv_bridge.h"
#include "frame/image_ops.h"
#include "imaging_support.h"

namespace quorvel::vision {
namespace {

bool hasPixels(const FloatPlane& p) {
  return p.width > 0 && p.height > 0 && p.values.size() == static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
}
bool hasPixels(const GrayMask& m) {
  return m.width > 0 && m.height > 0 && m.pixels.size() == static_cast<size_t>(m.width) * static_cast<size_t>(m.height);
}
bool hasPixels(const PixelBuffer& b) { return !b.empty(); }

uint8_t toByte(float v) {
  // half away from zero, then clamped; NaN reads as 0 (the sum is positive, so truncation is
  // the floor)
  if (!(v > 0)) return 0;
  float scaled = v * 255.0f;
  if (scaled >= 255.0f) return 255;
  return static_cast<uint8_t>(scaled + 0.5f);
}

// The Gaussian's taps for offsets −reach…reach (reach = ⌈3σ⌉), normalised to sum 1, for an
// axis of `length` pixels with edges extended. An offset of `length` or more lands on the edge
// pixel from every position, so all taps beyond ±length are added into the taps at ±length:
// the result is the same, and the kernel never grows past the image however large σ is
// (infinite σ included). Sizes are worked out in double, so nothing overflows.
cv::Mat gaussianTaps(double sigma, int length) {
  const double reach = std::ceil(3.0 * sigma);
  const int kept = static_cast<int>(std::min(reach, static_cast<double>(length)));
  std::vector<double> taps(static_cast<size_t>(kept) + 1);
  const bool flat = !std::isfinite(sigma) || sigma > 1e150;  // every tap weighs the same
  auto weight = [&](double d) { return flat ? 1.0 : std::exp(-0.5 * (d / sigma) * (d / sigma)); };
  for (int d = 0; d <= kept; ++d) taps[static_cast<size_t>(d)] = weight(d);
  double tail = 0;  // the weight of the offsets kept + 1 … reach, one side
  if (reach > kept) {
    const double count = reach - kept;
    if (flat) {
      tail = count;
    } else if (count <= 1e6) {
      for (double d = kept + 1; d <= reach; d += 1) tail += weight(d);
    } else {
      const double k = sigma * std::sqrt(2.0);
      tail = sigma * std::sqrt(M_PI / 2.0) * (std::erf((reach + 0.5) / k) - std::erf((kept + 0.5) / k));
    }
  }
  cv::Mat kernel(2 * kept + 1, 1, CV_64F, cv::Scalar(0));
  if (!std::isfinite(tail)) {  // an infinite σ: all the weight sits on the edge pixels
    kernel.at<double>(0) += 0.5;
    kernel.at<double>(2 * kept) += 0.5;
    return kernel;
  }
  taps[static_cast<size_t>(kept)] += tail;
  double sum = taps[0];
  for (int d = 1; d <= kept; ++d) sum += 2 * taps[static_cast<size_t>(d)];
  for (int d = -kept; d <= kept; ++d) kernel.at<double>(d + kept) = taps[static_cast<size_t>(std::abs(d))] / sum;
  return kernel;
}

// Up to this σ the Gaussian is applied tap by tap (at most 49 taps); above it, as three box
// passes, whose cost does not grow with σ. Three boxes of matched variance stay within about 3 %
// of the Gaussian's peak, which a feathered edge this soft does not show.
constexpr double kLargestTapSigma = 8.0;
// A box wider than this reaches the edge pixels from everywhere in any picture; wider boxes only
// move the weights toward the two edges, which the cap keeps within 1e-6 of the limit.
constexpr double kLargestBoxRadius = 1e9;

// Radii of three boxes whose variances add up to σ² (the widths 2r + 1 are the odd integers
// around the ideal width, m passes of the narrower and the rest of the wider).
std::array<double, 3> boxRadiiForSigma(double sigma) {
  constexpr int n = 3;
  const double variance = 12.0 * sigma * sigma;
  double lower = std::floor(std::sqrt(variance / n + 1.0));
  if (std::fmod(lower, 2.0) == 0) lower -= 1;
  const double m = std::round((variance - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4.0));
  std::array<double, 3> radii{};
  for (int i = 0; i < n; ++i) {
    const double width = i < m ? lower : lower + 2;
    radii[static_cast<size_t>(i)] = std::min((width - 1) / 2, kLargestBoxRadius);
  }
  return radii;
}

// One box pass with edges extended: each value becomes the mean of the 2r + 1 values around it,
// the ones beyond an edge being that edge's value. Running sums, so any radius costs the same.
void boxPassAlongRows(cv::Mat& plane, double r) {
  const int n = plane.cols;
  std::vector<float> line(static_cast<size_t>(n));
  const double scale = 1.0 / (2.0 * r + 1.0);
  for (int y = 0; y < plane.rows; ++y) {
    float* row = plane.ptr<float>(y);
    std::copy(row, row + n, line.begin());
    auto at = [&](double i) { return static_cast<double>(line[static_cast<size_t>(std::clamp(i, 0.0, n - 1.0))]); };
    // The window of x = 0: r copies of the first value, then values 0 … r.
    double sum = r * line[0];
    for (double i = 0; i <= r; ++i) {
      if (i >= n - 1) {
        sum += (r - i + 1) * line[static_cast<size_t>(n - 1)];
        break;
      }
      sum += line[static_cast<size_t>(i)];
    }
    for (int x = 0; x < n; ++x) {
      row[x] = static_cast<float>(sum * scale);
      sum += at(x + r + 1) - at(x - r);
    }
  }
}

void boxPassAlongColumns(cv::Mat& plane, double r) {
  const int n = plane.rows, w = plane.cols;
  const cv::Mat source = plane.clone();
  const double scale = 1.0 / (2.0 * r + 1.0);
  auto rowAt = [&](double i) { return source.ptr<float>(static_cast<int>(std::clamp(i, 0.0, n - 1.0))); };
  std::vector<double> sum(static_cast<size_t>(w), 0.0);
  // The window of y = 0, as along the rows.
  const float* first = source.ptr<float>(0);
  for (int x = 0; x < w; ++x) sum[static_cast<size_t>(x)] = r * first[x];
  for (double i = 0; i <= r; ++i) {
    const float* row = rowAt(i);
    const double copies = i >= n - 1 ? r - i + 1 : 1;
    for (int x = 0; x < w; ++x) sum[static_cast<size_t>(x)] += copies * row[x];
    if (i >= n - 1) break;
  }
  for (int y = 0; y < n; ++y) {
    float* out = plane.ptr<float>(y);
    const float* entering = rowAt(y + r + 1);
    const float* leaving = rowAt(y - r);
    for (int x = 0; x < w; ++x) {
      double& s = sum[static_cast<size_t>(x)];
      out[x] = static_cast<float>(s * scale);
      s += static_cast<double>(entering[x]) - leaving[x];
    }
  }
}

cv::Mat gaussianBlurMat(const cv::Mat& src, double radius) {
  cv::Mat out;
  if (radius <= kLargestTapSigma) {
    cv::sepFilter2D(src, out, -1, gaussianTaps(radius, src.cols), gaussianTaps(radius, src.rows), cv::Point(-1, -1), 0,
                    cv::BORDER_REPLICATE);
    return out;
  }
  src.convertTo(out, CV_32F);
  for (double r : boxRadiiForSigma(std::min(radius, 1e150))) {
    if (r < 1) continue;
    boxPassAlongRows(out, r);
    boxPassAlongColumns(out, r);
  }
  if (src.type() != CV_32F) out.convertTo(out, src.type());
  return out;
}

// Offsets within `radius`, as a disc-shaped structuring element.
// A disc wider than the image's diagonal reaches the same pixels as one of the diagonal's size.
cv::Mat discElement(double radius, const cv::Size& image) {
  radius = std::min(radius, std::ceil(std::hypot(image.width, image.height)));
  int r = static_cast<int>(std::floor(radius));
  cv::Mat element(2 * r + 1, 2 * r + 1, CV_8UC1, cv::Scalar(0));
  double r2 = radius * radius;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      if (dx * dx + dy * dy <= r2) element.at<uint8_t>(dy + r, dx + r) = 1;
    }
  }
  return element;
}

template <class Image>
Image morphology(const Image& image, double radius, int op) {
  if (!hasPixels(image) || !(radius >= 1.0)) return image;
  Image out = image;
  cv::morphologyEx(matView(image), matView(out), op, discElement(radius, matView(image).size()), cv::Point(-1, -1), 1,
                   cv::BORDER_REPLICATE);
  return out;
}

// Each pixel of the rect, or zero outside the source.
cv::Mat cropMat(const cv::Mat& src, const PixelRect& rect) {
  cv::Mat out(rect.height, rect.width, src.type(), cv::Scalar::all(0));
  cv::Rect wanted(rect.x, rect.y, rect.width, rect.height);
  cv::Rect inside = wanted & cv::Rect(0, 0, src.cols, src.rows);
  if (inside.area() > 0)
    src(inside).copyTo(out(cv::Rect(inside.x - rect.x, inside.y - rect.y, inside.width, inside.height)));
  return out;
}

cv::Mat scaleMat(const cv::Mat& src, int width, int height, int enlarging = cv::INTER_LINEAR) {
  cv::Mat out;
  bool shrinking = width <= src.cols && height <= src.rows;
  cv::resize(src, out, cv::Size(width, height), 0, 0, shrinking ? cv::INTER_AREA : enlarging);
  return out;
}

// The three weighted channels of every byte value, the same products the sum would form.
struct LumaTables {
  double red[256], green[256], blue[256];
  LumaTables() {
    for (int v = 0; v < 256; ++v) {
      red[v] = 0.2126 * v;
      green[v] = 0.7152 * v;
      blue[v] = 0.0722 * v;
    }
  }
};
const LumaTables kLuma;

uint8_t lumaByte(const uint8_t* bgra) {
  double y = kLuma.red[bgra[2]] + kLuma.green[bgra[1]] + kLuma.blue[bgra[0]];
  return static_cast<uint8_t>(std::min(255.0, y + 0.5));
}

template <class Mask>
PixelBuffer blend(const PixelBuffer& source, const Mask& mask, float (*valueAt)(const Mask&, int, int)) {
  if (!hasPixels(source)) return {};
  PixelBuffer out = PixelBuffer::create(source.width(), source.height());
  for (int y = 0; y < source.height(); ++y) {
    const uint8_t* s = source.row(y);
    uint8_t* d = out.row(y);
    for (int x = 0; x < source.width(); ++x) {
      float m = (x < mask.width && y < mask.height) ? valueAt(mask, x, y) : 0.0f;
      m = std::clamp(std::isnan(m) ? 0.0f : m, 0.0f, 1.0f);
      for (int ch = 0; ch < 4; ++ch) d[x * 4 + ch] = static_cast<uint8_t>(std::floor(s[x * 4 + ch] * m + 0.5f));
    }
  }
  return out;
}

}  // namespace

FloatPlane gaussianBlur(const FloatPlane& plane, double radius) {
  imaging::silenceOpenCvLogging();
  if (!hasPixels(plane) || !(radius > 0)) return plane;
  return floatPlaneFromMat(gaussianBlurMat(matView(plane), radius));
}

GrayMask gaussianBlur(const GrayMask& mask, double radius) {
  imaging::silenceOpenCvLogging();
  if (!hasPixels(mask) || !(radius > 0)) return mask;
  // Blurred in floats so a wide, soft edge does not band.
  cv::Mat f;
  matView(mask).convertTo(f, CV_32F, 1.0 / 255.0);
  return renderGrayMask(floatPlaneFromMat(gaussianBlurMat(f, radius)));
}

FloatPlane morphologyMinimum(const FloatPlane& plane, double radius) {
  return morphology(plane, radius, cv::MORPH_ERODE);
}
FloatPlane morphologyMaximum(const FloatPlane& plane, double radius) {
  return morphology(plane, radius, cv::MORPH_DILATE);
}

FloatPlane colorControls(const FloatPlane& plane, double contrast) {
  FloatPlane out = plane;
  float k = static_cast<float>(contrast);
  for (float& v : out.values) v = (v - 0.5f) * k + 0.5f;
  return out;
}

PixelBuffer colorControls(const PixelBuffer& image, double contrast, double saturation) {
  if (!hasPixels(image)) return {};
  PixelBuffer out = PixelBuffer::create(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y) {
    const uint8_t* s = image.row(y);
    uint8_t* d = out.row(y);
    for (int x = 0; x < image.width(); ++x) {
      const uint8_t* p = s + x * 4;
      double luma = (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) / 255.0;
      for (int ch = 0; ch < 3; ++ch) {
        double c = luma + saturation * (p[ch] / 255.0 - luma);
        c = (c - 0.5) * contrast + 0.5;
        d[x * 4 + ch] = toByte(static_cast<float>(c));
      }
      d[x * 4 + 3] = p[3];
    }
  }
  return out;
}

FloatPlane colorClamp(const FloatPlane& plane, float lo, float hi) {
  FloatPlane out = plane;
  for (float& v : out.values) v = std::min(std::max(v, lo), hi);
  return out;
}

FloatPlane invert(const FloatPlane& plane) {
  FloatPlane out = plane;
  for (float& v : out.values) v = 1.0f - v;
  return out;
}

GrayMask invert(const GrayMask& mask) {
  GrayMask out = mask;
  for (uint8_t& v : out.pixels) v = static_cast<uint8_t>(255 - v);
  return out;
}

PixelBuffer invert(const PixelBuffer& image) {
  if (!hasPixels(image)) return {};
  PixelBuffer out = PixelBuffer::create(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y) {
    const uint8_t* s = image.row(y);
    uint8_t* d = out.row(y);
    for (int x = 0; x < image.width(); ++x) {
      for (int ch = 0; ch < 3; ++ch) d[x * 4 + ch] = static_cast<uint8_t>(255 - s[x * 4 + ch]);
      d[x * 4 + 3] = s[x * 4 + 3];
    }
  }
  return out;
}

PixelBuffer blendWithMask(const PixelBuffer& source, const FloatPlane& mask) {
  return blend<FloatPlane>(source, mask, [](const FloatPlane& m, int x, int y) { return m.at(x, y); });
}

PixelBuffer blendWithMask(const PixelBuffer& source, const GrayMask& mask) {
  return blend<GrayMask>(source, mask, [](const GrayMask& m, int x, int y) { return m.at(x, y) / 255.0f; });
}

PixelBuffer crop(const PixelBuffer& image, const PixelRect& rect) {
  if (!hasPixels(image) || rect.width <= 0 || rect.height <= 0) return {};
  return pixelBufferFromMat(cropMat(matView(image), rect));
}
FloatPlane crop(const FloatPlane& plane, const PixelRect& rect) {
  if (!hasPixels(plane) || rect.width <= 0 || rect.height <= 0) return {};
  return floatPlaneFromMat(cropMat(matView(plane), rect));
}

PixelBuffer scale(const PixelBuffer& image, int width, int height) {
  if (!hasPixels(image) || width < 1 || height < 1) return {};
  return pixelBufferFromMat(scaleMat(matView(image), width, height));
}
GrayMask scale(const GrayMask& mask, int width, int height) {
  if (!hasPixels(mask) || width < 1 || height < 1) return {};
  // Bilinear steps show as a grid of the mask's cells once it is enlarged many times (a model's
  // 256-pixel mask on a 4K frame); cubic interpolation bends smoothly across them.
  return grayMaskFromMat(scaleMat(matView(mask), width, height, cv::INTER_CUBIC));
}
FloatPlane scale(const FloatPlane& plane, int width, int height) {
  if (!hasPixels(plane) || width < 1 || height < 1) return {};
  return floatPlaneFromMat(scaleMat(matView(plane), width, height));
}

PixelBuffer warpAffine(const PixelBuffer& image, const AffineTransform& t, int width, int height) {
  if (!hasPixels(image) || width < 1 || height < 1) return {};
  // OpenCV's pixel centres are at integers, ours at +0.5: shift in, transform, shift out.
  AffineTransform m = concatTransforms(concatTransforms(AffineTransform::translation(0.5, 0.5), t),
                                       AffineTransform::translation(-0.5, -0.5));
  cv::Matx23d forward(m.a, m.c, m.tx, m.b, m.d, m.ty);
  cv::Mat out;
  cv::warpAffine(matView(image), out, forward, cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  return pixelBufferFromMat(out);
}

GrayMask renderGrayMask(const FloatPlane& plane) {
  if (!hasPixels(plane)) return {};
  GrayMask out = GrayMask::create(plane.width, plane.height);
  for (size_t i = 0; i < plane.values.size(); ++i) out.pixels[i] = toByte(plane.values[i]);
  return out;
}

GrayMask renderGrayMask(const PixelBuffer& image) {
  if (!hasPixels(image)) return {};
  GrayMask out = GrayMask::create(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y) {
    const uint8_t* s = image.row(y);
    for (int x = 0; x < image.width(); ++x) out.at(x, y) = lumaByte(s + x * 4);
  }
  return out;
}

FloatPlane renderFloatPlane(const GrayMask& mask) {
  if (!hasPixels(mask)) return {};
  FloatPlane out = FloatPlane::create(mask.width, mask.height);
  constexpr float kStep = 1.0f / 255.0f;
  for (size_t i = 0; i < mask.pixels.size(); ++i) out.values[i] = static_cast<float>(mask.pixels[i]) * kStep;
  return out;
}

FloatPlane renderFloatPlane(const PixelBuffer& image) { return renderFloatPlane(renderGrayMask(image)); }

PixelBuffer renderBgra(const GrayMask& mask) {
  if (!hasPixels(mask)) return {};
  PixelBuffer out = PixelBuffer::create(mask.width, mask.height);
  for (int y = 0; y < mask.height; ++y) {
    uint8_t* d = out.row(y);
    for (int x = 0; x < mask.width; ++x) {
      uint8_t v = mask.at(x, y);
      d[x * 4 + 0] = v;
      d[x * 4 + 1] = v;
      d[x * 4 + 2] = v;
      d[x * 4 + 3] = 255;
    }
  }
  return out;
}

}  // namespace quorvel::vision
