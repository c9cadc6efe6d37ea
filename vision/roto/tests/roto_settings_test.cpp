/*
 * Pins how flag texts become a RotoMatteSettings: defaults, clamping, exact text matches and the
 * predicates derived from several fields. Flags go straight to readRotoMatteSettings as a map,
 * except in one check that passes through parseFlags to tie the command-line form to the same
 * reader. Failures in the table-driven tests print the text that identifies the row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "roto/roto_matte.h"

namespace quorvel::vision {
namespace {

TEST(ReadRotoMatteSettings, DefaultsWithOnlyThePaths) {
  RotoMatteSettings s = readRotoMatteSettings({{"input", "in.mov"}, {"output", "x.mov"}});
  EXPECT_EQ(s.inputPath, "in.mov");
  EXPECT_EQ(s.outputPath, "x.mov");
  EXPECT_EQ(s.mode, "foreground");
  EXPECT_FALSE(s.personMode());
  EXPECT_EQ(s.outputKind, "luma_matte");
  EXPECT_FALSE(s.alphaOutput());
  EXPECT_FALSE(s.startSec);
  EXPECT_FALSE(s.endSec);
  EXPECT_EQ(s.maxFrames, 36000);
  EXPECT_FALSE(s.bufferedPath());
  EXPECT_FALSE(s.guidedEdgeRefine());
  // Missing paths are not rejected by the reader: with no flags at all it still returns settings,
  // with an empty inputPath.
  EXPECT_FALSE(readRotoMatteSettings({}).inputPath.size());
}

TEST(ReadRotoMatteSettings, NumbersAreClampedAndUnreadableTextIsZero) {
  struct Case {
    const char* flag;
    const char* text;
    double want;
    // A pointer to member lets one table check different fields through the same loop.
    double RotoMatteSettings::*field;
  };
  // Overflowing text keeps its sign and clamps, so "1e999" gives the upper bound 50, while "nan"
  // and "abc" give 0. The trailing space in "40 " makes the whole text unreadable, so the result
  // is 0 and not 40.
  const Case cases[] = {
      {"choke-px", "30", 20, &RotoMatteSettings::chokePx},
      {"choke-px", "-35.5", -20, &RotoMatteSettings::chokePx},
      {"choke-px", "-3.25", -3.25, &RotoMatteSettings::chokePx},
      {"choke-px", "abc", 0, &RotoMatteSettings::chokePx},
      {"choke-px", "nan", 0, &RotoMatteSettings::chokePx},
      {"feather-px", "80", 50, &RotoMatteSettings::featherPx},
      {"feather-px", "-1", 0, &RotoMatteSettings::featherPx},
      {"feather-px", "1e999", 50, &RotoMatteSettings::featherPx},
      {"edge-contrast", "101", 100, &RotoMatteSettings::edgeContrast},
      {"temporal-smoothing", "250", 100, &RotoMatteSettings::temporalSmoothing},
      {"temporal-smoothing", "40 ", 0, &RotoMatteSettings::temporalSmoothing},
      {"motion-blur-recover", "-1e999", 0, &RotoMatteSettings::motionBlurRecover},
      {"motion-blur-recover", "12.5", 12.5, &RotoMatteSettings::motionBlurRecover},
  };
  for (const Case& c : cases) {
    RotoMatteSettings s = readRotoMatteSettings({{c.flag, c.text}});
    EXPECT_EQ(s.*(c.field), c.want) << c.flag << " " << c.text;
  }
}

TEST(ReadRotoMatteSettings, BooleansNeedTheExactTextTrue) {
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", false}, {"True", false},
                                                {"1", false},   {"yes", false},  {"", false}};
  for (auto [text, want] : cases) {
    RotoMatteSettings s = readRotoMatteSettings({{"edge-decontaminate", text}, {"invert", text}});
    EXPECT_EQ(s.edgeDecontaminate, want) << text;
    EXPECT_EQ(s.invert, want) << text;
    // Smoothing and blur recovery stay at their defaults here, so the guided refine follows
    // edge-decontaminate alone.
    EXPECT_EQ(s.guidedEdgeRefine(), want) << text;
  }
  // A bare flag reads "true".
  EXPECT_TRUE(readRotoMatteSettings(parseFlags({"--invert"})).invert);
}

TEST(ReadRotoMatteSettings, SwitchesAndChoices) {
  struct Case {
    Flags flags;
    bool person, alpha, buffered, guided;
  };
  // The smoothing threshold is strict: 0.5 leaves the buffered path and the guided refine off,
  // 0.51 turns both on. Edge-decontaminate needs the guided refine but not the buffered path.
  const Case cases[] = {
      {{{"mode", "person"}}, true, false, false, false},
      {{{"mode", "Person"}}, false, false, false, false},
      {{{"output-kind", "prores4444_alpha"}}, false, true, false, false},
      {{{"output-kind", "prores4444"}}, false, false, false, false},
      {{{"temporal-smoothing", "0.5"}}, false, false, false, false},
      {{{"temporal-smoothing", "0.51"}}, false, false, true, true},
      {{{"motion-blur-recover", "60"}}, false, false, true, true},
      {{{"edge-decontaminate", "true"}}, false, false, false, true},
  };
  for (const Case& c : cases) {
    RotoMatteSettings s = readRotoMatteSettings(c.flags);
    // Each row needs at least one flag, because the failure label dereferences begin().
    EXPECT_EQ(s.personMode(), c.person) << c.flags.begin()->second;
    EXPECT_EQ(s.alphaOutput(), c.alpha) << c.flags.begin()->second;
    EXPECT_EQ(s.bufferedPath(), c.buffered) << c.flags.begin()->second;
    EXPECT_EQ(s.guidedEdgeRefine(), c.guided) << c.flags.begin()->second;
  }
}

TEST(ReadRotoMatteSettings, WindowAndFrameLimit) {
  RotoMatteSettings s = readRotoMatteSettings({{"start-sec", "1.5"}, {"end-sec", "abc"}, {"max-frames", "12"}});
  EXPECT_EQ(s.startSec, 1.5);
  EXPECT_FALSE(s.endSec);  // unreadable bounds are absent, not 0
  EXPECT_EQ(s.maxFrames, 12);
  // A fractional count is not truncated to 2; it falls back to the default limit.
  EXPECT_EQ(readRotoMatteSettings({{"max-frames", "2.5"}}).maxFrames, 36000);
  EXPECT_FALSE(readRotoMatteSettings({{"start-sec", "nan"}}).startSec);
}

}  // namespace
}  // namespace quorvel::vision
