// The flag rules, the keyframe stride and the scale recommendation of the stabilize driver.
#include <gtest/gtest.h>

#include <limits>

#include "stabilize/stabilize.h"

namespace {

using namespace quorvel::vision;

// Goes through parseFlags like a list of command-line arguments, so the parser's own habits, such
// as giving a bare flag the value "true", are part of what these tests cover.
StabilizeSettings settingsOf(std::vector<std::string> args) { return readStabilizeSettings(parseFlags(args)); }

TEST(ReadStabilizeSettings, Defaults) {
  StabilizeSettings s = settingsOf({"--input", "clip.mp4"});
  EXPECT_EQ(s.input, "clip.mp4");
  EXPECT_EQ(s.smoothness, 50);
  EXPECT_EQ(s.method, StabilizeMethod::smoothMotion);
  EXPECT_TRUE(s.rotationEnabled);
  EXPECT_TRUE(s.autoScale);
  EXPECT_EQ(s.maxScalePct, 125);
  // An absent bound stays empty rather than becoming 0, which lets later code tell "no limit" from
  // a limit at zero.
  EXPECT_FALSE(s.startSec);
  EXPECT_FALSE(s.endSec);
  EXPECT_EQ(s.maxFrames, 3600);
  // A missing input is not rejected at this stage; it comes through as an empty string for the
  // caller to deal with.
  EXPECT_EQ(settingsOf({}).input, "");
}

// Smoothness is held to 1–100 and the scale ceiling to 100–160. Text that isn't a number gives the
// default, but "nan" differs between the flags: smoothness goes to its default 50, the ceiling to
// its upper bound 160. Each row also checks that the other setting keeps its default.
TEST(ReadStabilizeSettings, NumbersAreClamped) {
  struct Case {
    std::string flag, value;
    double smoothness, maxScale;
  } cases[] = {
      {"smoothness", "0", 1, 125},           {"smoothness", "500", 100, 125},   {"smoothness", "soft", 50, 125},
      {"smoothness", "37.5", 37.5, 125},     {"smoothness", "nan", 50, 125},    {"smoothness", "-inf", 1, 125},
      {"max-scale-pct", "90", 50, 100},      {"max-scale-pct", "200", 50, 160}, {"max-scale-pct", "160", 50, 160},
      {"max-scale-pct", "159.9", 50, 159.9}, {"max-scale-pct", "nan", 50, 160}, {"max-scale-pct", "big", 50, 125},
  };
  for (const Case& c : cases) {
    StabilizeSettings s = settingsOf({"--" + c.flag, c.value});
    EXPECT_EQ(s.smoothness, c.smoothness) << c.flag << " " << c.value;
    EXPECT_EQ(s.maxScalePct, c.maxScale) << c.flag << " " << c.value;
  }
}

// Only letter case is forgiven. A trailing space makes the name unknown, and a bare --method has
// the value "true"; both end in the smoothing method.
TEST(ReadStabilizeSettings, MethodIsLowerCasedFirst) {
  struct Case {
    std::vector<std::string> args;
    StabilizeMethod method;
  } cases[] = {
      {{"--method", "no_motion"}, StabilizeMethod::noMotion},
      {{"--method", "NO_MOTION"}, StabilizeMethod::noMotion},
      {{"--method", "No_Motion"}, StabilizeMethod::noMotion},
      {{"--method", "tripod"}, StabilizeMethod::smoothMotion},
      {{"--method", "no_motion "}, StabilizeMethod::smoothMotion},
      {{"--method"}, StabilizeMethod::smoothMotion},
  };
  for (const Case& c : cases) EXPECT_EQ(settingsOf(c.args).method, c.method) << ::testing::PrintToString(c.args);
}

// Even "0", "no" and "False" leave a switch on, so the comparison must not be loosened to ignore
// case.
TEST(ReadStabilizeSettings, SwitchesAreOnUnlessExactlyFalse) {
  struct Case {
    std::vector<std::string> args;
    bool on;
  } cases[] = {
      {{"--stabilize-rotation", "false"}, false}, {{"--stabilize-rotation"}, true},
      {{"--stabilize-rotation", "true"}, true},   {{"--stabilize-rotation", "FALSE"}, true},
      {{"--stabilize-rotation", "False"}, true},  {{"--stabilize-rotation", "0"}, true},
      {{"--stabilize-rotation", "no"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settingsOf(c.args).rotationEnabled, c.on) << ::testing::PrintToString(c.args);
    std::vector<std::string> autoScale = c.args;
    // The same table is replayed for the second switch by replacing the flag name, which therefore
    // has to be the first argument in each row.
    autoScale[0] = "--auto-scale";
    EXPECT_EQ(settingsOf(autoScale).autoScale, c.on) << ::testing::PrintToString(autoScale);
  }
}

TEST(ReadStabilizeSettings, WindowAndFrameLimit) {
  StabilizeSettings s = settingsOf({"--start-sec", "1.5", "--end-sec", "x", "--max-frames", "10"});
  EXPECT_EQ(s.startSec, 1.5);
  EXPECT_FALSE(s.endSec);
  EXPECT_EQ(s.maxFrames, 10);
  // A fraction is not accepted as a frame count and gives the default, while a negative whole
  // number is kept as it is. No lower clamp applies here; the command reports such a limit as no
  // frames decoded.
  EXPECT_EQ(settingsOf({"--max-frames", "2.5"}).maxFrames, 3600);
  EXPECT_EQ(settingsOf({"--max-frames", "-3"}).maxFrames, -3);
}

// The stride is the expected frame count divided by 30 and never less than 1. The count is fps
// times the window's length, capped by maxFrames: 2 to 4 seconds at 30 fps is 60 frames, so stride
// 2. With an end of 1e300 the cap of 3600 gives 120; without a useful cap the stride stops at half
// the int range instead of overflowing.
TEST(KeyframeStrideFor, AboutThirtyKeyframesOverTheWindow) {
  std::optional<double> none;
  struct Case {
    double fps, duration;
    std::optional<double> start, end;
    int64_t maxFrames;
    int stride;
  } cases[] = {
      {30, 10, none, none, 3600, 10},  // 300 frames
      {30, 10, none, none, 10, 1},     // capped by max-frames
      {30, 0.9, none, none, 3600, 1},  // 27 frames
      {30, 1, none, none, 3600, 1},    // exactly 30: 30 / 30
      {30, 10, 2.0, 4.0, 3600, 2},     // 60 frames
      {30, 10, 5.0, 4.0, 3600, 5},     // start after end: to the end, 150 frames
      {30, 10, 12.0, none, 3600, 1},   // start past the end: nothing expected, still 1
      {30, 10, none, 2.0, 3600, 2},
      {30, 10, none, 20.0, 3600, 10},  // an end past the duration changes nothing
      {30, 10, none, 0.0, 3600, 1},
      {30, 10, -3.0, none, 3600, 13},  // max(10 + 3, 0) seconds
      {30, 10, std::nan(""), none, 3600, 1},
      {30, 10, none, none, 0, 1},
      {30, 10, 0.0, 1e300, std::numeric_limits<int64_t>::max(), std::numeric_limits<int>::max() / 2},
      {30, 10, 0.0, 1e300, 3600, 120},
  };
  for (const Case& c : cases) {
    // In the failure message −99 stands for a bound that was not given.
    EXPECT_EQ(keyframeStrideFor(c.fps, c.duration, c.start, c.end, c.maxFrames), c.stride)
        << c.duration << " " << c.start.value_or(-99) << " " << c.end.value_or(-99) << " " << c.maxFrames;
  }
}

// A need of up to 100.05 counts as no scaling. Above that 0.35 is added before the ceiling is
// applied: 124.6 becomes 124.95 and fits under 125, while 124.7 would be 125.05 and is clamped.
// With autoScale off the need is ignored and nothing counts as clamped.
TEST(RecommendStabilizeScale, Cases) {
  struct Case {
    double needed;
    bool autoScale;
    double maxScale;
    double scale;
    bool clamped;
  } cases[] = {
      {100, true, 125, 100, false},       {100.04, true, 125, 100, false}, {100.05, true, 125, 100, false},
      {100.06, true, 125, 100.41, false}, {130, true, 125, 125, true},     {130, false, 125, 100, false},
      {124.6, true, 125, 124.95, false},  {124.7, true, 125, 125, true},   {150, true, 160, 150.35, false},
  };
  for (const Case& c : cases) {
    ScaleRecommendation r = recommendStabilizeScale(c.needed, c.autoScale, c.maxScale);
    // The added margin makes sums that binary floating point can't hold exactly, hence the
    // tolerance.
    EXPECT_NEAR(r.scalePct, c.scale, 1e-9) << c.needed;
    EXPECT_EQ(r.clamped, c.clamped) << c.needed;
  }
}

}  // namespace
