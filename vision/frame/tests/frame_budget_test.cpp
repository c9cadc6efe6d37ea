#include "frame/frame_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace quorvel::vision {
namespace {

TEST(ExpectedWindowFrames, CountsTheWindowTheReaderReads) {
  const std::optional<double> none;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double fps, duration;
    std::optional<double> start, end;
    int64_t frames;
  };
  const Case cases[] = {
      {60, 79.5, none, none, 4770}, {10, 79.5, 70.0, none, 95},
      {10, 79.5, -5.0, 2.0, 20},                             // a negative start reads from 0
      {10, 79.5, 5.0, 2.0, 745},                             // an end before the start reads to the end
      {10, 79.5, none, 500.0, 795}, {30, 0, none, none, 0},  // unknown duration
      {30, 10, nan, none, 0},       {29.97, 1, none, none, 30},
  };
  for (const Case& c : cases) {
    VideoInfo info;
    info.fps = c.fps;
    info.durationSec = c.duration;
    EXPECT_EQ(expectedWindowFrames(info, c.start, c.end), c.frames) << c.fps << " fps, " << c.duration << " s";
  }
}

TEST(FramesLeftText, NamesTheTotalAtLeastOneMore) {
  EXPECT_EQ(framesLeftText(3600, 4770),
            "Analysed the first 3600 of 4770 frames; pass --max-frames 4770 to read them all.");
  // The estimate may fall short of a frame that was found: the total is then one more.
  EXPECT_EQ(framesLeftText(3600, 3600),
            "Analysed the first 3600 of 3601 frames; pass --max-frames 3601 to read them all.");
  EXPECT_EQ(framesLeftText(5, 0), "Analysed the first 5 of 6 frames; pass --max-frames 6 to read them all.");
}

}  // namespace
}  // namespace quorvel::vision
