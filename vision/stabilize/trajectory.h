// Camera trajectory smoothing and shake statistics: pure numeric routines on per-frame series
// (one Double per recorded frame: x or y in pixels, roll in degrees). They decide the target path
// of the camera and score how much shake is left; every published stabilize figure follows from
// them, so they are exact and deterministic. No image or platform work happens here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::vision {

// value(t) = intercept + slope · t
struct LinearTrend {
  double intercept = 0;
  double slope = 0;
};

// A rectangle in bottom-left-origin image coordinates (x right, y up), in pixels. "No usable
// area" is std::nullopt wherever a rectangle may be absent.
struct ImageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The overlap of two rectangles; nothing when either is absent or they do not overlap.
std::optional<ImageRect> intersectRects(const std::optional<ImageRect>& a, const std::optional<ImageRect>& b);

// Least squares against the index 0, 1, 2 …; [] gives (0, 0), [v] gives (v, 0).
LinearTrend fitLinearTrend(const std::vector<double>& values);

// Least squares against the given abscissas; only the first min(|times|, |values|) entries count.
// With fewer than two of them: (values[0], 0), or (0, 0) for no values.
LinearTrend fitLinearTrendAtTimes(const std::vector<double>& times, const std::vector<double>& values);

// Gaussian low-pass with zero padding: taps outside the series add nothing but the divisor is the
// whole kernel's sum, so both ends are pulled toward 0 (smooth detrended series only). Fewer than
// 3 values, or sigma ≤ 0.1 or NaN, return the input. Radius ceil(3σ), capped at 2n, at least 1.
std::vector<double> gaussianSmoothZeroPadded(const std::vector<double>& values, double sigma);

// The sigma, in frames, that smoothCameraTrajectory uses: the rate clamped to [12, 120] (NaN and
// anything from 120 up count as 120) times 0.15 + 1.85 · (smoothness / 100)^1.35, at least 2.
double trajectorySmoothingSigma(double fps, double smoothness);

// The target path. Fewer than 3 values: the input. "no_motion" (exact text): the mean on every
// frame. Anything else: the linear trend plus the Gaussian-smoothed residual around it, so a
// steady pan passes through and the ends converge to the trend line.
std::vector<double> smoothCameraTrajectory(const std::vector<double>& values, double fps, double smoothness,
                                           const std::string& method);

// Root-mean-square length of the 2-D deviation from each series' own straight line (fitted over
// its whole list), over the first min(|xs|, |ys|) frames; 0 with fewer than 2.
double computeDetrendedRms(const std::vector<double>& xs, const std::vector<double>& ys);

// The part of a corrected frame (rotated by corrRDeg about its centre, shifted by corrX right and
// corrY down) certain to hold picture, shrunk by a safety margin of 2 % (at least 16 px) per side.
// Nothing when 32 px or less would remain in either direction, or for a NaN input.
std::optional<ImageRect> stabilizedValidInteriorRect(double corrX, double corrY, double corrRDeg, double wF, double hF);

}  // namespace quorvel::vision
