// The box trackers compared by object_bench beside the one track-object uses: CSRT on the whole
// (reduced) frame, CSRT on a reduced crop around the box, and a correlation filter of its own
// with a scale search. Each takes the seed box in top-left pixels and answers a box and a
// confidence (the seed-likeness score every candidate shares), or nothing when it lost the object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/image_types.h"

namespace quorvel::bench {

struct PixelRect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct CandidateAnswer {
  PixelRect box;
  double confidence = 0;
};

// One tracker instance: the first call primes it on the seed, later calls follow the object.
using CandidateTracker =
    std::function<std::optional<CandidateAnswer>(const vision::PixelBuffer& frame, const PixelRect& seed)>;

struct Candidate {
  std::string name;
  std::function<CandidateTracker()> make;
};

std::vector<Candidate> comparedCandidates();

}  // namespace quorvel::bench
