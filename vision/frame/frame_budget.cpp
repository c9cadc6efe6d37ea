/*
 * Estimates how many frames a time window holds and words the notice that a run stopped before its
 * end.
 */
#include "frame/frame_budget.h"

#include <algorithm>
#include <cmath>

namespace quorvel::vision {

int64_t expectedWindowFrames(const VideoInfo& info, std::optional<double> startSec, std::optional<double> endSec) {
  const double duration = info.durationSec;
  const double start = std::max(startSec.value_or(0.0), 0.0);
  double end = duration;
  if (endSec && *endSec > start) end = std::min(*endSec, duration);
  const double length = std::max(end - start, 0.0);
  const double frames = std::round(info.fps * length);
  // Rejecting NaN, infinity and non-positive counts first, then capping at 1e15, keeps the cast to
  // int64_t defined.
  if (!std::isfinite(frames) || frames <= 0) return 0;
  return static_cast<int64_t>(std::min(frames, 1e15));
}

std::string framesLeftText(int64_t analysed, int64_t expected) {
  // With 3600 analysed and 3600 expected this gives 3601, never "3600 of 3600".
  const std::string total = std::to_string(std::max(expected, analysed + 1));
  return "Analysed the first " + std::to_string(analysed) + " of " + total + " frames; pass --max-frames " + total +
         " to read them all.";
}

}  // namespace quorvel::vision
