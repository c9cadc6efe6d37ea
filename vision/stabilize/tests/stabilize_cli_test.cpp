// quorvel-vision stabilize as the automation host runs it, on clips of a real photo with known
// camera motion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "stabilize/tests/shake_clip.h"
#include "stabilize/trajectory.h"
#include "support/json_line.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

using nlohmann::json;
using quorvel::testing::JsonLineRun;
using quorvel::testing::makeShakeClip;
using quorvel::testing::runVisionSubcommand;
using quorvel::testing::ShakeRecipe;
using quorvel::testing::ShakeTruth;
using quorvel::testing::shakeTruth;
using quorvel::testing::TempDir;

// The waves add up to at most 12 px across and 9 px down, and the roll to 0.015 radians, about
// 0.86°. The default window and photo size leave ample room for that.
ShakeRecipe shakenRecipe(int frames) {
  ShakeRecipe recipe;
  recipe.frames = frames;
  recipe.wavesX = {{8, 0.37, 0}, {4, 1.3, 0}};
  recipe.wavesY = {{6, 0.23, 1}, {3, 1.7, 0}};
  recipe.rollAmp = 0.015;
  recipe.rollFreq = 0.29;
  return recipe;
}

// The corrections a perfect measurement of `truth` would give (the driver's step from path to
// correction, applied to the true path; the anchor stays on frame 0 in these small shakes).
struct ExpectedCorrections {
  std::vector<double> dx, dy, rot;
};

// The targets come from the same smoothCameraTrajectory that trajectory_test checks by hand, so a
// mismatch in the tests below points at the measured path or at the step from path to correction.
// Position uses the anchor path; roll uses the running sum, as angles in a plane simply add.
ExpectedCorrections expectedCorrections(const ShakeTruth& truth, double fps, double smoothness,
                                        const std::string& method) {
  using quorvel::vision::smoothCameraTrajectory;
  auto smX = smoothCameraTrajectory(truth.anchorX, fps, smoothness, method);
  auto smY = smoothCameraTrajectory(truth.anchorY, fps, smoothness, method);
  auto smR = smoothCameraTrajectory(truth.cumRot, fps, smoothness, method);
  ExpectedCorrections e;
  for (size_t i = 0; i < truth.anchorX.size(); ++i) {
    // The roll correction in degrees; the sine and cosine below turn vectors by it.
    double v = smR[i] - truth.cumRot[i];
    double s = std::sin(v * std::numbers::pi / 180), c = std::cos(v * std::numbers::pi / 180);
    if (method == "no_motion") {
      // no_motion turns the whole anchor position by v and then shifts it onto the target. For
      // anchor (10, 0), target (12, 0) and v = 90° the turned anchor is (0, 10), so the correction
      // is (12, −10).
      e.dx.push_back(smX[i] - (c * truth.anchorX[i] - s * truth.anchorY[i]));
      e.dy.push_back(smY[i] - (s * truth.anchorX[i] + c * truth.anchorY[i]));
    } else {
      // The smoothing method turns only the gap between path and target. The same numbers give a
      // gap of (2, 0) and a correction of (0, 2). With v = 0 both branches reduce to target minus
      // anchor.
      double ex = smX[i] - truth.anchorX[i], ey = smY[i] - truth.anchorY[i];
      e.dx.push_back(c * ex - s * ey);
      e.dy.push_back(s * ex + c * ey);
    }
    e.rot.push_back(v);
  }
  return e;
}

// Supplies the photo and a temporary directory to tests that film the photo. The path returned by
// clip() lies inside dir_, so it is meant for use within the same test.
class StabilizeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = quorvel::testing::findRealMedia("graf1.png");
    // Skipping in SetUp also keeps the test body from running, so no test reaches clip() with an
    // empty photo_.
    if (!found) GTEST_SKIP() << "real media graf1.png is not installed (scripts/install-deps)";
    photo_ = *found;
  }
  std::filesystem::path clip(const std::string& name, const ShakeRecipe& recipe) {
    return makeShakeClip(dir_.path(), name, photo_, recipe);
  }
  TempDir dir_;
  std::filesystem::path photo_;
};

// A plain TEST rather than the fixture, because it needs the movie and not the photo; its skip
// depends on vtest.avi alone.
TEST(StabilizeCliStillCamera, NoMotionHoldsTheViewAndReportsTheLargerReduction) {
  // A tripod shot given a handheld shake: no_motion's corrections put every frame back on one
  // view, and the reduction it reports is then at least what the smoothed path reports.
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "vtest.avi");
  TempDir dir;
  ShakeRecipe recipe = quorvel::testing::stillCameraRecipe();
  auto path = quorvel::testing::makeShakeClipFromMovie(dir.path(), "tripod.mp4", movie, recipe);
  // Both runs read the same file, so their reduction figures differ by method only.
  JsonLineRun still = runVisionSubcommand("stabilize", {"--input", path.string(), "--method", "no_motion"});
  JsonLineRun smooth = runVisionSubcommand("stabilize", {"--input", path.string()});
  ASSERT_EQ(still.status, 0) << still.out;
  ASSERT_EQ(smooth.status, 0) << smooth.out;
  // The rate given here is 10 because the clip keeps the movie's rate instead of recipe.fps. Under
  // no_motion the target is the mean of each path.
  ExpectedCorrections e = expectedCorrections(shakeTruth(recipe), 10, 50, "no_motion");
  const json& frames = still.out["frames"];
  ASSERT_EQ(frames.size(), e.dx.size());
  double worst = 0;
  for (size_t i = 0; i < e.dx.size(); ++i) {
    // The distance combines both axes and the maximum is kept, so one badly placed frame fails the
    // test where an average could hide it.
    worst = std::max(worst, std::hypot(frames[i]["position_dx"].get<double>() - e.dx[i],
                                       frames[i]["position_dy"].get<double>() - e.dy[i]));
  }
  EXPECT_LT(worst, 1.0);
  EXPECT_GT(still.out["shake_reduction_pct"].get<double>(), 95);
  // Equality is accepted, since both methods may reach the same reported figure.
  EXPECT_GE(still.out["shake_reduction_pct"].get<double>(), smooth.out["shake_reduction_pct"].get<double>());
}

// The recipe has no pan, waves or roll, and lossless coding makes the decoded frames identical.
// That is why exact zeros can be demanded below; coding noise from a lossy clip could leave small
// nonzero measurements.
TEST_F(StabilizeCli, StillClipNeedsNoCorrection) {
  ShakeRecipe recipe;
  recipe.frames = 24;
  recipe.lossless = true;
  JsonLineRun run = runVisionSubcommand("stabilize", {"--input", clip("still.mp4", recipe).string()});
  ASSERT_EQ(run.status, 0) << run.out;
  const json& j = run.out;
  std::vector<std::string> keys;
  // The default nlohmann object keeps its keys sorted, so the list below is alphabetical.
  // Comparing the whole list catches an added key as well as a dropped one.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"anchor_refined_frames", "elapsed_ms", "fps", "frame_count", "frames",
                                            "height", "homography_refined_frames", "max_shift_px",
                                            "measured_residual_rms_px", "method", "ok", "raw_shake_rms_px",
                                            "recommended_scale_pct", "residual_jitter_rms_px", "residual_roll_rms_deg",
                                            "scale_clamped", "shake_reduction_pct", "smoothness", "width"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["width"], 320);
  EXPECT_EQ(j["height"], 240);
  EXPECT_EQ(j["fps"], 30);
  EXPECT_EQ(j["frame_count"], 24);
  EXPECT_EQ(j["method"], "smooth_motion");
  EXPECT_EQ(j["smoothness"], 50);
  EXPECT_EQ(j["recommended_scale_pct"], 100);
  EXPECT_EQ(j["scale_clamped"], false);
  EXPECT_EQ(j["raw_shake_rms_px"], 0);
  // A clip without shake leaves nothing to take a percentage of, and the expected answer is 0
  // rather than 100 or null.
  EXPECT_EQ(j["shake_reduction_pct"], 0);
  EXPECT_EQ(j["max_shift_px"], 0);
  EXPECT_EQ(j["measured_residual_rms_px"], 0);
  ASSERT_EQ(j["frames"].size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    const json& f = j["frames"][i];
    EXPECT_EQ(f["position_dx"], 0) << i;
    EXPECT_EQ(f["position_dy"], 0) << i;
    EXPECT_EQ(f["rotation_deg"], 0) << i;
    EXPECT_EQ(f["scale_pct"], 100) << i;
    // Times are rounded to four decimals: frame 1 is at 1/30 = 0.03333…, reported as 0.0333.
    EXPECT_NEAR(f["time_sec"].get<double>(), std::round(i / 30.0 * 1e4) / 1e4, 1e-12) << i;
  }
}

// Compares the reported corrections frame by frame with those derived from the recipe, then checks
// the summary figures. The clip is encoded once and serves both methods, so the truth is shared
// and only the expected corrections are recomputed.
TEST_F(StabilizeCli, CorrectionsUndoTheKnownShake) {
  ShakeRecipe recipe = shakenRecipe(60);
  auto path = clip("shaken.mp4", recipe);
  ShakeTruth truth = shakeTruth(recipe);
  for (std::string method : {"smooth_motion", "no_motion"}) {
    JsonLineRun run = runVisionSubcommand("stabilize", {"--input", path.string(), "--method", method});
    ASSERT_EQ(run.status, 0) << run.out;
    const json& j = run.out;
    EXPECT_EQ(j["method"], method);
    // The rate and smoothness must equal what the command uses: 30 is the recipe's default rate,
    // and 50 is the smoothness when no flag is given.
    ExpectedCorrections e = expectedCorrections(truth, 30, 50, method);
    ASSERT_EQ(j["frames"].size(), e.dx.size());
    double largest = 0;
    for (size_t i = 0; i < e.dx.size(); ++i) {
      const json& f = j["frames"][i];
      EXPECT_NEAR(f["position_dx"].get<double>(), e.dx[i], 0.3) << method << " " << i;
      EXPECT_NEAR(f["position_dy"].get<double>(), e.dy[i], 0.3) << method << " " << i;
      EXPECT_NEAR(f["rotation_deg"].get<double>(), e.rot[i], 0.1) << method << " " << i;
      // One scale holds for the whole clip; a scale that changed between frames would look like
      // zooming.
      EXPECT_EQ(f["scale_pct"], j["recommended_scale_pct"]);
      largest = std::max(largest, std::abs(f["position_dx"].get<double>()));
    }
    // Guards against a hollow pass: if reported and expected corrections were both near zero, the
    // tolerances above would still hold.
    EXPECT_GT(largest, 5) << method;
    // A shift of 5 px uncovers that much on one side of a 320 px frame. A zoom about the centre
    // has to be at least (160 + 5) / 160 = 1.031 to hide it.
    EXPECT_GT(j["recommended_scale_pct"].get<double>(), 103) << method;
    EXPECT_EQ(j["scale_clamped"], false) << method;
    EXPECT_GT(j["raw_shake_rms_px"].get<double>(), 4) << method;
    EXPECT_GT(j["shake_reduction_pct"].get<double>(), 70) << method;
    EXPECT_LT(j["measured_residual_rms_px"].get<double>(), 1) << method;
    EXPECT_LT(j["residual_roll_rms_deg"].get<double>(), 0.1) << method;
    // More than 50 of the 60 frames must have had the homography refinement, so the accuracy above
    // is reached with that step in use.
    EXPECT_GT(j["homography_refined_frames"].get<int>(), 50) << method;
  }
}

// With a single frame there is no pair to measure motion between, so this pins the result for an
// empty set of increments: success with neutral values, not an error.
TEST_F(StabilizeCli, OneFrameClip) {
  ShakeRecipe recipe;
  recipe.frames = 1;
  JsonLineRun run = runVisionSubcommand("stabilize", {"--input", clip("one.mp4", recipe).string()});
  ASSERT_EQ(run.status, 0) << run.out;
  const json& j = run.out;
  EXPECT_EQ(j["frame_count"], 1);
  // nlohmann compares integers and floating-point numbers by value, so the 0 in this text matches
  // a 0.0 from the command. An extra key in the frame object would fail the comparison.
  EXPECT_EQ(j["frames"],
            json::parse(R"([{"position_dx":0,"position_dy":0,"rotation_deg":0,"scale_pct":100,"time_sec":0}])"));
  for (const char* key :
       {"max_shift_px", "raw_shake_rms_px", "residual_jitter_rms_px", "shake_reduction_pct", "measured_residual_rms_px",
        "residual_roll_rms_deg", "homography_refined_frames", "anchor_refined_frames"}) {
    // A NaN from dividing by zero frames would be written to JSON as null, which is not equal to
    // 0, so it would be caught here.
    EXPECT_EQ(j[key], 0) << key;
  }
  EXPECT_EQ(j["recommended_scale_pct"], 100);
}

TEST_F(StabilizeCli, FrameLimitAndWindow) {
  // Ninety frames at 30 fps last three seconds, long enough for the window from 2 to 2.5 seconds
  // used below.
  ShakeRecipe recipe = shakenRecipe(90);
  recipe.width = 160;
  recipe.height = 120;
  auto path = clip("long.mp4", recipe);
  JsonLineRun limited = runVisionSubcommand("stabilize", {"--input", path.string(), "--max-frames", "10"});
  ASSERT_EQ(limited.status, 0) << limited.out;
  EXPECT_EQ(limited.out["frame_count"], 10);
  EXPECT_EQ(limited.out["frames"].size(), 10u);

  // Times count from the first frame of the window.
  JsonLineRun windowed =
      runVisionSubcommand("stabilize", {"--input", path.string(), "--start-sec", "2", "--end-sec", "2.5"});
  ASSERT_EQ(windowed.status, 0) << windowed.out;
  // The window holds frames 60 to 74. Frame 75 lies exactly at 2.5 seconds and is left out, so the
  // end is exclusive.
  EXPECT_EQ(windowed.out["frame_count"], 15);
  EXPECT_EQ(windowed.out["frames"][0]["time_sec"], 0);
  // The fifteenth frame is 14/30 = 0.46667 seconds after the window's first, rounded to 0.4667.
  EXPECT_NEAR(windowed.out["frames"][14]["time_sec"].get<double>(), 0.4667, 1e-12);
}

// Runs the command with unusual flag values and checks what it reports back. Unknown methods and
// unreadable numbers fall back to the defaults, and out-of-range smoothness is pulled to 1 or 100;
// none of these is an error.
TEST_F(StabilizeCli, FlagRules) {
  ShakeRecipe recipe = shakenRecipe(16);
  recipe.width = 160;
  recipe.height = 120;
  auto path = clip("shaken.mp4", recipe).string();
  struct Case {
    std::vector<std::string> flags;
    std::string method;
    double smoothness;
    // Left null where the method and smoothness say enough; the loop tests it before calling, as
    // calling an empty std::function throws.
    std::function<void(const json&)> check;
  } cases[] = {
      {{"--method", "NO_MOTION"}, "no_motion", 50, nullptr},
      {{"--method", "tripod"}, "smooth_motion", 50, nullptr},
      {{"--smoothness", "0"}, "smooth_motion", 1, nullptr},
      {{"--smoothness", "500"}, "smooth_motion", 100, nullptr},
      {{"--smoothness", "abc"}, "smooth_motion", 50, nullptr},
      {{"--stabilize-rotation", "false"},
       "smooth_motion",
       50,
       [](const json& j) {
         // The roll is still present in the clip, so zero rotation in the output shows that the
         // flag took effect.
         for (const json& f : j["frames"]) EXPECT_EQ(f["rotation_deg"], 0);
       }},
      {{"--stabilize-rotation", "--auto-scale", "FALSE"},
       "smooth_motion",
       50,
       [](const json& j) {
         // A switch followed directly by another flag counts as on, and FALSE in capitals does not
         // turn a switch off. One turned frame is enough evidence, since single frames may need no
         // turn.
         bool turned = false;
         for (const json& f : j["frames"]) turned = turned || f["rotation_deg"] != 0;
         EXPECT_TRUE(turned);
         EXPECT_GT(j["recommended_scale_pct"].get<double>(), 100);
       }},
      {{"--auto-scale", "false"},
       "smooth_motion",
       50,
       [](const json& j) {
         EXPECT_EQ(j["recommended_scale_pct"], 100);
         // With scaling turned off, 100 is a choice and not a limit that was hit, so the clamped
         // mark stays false although borders may show.
         EXPECT_EQ(j["scale_clamped"], false);
       }},
      {{"--max-scale-pct", "90"},
       "smooth_motion",
       50,
       [](const json& j) {
         // A ceiling of 90 is raised to 100. This shake needs more than that, so the scale stops
         // at 100 and, unlike with --auto-scale false, is marked as clamped.
         EXPECT_EQ(j["recommended_scale_pct"], 100);
         EXPECT_EQ(j["scale_clamped"], true);
         for (const json& f : j["frames"]) EXPECT_EQ(f["scale_pct"], 100);
       }},
      {{"--max-scale-pct", "200"}, "smooth_motion", 50, [](const json& j) { EXPECT_EQ(j["scale_clamped"], false); }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--input", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    JsonLineRun run = runVisionSubcommand("stabilize", args);
    std::string label = ::testing::PrintToString(c.flags);
    ASSERT_EQ(run.status, 0) << label << run.out;
    EXPECT_EQ(run.out["method"], c.method) << label;
    EXPECT_EQ(run.out["smoothness"], c.smoothness) << label;
    EXPECT_EQ(run.out["frame_count"], 16) << label;
    // Runs after the common checks, and only for cases that bring their own.
    if (c.check) c.check(run.out);
  }
}

// Each failure must end with status 1 and one JSON object holding just ok and error. Callers may
// match these texts, so they are compared in full, including the path inside them.
TEST_F(StabilizeCli, FailuresAreReported) {
  ShakeRecipe recipe;
  recipe.frames = 5;
  auto path = clip("still.mp4", recipe).string();
  std::string missing = (dir_.path() / "missing.mp4").string();
  auto audio = dir_.path() / "tone.m4a";
  // A file with sound but no picture opens normally and fails later than a path that doesn't
  // exist, which gives it a message of its own.
  quorvel::testing::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", audio.string()});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "Missing required --input <videoPath>"},
      {{"--input", ""}, "Missing required --input <videoPath>"},
      {{"--input"}, "stabilize failed: Failed to load video metadata for: true (no such file)"},
      {{"--input", missing}, "stabilize failed: Failed to load video metadata for: " + missing + " (no such file)"},
      {{"--input", audio.string()}, "stabilize failed: No video track found in input file: " + audio.string()},
      {{"--input", path, "--max-frames", "0"}, "No frames decoded for stabilize."},
      {{"--input", path, "--max-frames", "-4"}, "No frames decoded for stabilize."},
      {{"--input", path, "--start-sec", "30"}, "No frames decoded for stabilize."},
  };
  for (const Case& c : cases) {
    JsonLineRun run = runVisionSubcommand("stabilize", c.args);
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.args);
    // The braces become an object because each inner pair starts with a string. Equality then
    // rejects any further keys, such as partial results next to the error.
    EXPECT_EQ(run.out, json({{"ok", false}, {"error", c.error}})) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
