// The pure steps of track-object, apart from the decoding and the tracker: the seed box, the
// acceptance floor, one frame's sample with holding, the scale series and the warning texts.
//
// Pixels are top-left origin, y down, in the reported video size W × H; the tracker's boxes are
// normalised with a bottom-left origin.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/analysis.h"

namespace quorvel::vision {

struct PixelBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// One decoded frame's measurement; scales in percent of the first box.
struct RawTrackObjectSample {
  double timeSec = 0;
  double x = 0, y = 0, width = 0, height = 0;
  double centerX = 0, centerY = 0;
  double rawScaleX = 100, rawScaleY = 100;
  double uniformScale = 100;
  double confidence = 1;
};

// The position reported while holding through low-confidence frames.
struct LastGoodState {
  double x = 0, y = 0, width = 0, height = 0;
  double centerX = 0, centerY = 0;
  double uniformScale = 100;
};

// The first box as the tracker's seed: origin clamped into [0, 0.99], size at least 0.005 and
// inside the image.
NormalizedRect seedObservationBox(const PixelBox& box, double W, double H);

// A tracker answer replaces the seed only above this confidence.
double acceptanceFloor(bool holding, double threshold);

LastGoodState initialLastGood(const PixelBox& box);
RawTrackObjectSample firstFrameSample(const PixelBox& box);

struct TrackStepSettings {
  PixelBox first;  // the user's box
  double W = 0, H = 0;
  double threshold = 0.4;
  bool holding = false;
};

// One later frame from the tracker's box b and confidence c: holds (and counts in `held`) when
// holding is on and c < threshold, otherwise reports b and, when c ≥ threshold, makes it the last
// good state.
RawTrackObjectSample trackedFrameSample(const TrackStepSettings& settings, double timeSec, const NormalizedRect& b,
                                        double c, LastGoodState& lastGood, int& held);

// Median of the five values around each index (indices clamped to the ends), then a Gaussian of
// sigma max(clamp(fps, 12, 120) · (0.56 · (S / 100)^1.3 + 0.04), 1) with clamped edges. Fewer than
// three values come back unchanged. Not clamped to the [5, 500] range.
std::vector<double> smoothUniformScales(const std::vector<double>& uniform, double fps, double strength);

// Shortest round-trip decimal with at least one digit after the point: 0.4, 1.0, 87.25.
std::string warningNumber(double value);

std::optional<std::string> lowConfidenceWarning(size_t spanCount, double threshold, bool holding, int held);
std::optional<std::string> scalePulseWarning(bool lockScale, double lowest, double highest, double strength);

}  // namespace quorvel::vision
