// The --max-frames budget of the video drivers and the warning that a result stops short of the
// window: a run that reads 3600 frames of a 4770-frame clip must not look complete.
//
//   while (frames.size() < maxFrames) { ... reader.next() ... }
//   std::optional<std::string> left = framesLeftWarning(reader, frames.size(), maxFrames, info, start, end);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame/video_source.h"
#include "frame/vision_error.h"

namespace quorvel::vision {

// The frames a window of the movie should hold: round(fps × window length), where the window is
// [max(start, 0), end) as makeVideoReader reads it (the whole movie for absent bounds, to its end
// when end is absent or not after start). 0 when the duration is unknown.
int64_t expectedWindowFrames(const VideoInfo& info, std::optional<double> startSec, std::optional<double> endSec);

// "Analysed the first 3600 of 4770 frames; pass --max-frames 4770 to read them all.", the total
// being the expected count but at least analysed + 1 (the expected count is an estimate).
std::string framesLeftText(int64_t analysed, int64_t expected);

// After the loop: the warning when it stopped at the budget (analysed == maxFrames) and the reader
// still has a picture. Reads on to the next picture at most; a decoding failure there counts as
// no frame left, since the run never asked for that frame.
inline std::optional<std::string> framesLeftWarning(VideoReader& reader, int64_t analysed, int64_t maxFrames,
                                                    const VideoInfo& info, std::optional<double> startSec,
                                                    std::optional<double> endSec) {
  if (analysed <= 0 || analysed != maxFrames) return std::nullopt;
  try {
    std::optional<VideoSample> sample;
    do {
      sample = reader.next();
    } while (sample && !hasPicture(*sample));
    if (!sample) return std::nullopt;
  } catch (const VisionError&) {
    return std::nullopt;
  }
  return framesLeftText(analysed, expectedWindowFrames(info, startSec, endSec));
}

}  // namespace quorvel::vision
