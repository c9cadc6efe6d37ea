/*
 * Turns per-frame camera positions into a smoother target path, measures shake about a straight
 * line, and finds which part of a shifted and rotated frame still holds picture.
 * smoothCameraTrajectory takes a line from fitLinearTrend, smooths what is left with
 * gaussianSmoothZeroPadded at the width trajectorySmoothingSigma gives, and adds the line back.
 * computeDetrendedRms uses the same line fit on two series. The functions keep no state between
 * calls, so their order is free.
 */
#include "stabilize/trajectory.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::vision {

std::optional<ImageRect> intersectRects(const std::optional<ImageRect>& a, const std::optional<ImageRect>& b) {
  if (!a || !b) return std::nullopt;
  double x0 = std::max(a->x, b->x);
  double y0 = std::max(a->y, b->y);
  double x1 = std::min(a->x + a->width, b->x + b->width);
  double y1 = std::min(a->y + a->height, b->y + b->height);
  // Rectangles that only touch, or do not meet, share no area.
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  return ImageRect{x0, y0, x1 - x0, y1 - y0};
}

LinearTrend fitLinearTrend(const std::vector<double>& values) {
  size_t n = values.size();
  if (n == 0) return {};
  if (n == 1) return {values[0], 0};
  double sum = 0;
  for (double v : values) sum += v;
  double mean = sum / static_cast<double>(n);
  // Mean of the indices 0 to n - 1, so 1.5 for four values.
  double tMean = static_cast<double>(n - 1) / 2.0;
  double sxy = 0;
  double sxx = 0;
  for (size_t i = 0; i < n; ++i) {
    double dt = static_cast<double>(i) - tMean;
    sxy += dt * (values[i] - mean);
    sxx += dt * dt;
  }
  double slope = sxx > 1e-9 ? sxy / sxx : 0;
  // The line passes through (tMean, mean), so stepping back tMean frames gives its value at frame
  // 0. For 1, 3, 5 the slope is 4 / 2 = 2 and the intercept 3 - 1 · 2 = 1.
  return {mean - tMean * slope, slope};
}

LinearTrend fitLinearTrendAtTimes(const std::vector<double>& times, const std::vector<double>& values) {
  size_t n = std::min(times.size(), values.size());
  if (n < 2) return values.empty() ? LinearTrend{} : LinearTrend{values[0], 0};
  double tSum = 0;
  double vSum = 0;
  for (size_t i = 0; i < n; ++i) {
    tSum += times[i];
    vSum += values[i];
  }
  double tMean = tSum / static_cast<double>(n);
  double vMean = vSum / static_cast<double>(n);
  double sxy = 0;
  double sxx = 0;
  for (size_t i = 0; i < n; ++i) {
    double dt = times[i] - tMean;
    sxy += dt * (values[i] - vMean);
    sxx += dt * dt;
  }
  // Times that all coincide leave sxx at 0; the fit is then a flat line at the mean instead of a
  // division by zero.
  double slope = sxx > 1e-9 ? sxy / sxx : 0;
  return {vMean - tMean * slope, slope};
}

std::vector<double> gaussianSmoothZeroPadded(const std::vector<double>& values, double sigma) {
  size_t n = values.size();
  if (n < 3 || !(sigma > 0.1)) return values;
  double radius = std::ceil(3.0 * sigma);
  // The cap also bounds the cast below when sigma is huge or infinite. Sigma 2 gives radius 6 and
  // 13 taps.
  radius = std::max(std::min(radius, 2.0 * static_cast<double>(n)), 1.0);
  long r = static_cast<long>(radius);
  std::vector<double> kernel(static_cast<size_t>(2 * r + 1));
  double total = 0;
  for (long k = -r; k <= r; ++k) {
    double w = std::exp(-0.5 * static_cast<double>(k * k) / (sigma * sigma));
    kernel[static_cast<size_t>(k + r)] = w;
    total += w;
  }
  std::vector<double> out(n);
  long count = static_cast<long>(n);
  for (long j = 0; j < count; ++j) {
    double acc = 0;
    // Starting at -j keeps j + k from going below 0, so frame 0 uses only the centre and right
    // half of the kernel.
    for (long k = std::max(-r, -j); k <= r && j + k < count; ++k) {
      acc += values[static_cast<size_t>(j + k)] * kernel[static_cast<size_t>(k + r)];
    }
    out[static_cast<size_t>(j)] = acc / total;
  }
  return out;
}

double trajectorySmoothingSigma(double fps, double smoothness) {
  // At 30 fps, smoothness 0 gives sigma 4.5, 50 about 26.3 and 100 gives 60.
  double rate = (fps >= 120 || std::isnan(fps)) ? 120.0 : std::max(fps, 12.0);
  return std::max(rate * (0.15 + 1.85 * std::pow(smoothness / 100.0, 1.35)), 2.0);
}

std::vector<double> smoothCameraTrajectory(const std::vector<double>& values, double fps, double smoothness,
                                           const std::string& method) {
  size_t n = values.size();
  if (n <= 2) return values;
  if (method == "no_motion") {
    double sum = 0;
    for (double v : values) sum += v;
    return std::vector<double>(n, sum / static_cast<double>(n));
  }
  LinearTrend trend = fitLinearTrend(values);
  std::vector<double> residual(n);
  for (size_t i = 0; i < n; ++i) {
    // The trend must come off first: the zero padding would otherwise drag the end of a long pan
    // back toward 0.
    residual[i] = values[i] - (trend.intercept + trend.slope * static_cast<double>(i));
  }
  std::vector<double> smoothed = gaussianSmoothZeroPadded(residual, trajectorySmoothingSigma(fps, smoothness));
  std::vector<double> result(n);
  for (size_t i = 0; i < n; ++i) {
    result[i] = trend.intercept + trend.slope * static_cast<double>(i) + smoothed[i];
  }
  return result;
}

double computeDetrendedRms(const std::vector<double>& xs, const std::vector<double>& ys) {
  size_t n = std::min(xs.size(), ys.size());
  if (n < 2) return 0;
  LinearTrend tx = fitLinearTrend(xs);
  LinearTrend ty = fitLinearTrend(ys);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i);
    double ex = xs[i] - (tx.intercept + tx.slope * t);
    double ey = ys[i] - (ty.intercept + ty.slope * t);
    // Both axes add to one squared length per frame, so steady deviations of 3 and 4 px score 5.
    sum += ex * ex + ey * ey;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

std::optional<ImageRect> stabilizedValidInteriorRect(double corrX, double corrY, double corrRDeg, double wF,
                                                     double hF) {
  double marginX = std::max(std::round(wF * 0.02), 16.0);
  double marginY = std::max(std::round(hF * 0.02), 16.0);
  double theta = corrRDeg * std::numbers::pi / 180.0;
  double s = std::abs(std::sin(theta));
  double c = std::cos(theta);
  // Rotation about the centre moves the edges inward by an amount that grows with the other
  // dimension. For 1920 × 1080 at 1 degree, insetX is ceil(9.42 + 0.15) = 10 and insetY is 17.
  double insetX = std::ceil(hF / 2 * s + wF / 2 * (1 - c));
  double insetY = std::ceil(wF / 2 * s + hF / 2 * (1 - c));

  // A shift right uncovers the left side only, and a shift left the right side only. std::max
  // returns its first argument when that is NaN, so a NaN corrX survives into lowX; swapping the
  // arguments would hide it.
  double lowX = std::max(corrX, 0.0) + marginX + insetX;
  // The low edge rounds up and the high edge down, which keeps the rectangle inside the exact
  // bounds.
  double minX = lowX < 0 ? 0 : std::ceil(lowX);
  double maxX = std::floor(std::min(wF, wF - marginX + std::min(corrX, 0.0) - insetX));
  // The downward correction moves the picture toward smaller y in the upward coordinates.
  double lowY = std::max(-corrY, 0.0) + marginY + insetY;
  double minY = lowY < 0 ? 0 : std::ceil(lowY);
  double maxY = std::floor(std::min(hF, hF - marginY + std::min(-corrY, 0.0) - insetY));

  // Written so that a NaN anywhere fails the test and gives no rectangle.
  if (maxX > minX + 32 && maxY > minY + 32) return ImageRect{minX, minY, maxX - minX, maxY - minY};
  return std::nullopt;
}

}  // namespace quorvel::vision
