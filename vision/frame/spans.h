// Runs of consecutive low-confidence frames, reported by both trackers so a caller can inspect or
// re-key those stretches.
//
// A frame is low when its confidence is strictly below the threshold (equal is not low, NaN is not
// low). Only the first min(confidences, times) entries are scanned. Runs come back in frame order,
// never overlapping or touching; times and the minimum are rounded to four places.
#pragma once

#include <vector>

#include "frame/json.h"

namespace quorvel::vision {

struct LowConfidenceSpan {
  int start_frame = 0;  // index of the first low frame, as in the tracker's frames list
  int end_frame = 0;    // index of the last low frame (inclusive)
  double start_sec = 0;
  double end_sec = 0;
  double min_confidence = 0;
  QUORVEL_JSON_FIELDS(start_frame, end_frame, start_sec, end_sec, min_confidence)
};

std::vector<LowConfidenceSpan> buildLowConfidenceSpans(const std::vector<double>& confidences,
                                                       const std::vector<double>& times, double threshold);

}  // namespace quorvel::vision
