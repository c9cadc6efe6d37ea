// The warnings of the records that carry them (track-object, track-planar): frames left unread
// after --max-frames, and flags the subcommand never read, on a real clip and a generated one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "support/json_line.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

using nlohmann::json;
using quorvel::testing::JsonLineRun;
using quorvel::testing::runVision;

std::vector<std::string> framesLeftAndFlagWarnings(const json& out) {
  std::vector<std::string> picked;
  for (const json& w : out.at("warnings")) {
    const std::string text = w.get<std::string>();
    if (text.rfind("Analysed ", 0) == 0 || text.rfind("Ignored ", 0) == 0) picked.push_back(text);
  }
  return picked;
}

const std::string kBox = "300,200,60,120";
const std::string kCorners = "280,180,380,180,280,320,380,320";

// vtest.avi: 795 frames at 10 fps, 79.5 s.
TEST(Warnings, SayWhatTheRunLeftOutOnARealClip) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "vtest.avi");
  struct Case {
    std::vector<std::string> args;
    int frames;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {{"track-object", "--box", kBox, "--max-frames", "12", "--lock-scael", "true"},
       12,
       {"Analysed the first 12 of 795 frames; pass --max-frames 795 to read them all.",
        "Ignored unknown flag --lock-scael; did you mean --lock-scale?"}},
      // The count left is that of the window: 70 s to the end holds 95 frames.
      {{"track-object", "--box", kBox, "--start-sec", "70", "--max-frames", "10"},
       10,
       {"Analysed the first 10 of 95 frames; pass --max-frames 95 to read them all."}},
      {{"track-planar", "--corners", kCorners, "--max-frames", "4", "--end-secs", "3", "--metod", "x"},
       4,
       {"Analysed the first 4 of 795 frames; pass --max-frames 795 to read them all.",
        "Ignored unknown flags --end-secs (did you mean --end-sec?), --metod."}},
      // "--name=value" names a flag of its own: the warning shows how to write it.
      {{"track-planar", "--corners", kCorners, "--end-sec", "0.5", "--max-frames=5"},
       5,
       {"Ignored unknown flag --max-frames=5; did you mean --max-frames 5?"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--input", movie.string()});
    JsonLineRun run = runVision(args);
    SCOPED_TRACE(run.line.substr(0, 600));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.at("frame_count"), c.frames);
    EXPECT_EQ(framesLeftAndFlagWarnings(run.out), c.warnings);
  }
}

TEST(Warnings, NoFramesLeftWhenTheBudgetEndsWithTheClip) {
  quorvel::testing::TempDir dir;
  const auto clip = quorvel::testing::makeClip(dir.path(), "bars.mp4", "testsrc2=size=320x240:rate=30", 24);
  struct Case {
    std::string subcommand;
    std::string where;
    std::string maxFrames;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"track-object", "--box", "24", {}},
      {"track-object", "--box", "100", {}},
      {"track-object", "--box", "23", {"Analysed the first 23 of 24 frames; pass --max-frames 24 to read them all."}},
      {"track-planar", "--corners", "24", {}},
      {"track-planar", "--corners", "1", {"Analysed the first 1 of 24 frames; pass --max-frames 24 to read them all."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand + " --max-frames " + c.maxFrames);
    const std::string place = c.where == "--box" ? "100,80,60,50" : "100,80,160,80,100,130,160,130";
    JsonLineRun run = runVision({c.subcommand, "--input", clip.string(), c.where, place, "--max-frames", c.maxFrames});
    ASSERT_EQ(run.status, 0) << run.line;
    EXPECT_EQ(framesLeftAndFlagWarnings(run.out), c.warnings);
  }
}

}  // namespace
