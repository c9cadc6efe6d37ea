/*
 * Turns tracker boxes into per-frame samples, then smooths the scale series and words the
 * warnings. The first frame yields a seed box, a fixed 100% sample and the initial last good
 * state; later frames go through trackedFrameSample in time order, since each may update that
 * state and the held count for the next. Nothing is stored here: the caller owns the state and
 * passes it back in.
 */
#include "tracking/object_track_steps.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "frame/timing.h"

namespace quorvel::vision {

// Flips the vertical axis: in a 1000 × 500 video, a box at (100, 50) of 200 × 100 becomes x = 0.1,
// y = 1 - 150/500 = 0.7, width 0.2, height 0.2. Capping the origin at 0.99 leaves at least 0.01 of
// room, so the 0.005 minimum size still fits inside the image.
NormalizedRect seedObservationBox(const PixelBox& box, double W, double H) {
  NormalizedRect seed;
  seed.x = std::clamp(box.x / W, 0.0, 0.99);
  seed.y = std::clamp(1 - (box.y + box.height) / H, 0.0, 0.99);
  seed.width = std::max(std::min(box.width / W, 1 - seed.x), 0.005);
  seed.height = std::max(std::min(box.height / H, 1 - seed.y), 0.005);
  return seed;
}

// A threshold of 0.4 gives 0.2 while holding, and one of 0.2 gives 0.15. An answer between floor
// and threshold can therefore move the seed although trackedFrameSample still reports the held
// position.
double acceptanceFloor(bool holding, double threshold) { return holding ? std::max(0.15, threshold / 2) : 0.05; }

LastGoodState initialLastGood(const PixelBox& box) {
  return {box.x, box.y, box.width, box.height, box.x + box.width / 2, box.y + box.height / 2, 100};
}

RawTrackObjectSample firstFrameSample(const PixelBox& box) {
  return {0, box.x, box.y, box.width, box.height, box.x + box.width / 2, box.y + box.height / 2, 100, 100, 100, 1};
}

RawTrackObjectSample trackedFrameSample(const TrackStepSettings& s, double timeSec, const NormalizedRect& b, double c,
                                        LastGoodState& lastGood, int& held) {
  // The first box must have a non-zero width and height, as both scales divide by them.
  const double pw = std::max(b.width * s.W, 1.0);
  const double ph = std::max(b.height * s.H, 1.0);
  const double rawScaleX = pw / s.first.width * 100;
  const double rawScaleY = ph / s.first.height * 100;
  // A held sample repeats the last good geometry and uniform scale but keeps the frame's own raw
  // scales and confidence, so the dropout stays visible in the data.
  if (s.holding && c < s.threshold) {
    held += 1;
    return {timeSec,
            lastGood.x,
            lastGood.y,
            lastGood.width,
            lastGood.height,
            lastGood.centerX,
            lastGood.centerY,
            rawScaleX,
            rawScaleY,
            lastGood.uniformScale,
            c};
  }
  const double px = b.x * s.W;
  // Undoes the flip of seedObservationBox: y = 0.7 and height 0.2 with H = 500 give 50 again.
  const double py = (1 - b.y - b.height) * s.H;
  const double cx = px + pw / 2;
  const double cy = py + ph / 2;
  // Square root of the area ratio, so stretching one side counts by half in the exponent: twice
  // the width at equal height gives about 141%, not 200%.
  const double uniform = 100 * std::sqrt(std::max(pw * ph / (s.first.width * s.first.height), 0.000001));
  // With holding off, a weak box is still reported but does not become the last good state.
  if (c >= s.threshold) lastGood = {px, py, pw, ph, cx, cy, uniform};
  return {timeSec, px, py, pw, ph, cx, cy, rawScaleX, rawScaleY, uniform, c};
}

std::vector<double> smoothUniformScales(const std::vector<double>& uniform, double fps, double strength) {
  const int n = static_cast<int>(uniform.size());
  if (n < 3) return uniform;
  auto at = [&](const std::vector<double>& v, int i) { return v[static_cast<size_t>(std::clamp(i, 0, n - 1))]; };

  std::vector<double> median(uniform.size());
  for (int i = 0; i < n; ++i) {
    // A jump of one or two frames vanishes here, before the Gaussian could spread it: 100, 100,
    // 180, 180, 100, 100 becomes all 100. At the ends the clamped window holds the end value three
    // times, so the first and last values pass unchanged.
    std::array<double, 5> window = {at(uniform, i - 2), at(uniform, i - 1), at(uniform, i), at(uniform, i + 1),
                                    at(uniform, i + 2)};
    std::nth_element(window.begin(), window.begin() + 2, window.end());
    median[static_cast<size_t>(i)] = window[2];
  }

  const double base = std::clamp(fps, 12.0, 120.0);
  // Sigma is in frames: 30 fps and strength 65 give about 10.8, hence a radius of 33. Strength 0
  // still smooths, with sigma 1.2. A negative strength would make the power NaN.
  const double sigma = std::max(base * (0.56 * std::pow(strength / 100, 1.3) + 0.04), 1.0);
  const int radius = std::max(std::min(2 * n, static_cast<int>(std::ceil(3 * sigma))), 1);
  std::vector<double> weights;
  double weightSum = 0;
  for (int k = -radius; k <= radius; ++k) {
    weights.push_back(std::exp(-0.5 * k * k / (sigma * sigma)));
    weightSum += weights.back();
  }
  std::vector<double> smoothed(uniform.size());
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (int k = -radius; k <= radius; ++k) sum += weights[static_cast<size_t>(k + radius)] * at(median, i + k);
    // Dividing by the actual sum of the cut-off kernel keeps a constant series constant.
    smoothed[static_cast<size_t>(i)] = sum / weightSum;
  }
  return smoothed;
}

std::string warningNumber(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Whole numbers get ".0", while exponent forms, infinities and NaN stay as printed.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> lowConfidenceWarning(size_t spanCount, double threshold, bool holding, int held) {
  if (spanCount == 0) return std::nullopt;
  std::string text = "Detected " + std::to_string(spanCount) + " low-confidence span(s) (confidence < " +
                     warningNumber(round2(threshold)) + "); ";
  if (holding) {
    text += "held last good position on " + std::to_string(held) + " low-confidence frame(s)";
  } else {
    text += "consider --hold-on-low-confidence true to prevent position drift during dropouts";
  }
  return text + ".";
}

std::optional<std::string> scalePulseWarning(bool lockScale, double lowest, double highest, double strength) {
  // Compares percentage points: 90 to 125 stays silent, 90 to 126 warns. The negated test also
  // stays silent when either bound is NaN.
  if (lockScale || !(highest - lowest > 35)) return std::nullopt;
  std::string text = "Raw Vision bounding-box scale varied widely (" + warningNumber(round2(lowest)) + "%\u2013" +
                     warningNumber(round2(highest)) + "%); ";
  if (strength > 0) {
    text += "smoothed uniform scale applied (or pass --lock-scale true for constant 100% scale)";
  } else {
    text += "consider --scale-smoothing 65 or --lock-scale true to eliminate bounding-box scale pulse";
  }
  return text + ".";
}

}  // namespace quorvel::vision
