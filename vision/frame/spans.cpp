/*
 * Scans confidences once and returns each unbroken run below the threshold with inclusive end
 * indices, their times and the run's minimum.
 */
#include "frame/spans.h"

#include <algorithm>
#include <cstddef>

#include "frame/timing.h"

namespace quorvel::vision {

std::vector<LowConfidenceSpan> buildLowConfidenceSpans(const std::vector<double>& confidences,
                                                       const std::vector<double>& times, double threshold) {
  std::vector<LowConfidenceSpan> spans;
  // Extra entries in the longer vector are ignored.
  const size_t n = std::min(confidences.size(), times.size());
  bool inRun = false;
  size_t start = 0;
  double minimum = 0;
  auto close = [&](size_t end) {
    // round4 is applied only here, so the minimum is compared unrounded.
    spans.push_back(LowConfidenceSpan{static_cast<int>(start), static_cast<int>(end), round4(times[start]),
                                      round4(times[end]), round4(minimum)});
    inRun = false;
  };
  for (size_t i = 0; i < n; ++i) {
    // Written as "less than" so a NaN confidence never counts as low.
    const bool low = confidences[i] < threshold;
    if (low && !inRun) {
      inRun = true;
      start = i;
      minimum = confidences[i];
    } else if (low) {
      minimum = std::min(minimum, confidences[i]);
    } else if (inRun) {
      // With threshold 0.5, 0.9, 0.2, 0.1, 0.8 closes 1 to 2 at i = 3.
      close(i - 1);
    }
  }
  // An open run implies n > 0, so n - 1 cannot wrap.
  if (inRun) close(n - 1);
  return spans;
}

}  // namespace quorvel::vision
