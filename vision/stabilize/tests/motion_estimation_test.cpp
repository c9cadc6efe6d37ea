// Per-frame motion on decoded clips of a real photo moved by known amounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "frame/video_source.h"
#include "stabilize/motion_estimation.h"
#include "stabilize/tests/shake_clip.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace {

using namespace quorvel::vision;
using quorvel::testing::makeShakeClip;
using quorvel::testing::makeShakeClipFromMovie;
using quorvel::testing::ShakeRecipe;
using quorvel::testing::ShakeTruth;
using quorvel::testing::shakeTruth;
using quorvel::testing::ShakeWave;
using quorvel::testing::TempDir;

struct MotionRun {
  StabilizeMotionState state;
  std::vector<int> anchorResets;  // frame indices at which the anchor moved
  double width = 0, height = 0;
};

MotionRun estimateMotion(const std::filesystem::path& clip, StabilizeMethod method, bool rotation = true) {
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  MotionRun run;
  run.width = video.info.width;
  run.height = video.info.height;
  StabilizeMotionParams params{run.width, run.height, rotation, method};
  while (std::optional<VideoSample> sample = reader.next()) {
    const uint8_t* anchorBefore = run.state.anchorFrame ? run.state.anchorFrame->buffer.data() : nullptr;
    // As the program does it: prepared, then the increment from the previous frame.
    const RegistrationFrame prepared = prepareSampleForRegistration(*sample);
    FrameIncrement increment;
    if (!run.state.isFirstFrame) increment = estimateFrameIncrement(run.state.prevPrepared, prepared, params);
    processStabilizeFrame(*sample, prepared, increment, run.state, params);
    const uint8_t* anchorAfter = run.state.anchorFrame ? run.state.anchorFrame->buffer.data() : nullptr;
    if (anchorBefore && anchorAfter != anchorBefore)
      run.anchorResets.push_back(static_cast<int>(run.state.times.size()) - 1);
    EXPECT_LT(run.state.keyframes.size(), 45u);
  }
  return run;
}

ShakeRecipe shakenRecipe() {
  ShakeRecipe recipe;
  recipe.frames = 48;
  recipe.wavesX = {{6, 0.37, 0}, {3, 1.3, 0}};
  recipe.wavesY = {{4, 0.23, 1}, {2, 1.7, 0}};
  recipe.rollAmp = 0.01;
  recipe.rollFreq = 0.29;
  return recipe;
}

TEST(ProcessStabilizeFrame, StillClipHasNoMotion) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  TempDir dir;
  ShakeRecipe recipe;
  recipe.frames = 30;
  recipe.lossless = true;
  auto clip = makeShakeClip(dir.path(), "still.mp4", photo, recipe);
  for (StabilizeMethod method : {StabilizeMethod::noMotion, StabilizeMethod::smoothMotion}) {
    MotionRun run = estimateMotion(clip, method);
    const StabilizeMotionState& s = run.state;
    ASSERT_EQ(s.times.size(), 30u);
    for (size_t i = 0; i < s.times.size(); ++i) {
      EXPECT_NEAR(s.rawX[i], 0, 0.02) << i;
      EXPECT_NEAR(s.rawY[i], 0, 0.02) << i;
      EXPECT_NEAR(s.rawRot[i], 0, 0.01) << i;
      EXPECT_DOUBLE_EQ(s.times[i], std::round(i / 30.0 * 10000) / 10000) << i;
    }
    EXPECT_TRUE(run.anchorResets.empty()) << stabilizeMethodName(method);
    EXPECT_FALSE(s.anchorWasReset) << stabilizeMethodName(method);
    EXPECT_EQ(s.homographyRefinedFrames, 29);
    EXPECT_EQ(s.anchorRefinedFrames, 29);
  }
}

TEST(ProcessStabilizeFrame, ShakenPathFollowsTheTruth) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  TempDir dir;
  ShakeRecipe recipe = shakenRecipe();
  auto clip = makeShakeClip(dir.path(), "shaken.mp4", photo, recipe);
  ShakeTruth truth = shakeTruth(recipe);
  MotionRun run = estimateMotion(clip, StabilizeMethod::smoothMotion);
  const StabilizeMotionState& s = run.state;
  ASSERT_EQ(s.rawX.size(), truth.cumX.size());
  ASSERT_TRUE(run.anchorResets.empty());
  double pathError = 0;
  double stepError = 0;
  for (size_t i = 0; i < s.rawX.size(); ++i) {
    EXPECT_NEAR(s.rawX[i], truth.anchorX[i], 0.3) << i;
    EXPECT_NEAR(s.rawY[i], truth.anchorY[i], 0.3) << i;
    EXPECT_NEAR(s.rawRot[i], truth.cumRot[i], 0.05) << i;
    pathError += std::hypot(s.rawX[i] - truth.anchorX[i], s.rawY[i] - truth.anchorY[i]);
    if (i > 0) {
      stepError += std::hypot(s.rawX[i] - s.rawX[i - 1] - (truth.anchorX[i] - truth.anchorX[i - 1]),
                              s.rawY[i] - s.rawY[i - 1] - (truth.anchorY[i] - truth.anchorY[i - 1]));
    }
  }
  double frames = static_cast<double>(s.rawX.size());
  EXPECT_LT(pathError / frames, 0.05);
  EXPECT_LT(stepError / (frames - 1), 0.06);
  EXPECT_EQ(s.homographyRefinedFrames, 47);
  EXPECT_EQ(s.anchorRefinedFrames, 47);
}

TEST(ProcessStabilizeFrame, StillCameraHoldsToItsFirstFrame) {
  // vtest.avi: a camera on a tripod over a street, people walking through it, given a handheld
  // shake. Its frames correlate with the first at 0.85-0.95 once aligned (the people have moved,
  // the encoder's grain on the grass has changed), and the increments from frame to frame wander
  // by a pixel or more over a hundred frames: only the anchor match holds the path to frame 0.
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "vtest.avi");
  TempDir dir;
  ShakeRecipe recipe = quorvel::testing::stillCameraRecipe();
  auto clip = makeShakeClipFromMovie(dir.path(), "tripod.mp4", movie, recipe);
  ShakeTruth truth = shakeTruth(recipe);
  MotionRun run = estimateMotion(clip, StabilizeMethod::noMotion);
  const StabilizeMotionState& s = run.state;
  ASSERT_EQ(s.rawX.size(), truth.anchorX.size());
  EXPECT_TRUE(run.anchorResets.empty());
  EXPECT_EQ(s.anchorRefinedFrames, recipe.frames - 1);
  double worst = 0;
  for (size_t i = 0; i < s.rawX.size(); ++i) {
    EXPECT_NEAR(s.rawRot[i], truth.cumRot[i], 0.05) << i;
    worst = std::max(worst, std::hypot(s.rawX[i] - truth.anchorX[i], s.rawY[i] - truth.anchorY[i]));
  }
  EXPECT_LT(worst, 1.0);
}

TEST(ProcessStabilizeFrame, RotationDisabledKeepsRollAtZero) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  TempDir dir;
  ShakeRecipe recipe = shakenRecipe();
  recipe.frames = 24;
  auto clip = makeShakeClip(dir.path(), "shaken.mp4", photo, recipe);
  ShakeTruth truth = shakeTruth(recipe);
  MotionRun run = estimateMotion(clip, StabilizeMethod::smoothMotion, false);
  for (size_t i = 0; i < run.state.rawRot.size(); ++i) {
    EXPECT_EQ(run.state.rawRot[i], 0) << i;
    EXPECT_NEAR(run.state.rawX[i], truth.cumX[i], 1.5) << i;
    EXPECT_NEAR(run.state.rawY[i], truth.cumY[i], 1.5) << i;
  }
  EXPECT_GT(run.state.homographyRefinedFrames, 0);
}

TEST(ProcessStabilizeFrame, SteadyPanMovesTheAnchorAtItsDriftLimit) {
  // 10 px a frame in a 1920-wide frame: the reset limit 0.22 × 1920 = 422.4 px is passed on the
  // 43rd frame after the anchor, before the anchor match stops being tried at 614.4 px.
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  TempDir dir;
  ShakeRecipe recipe;
  recipe.width = 1920;
  recipe.height = 360;
  recipe.frames = 50;
  recipe.photoWidth = 2700;
  recipe.photoHeight = 2160;
  recipe.baseX = 200;
  recipe.baseY = 900;
  recipe.panX = 10;
  auto clip = makeShakeClip(dir.path(), "pan.mp4", photo, recipe);
  MotionRun run = estimateMotion(clip, StabilizeMethod::smoothMotion);
  EXPECT_EQ(run.anchorResets, (std::vector<int>{43}));
  ASSERT_EQ(run.state.rawX.size(), 50u);
  EXPECT_NEAR(run.state.rawX[43], -430, 1);
  EXPECT_NEAR(run.state.anchorX, run.state.rawX[43], 1e-9);
  EXPECT_NEAR(run.state.rawX[49], -490, 1);
  EXPECT_TRUE(run.state.anchorWasReset);
}

TEST(ProcessStabilizeFrame, LargeJumpsTakeTheTranslationOnly) {
  // 1000 px across a 1920-wide frame leaves 1920 − 2·38 − 1000 = 844 columns of overlap, 125 px
  // down a 270-high frame 270 − 2·16 − 125 = 113 rows: both under 45 % of the frame, so no
  // homography; both beyond the anchor's reach (0.32 of the frame), so no anchor match, and
  // beyond the reset limit, so the anchor moves to the new frame.
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  struct Case {
    double panX, panY;
  } cases[] = {{1000, 0}, {0, 125}};
  for (const Case& c : cases) {
    TempDir dir;
    ShakeRecipe recipe;
    recipe.width = 1920;
    recipe.height = 270;
    recipe.frames = 2;
    recipe.photoWidth = 3000;
    recipe.photoHeight = 2400;
    recipe.baseX = 20;
    recipe.baseY = 1000;
    recipe.panX = c.panX;
    recipe.panY = c.panY;
    auto clip = makeShakeClip(dir.path(), "jump.mp4", photo, recipe);
    MotionRun run = estimateMotion(clip, StabilizeMethod::smoothMotion);
    std::string label = std::to_string(c.panX) + "," + std::to_string(c.panY);
    ASSERT_EQ(run.state.rawX.size(), 2u) << label;
    EXPECT_NEAR(run.state.rawX[1], -c.panX, 1) << label;
    EXPECT_NEAR(run.state.rawY[1], -c.panY, 1) << label;
    EXPECT_EQ(run.state.rawRot[1], 0) << label;
    EXPECT_EQ(run.state.homographyRefinedFrames, 0) << label;
    EXPECT_EQ(run.state.anchorRefinedFrames, 0) << label;
    EXPECT_EQ(run.state.framesSinceAnchorMatch, 0) << label;  // the reset restarted the count
    EXPECT_EQ(run.anchorResets, (std::vector<int>{1})) << label;
  }
}

TEST(EstimateFrameIncrement, TheHomographyRefinesOnlyWithinTheAgreementLimits) {
  // Two frames of the shaken photo: the homography agrees with the translation and refines it;
  // with no room for disagreement in the shift or the roll, the translation alone is the answer.
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  TempDir dir;
  ShakeRecipe recipe = shakenRecipe();
  recipe.frames = 2;
  auto clip = makeShakeClip(dir.path(), "pair.mp4", photo, recipe);
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  std::optional<VideoSample> first = reader.next();
  std::optional<VideoSample> second = reader.next();
  ASSERT_TRUE(first && second);
  const RegistrationFrame a = prepareSampleForRegistration(*first);
  const RegistrationFrame b = prepareSampleForRegistration(*second);
  StabilizeMotionParams params{static_cast<double>(video.info.width), static_cast<double>(video.info.height), true,
                               StabilizeMethod::smoothMotion};

  FrameIncrement refined = estimateFrameIncrement(a, b, params);
  ASSERT_TRUE(refined.homographyRefined);
  ASSERT_NE(refined.rot, 0);

  HomographyAgreement noShiftGap;
  noShiftGap.maxShiftGap = 0;
  HomographyAgreement noRoll;
  noRoll.maxRollDeg = 0;
  for (const HomographyAgreement& agreement : {noShiftGap, noRoll}) {
    FrameIncrement translation = estimateFrameIncrement(a, b, params, agreement);
    EXPECT_FALSE(translation.homographyRefined);
    EXPECT_EQ(translation.rot, 0);
    // The two readings agree within the default limit, as the refinement required.
    EXPECT_LT(std::abs(translation.x - refined.x), HomographyAgreement{}.maxShiftGap);
    EXPECT_LT(std::abs(translation.y - refined.y), HomographyAgreement{}.maxShiftGap);
    EXPECT_NE(translation.x, refined.x);
  }
}

TEST(ProcessStabilizeFrame, SmoothMotionMovesTheAnchorAfterFourMisses) {
  // Frames of fresh noise never match the anchor; the anchor then moves at least every fourth
  // frame (sooner when the meaningless shifts pass the drift limit).
  TempDir dir;
  auto clip = quorvel::testing::makeClip(dir.path(), "noise.mp4",
                                         "nullsrc=size=320x240:rate=30,geq=lum='random(1)*255':cb=128:cr=128", 20);
  MotionRun run = estimateMotion(clip, StabilizeMethod::smoothMotion);
  EXPECT_EQ(run.state.anchorRefinedFrames, 0);
  ASSERT_FALSE(run.anchorResets.empty());
  int previous = 0;
  for (int frame : run.anchorResets) {
    EXPECT_LE(frame - previous, 4) << frame;
    previous = frame;
  }
  EXPECT_GE(previous, 16);
  EXPECT_LT(run.state.framesSinceAnchorMatch, 4);
}

TEST(ProcessStabilizeFrame, KeyframesAreThinnedAtFortyFive) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  TempDir dir;
  ShakeRecipe recipe;
  recipe.width = 160;
  recipe.height = 120;
  recipe.frames = 100;
  auto clip = makeShakeClip(dir.path(), "long.mp4", photo, recipe);
  MotionRun run = estimateMotion(clip, StabilizeMethod::noMotion);
  std::vector<int> expected;
  for (int i = 0; i <= 96; i += 4) expected.push_back(i);
  std::vector<int> got;
  for (const StabilizeKeyframe& k : run.state.keyframes) {
    got.push_back(k.frameIdx);
    // A prepared keyframe is measured from its planes; holding its decoded frame as well would
    // keep up to 45 full frames alive.
    EXPECT_FALSE(k.prepared.empty()) << k.frameIdx;
    EXPECT_TRUE(k.pb.empty()) << k.frameIdx;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(run.state.keyframeStride, 4);
}

}  // namespace
