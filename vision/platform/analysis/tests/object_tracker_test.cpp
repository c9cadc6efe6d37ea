// The tracker on encoded clips: a real patch moving along a known path over a real photo, the
// same patch hidden part-way, its twin passing while it is hidden, and a pedestrian of vtest.avi
// tracked forward and back again.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "frame/video_source.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::readPhoto;

constexpr int kW = 320, kH = 240, kFrames = 40, kPatch = 40;

// Where the patch's top-left corner is in frame n.
cv::Point2d pathAt(int n) {
  double t = n / static_cast<double>(kFrames - 1);
  return {30 + 220 * t, 90 + 50 * std::sin(2 * M_PI * t)};
}

// Frame n of a still sequence written as `prefix`NNN.png.
std::string frameName(const std::string& prefix, int n) {
  char number[16];
  std::snprintf(number, sizeof number, "%03d", n);
  return prefix + number + ".png";
}

// The still sequence `prefix`NNN.png encoded as an H.264 movie and decoded again, as the tracker
// sees real footage.
std::vector<PixelBuffer> decodedFrames(const quorvel::testing::TempDir& dir, const std::string& prefix,
                                       const std::string& clipName) {
  const std::filesystem::path clip = dir / clipName;
  quorvel::testing::runFfmpeg({"-framerate", "30", "-i", (dir / (prefix + "%03d.png")).string(), "-c:v", "libx264",
                               "-crf", "18", "-pix_fmt", "yuv420p", clip.string()});
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  std::vector<PixelBuffer> frames;
  while (auto sample = reader.next()) frames.push_back(sample->buffer);
  return frames;
}

// The clips' pictures: the graffiti photo at the clip's size and the astronaut's face as a
// 40-pixel patch; nothing when either photo is not installed.
struct ClipPictures {
  cv::Mat background;
  cv::Mat patch;
};

std::optional<ClipPictures> clipPictures() {
  auto background = quorvel::testing::findRealMedia("graf1.png");
  auto face = quorvel::testing::findRealMedia("skimage/astronaut.png");
  if (!background || !face) return std::nullopt;
  ClipPictures pictures;
  cv::resize(readPhoto(*background), pictures.background, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
  cv::resize(readPhoto(*face)(cv::Rect(170, 30, 100, 100)), pictures.patch, cv::Size(kPatch, kPatch), 0, 0,
             cv::INTER_AREA);
  return pictures;
}

// A clip of the astronaut's face (a 40-pixel patch) gliding over the graffiti photo, encoded
// as H.264 and decoded again; frames in `hidden` show a grey block over the patch instead.
std::vector<PixelBuffer> movingPatchClip(const quorvel::testing::TempDir& dir, const std::vector<int>& hidden = {}) {
  const std::optional<ClipPictures> pictures = clipPictures();
  if (!pictures) return {};
  const cv::Mat& bg = pictures->background;
  const cv::Mat& patch = pictures->patch;
  for (int n = 0; n < kFrames; ++n) {
    cv::Mat frame = bg.clone();
    cv::Point2d p = pathAt(n);
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, p.x, 0, 1, p.y);
    cv::Mat mask(kPatch, kPatch, CV_8U, cv::Scalar(255));
    cv::Mat moved, movedMask;
    cv::warpAffine(patch, moved, m, frame.size(), cv::INTER_LINEAR);
    cv::warpAffine(mask, movedMask, m, frame.size(), cv::INTER_LINEAR);
    moved.copyTo(frame, movedMask > 128);
    if (std::find(hidden.begin(), hidden.end(), n) != hidden.end()) {
      cv::rectangle(frame, cv::Rect(static_cast<int>(p.x) - 10, static_cast<int>(p.y) - 10, kPatch + 20, kPatch + 20),
                    cv::Scalar(128, 128, 128), cv::FILLED);
    }
    cv::imwrite((dir / frameName("f", n)).string(), frame);
  }
  return decodedFrames(dir, "f", "patch.mp4");
}

NormalizedRect seedAt(cv::Point2d topLeft, double w, double h, int width, int height) {
  return {topLeft.x / width, 1.0 - (topLeft.y + h) / height, w / width, h / height};
}

cv::Point2d centreOf(const NormalizedRect& r, int width, int height) {
  return {(r.x + r.width / 2) * width, (1.0 - r.y - r.height / 2) * height};
}

TEST(ObjectTracker, FollowsAPatchAlongAKnownPath) {
  quorvel::testing::TempDir dir;
  std::vector<PixelBuffer> frames = movingPatchClip(dir);
  if (frames.empty()) GTEST_SKIP() << "graf1.png or astronaut.png is not installed";
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  ObjectTracker tracker;
  NormalizedRect seed = seedAt(pathAt(0), kPatch, kPatch, kW, kH);
  double errorSum = 0;
  float lowest = 1;
  for (int n = 0; n < kFrames; ++n) {
    auto answer = tracker.track(frames[static_cast<size_t>(n)], seed);
    ASSERT_TRUE(answer) << "frame " << n << ": " << describeOutcome(answer.outcome);
    seed = answer.value->boundingBox;
    cv::Point2d expected = pathAt(n) + cv::Point2d(kPatch / 2.0, kPatch / 2.0);
    errorSum += cv::norm(centreOf(seed, kW, kH) - expected);
    lowest = std::min(lowest, answer.value->confidence);
  }
  EXPECT_LT(errorSum / kFrames, 3.0);
  EXPECT_GT(lowest, 0.5f) << "an unchanged patch keeps its confidence";
}

TEST(ObjectTracker, ConfidenceFallsUnderACoverAndThePatchIsFoundAgain) {
  quorvel::testing::TempDir dir;
  const std::vector<int> hidden{20, 21, 22, 23};
  std::vector<PixelBuffer> frames = movingPatchClip(dir, hidden);
  if (frames.empty()) GTEST_SKIP() << "graf1.png or astronaut.png is not installed";
  // The caller keeps its last trusted box while answers are weak, as track-object does when
  // holding through dropouts.
  ObjectTracker tracker;
  NormalizedRect seed = seedAt(pathAt(0), kPatch, kPatch, kW, kH);
  for (int n = 0; n < kFrames; ++n) {
    auto answer = tracker.track(frames[static_cast<size_t>(n)], seed);
    const bool isHidden = std::find(hidden.begin(), hidden.end(), n) != hidden.end();
    if (isHidden) {
      // Either no box at all, or one that says it is not the patch.
      if (answer) {
        EXPECT_LT(answer.value->confidence, 0.4f) << "frame " << n;
      }
    } else if (n >= 26) {
      ASSERT_TRUE(answer) << "frame " << n;
      EXPECT_GT(answer.value->confidence, 0.5f) << "frame " << n;
      cv::Point2d expected = pathAt(n) + cv::Point2d(kPatch / 2.0, kPatch / 2.0);
      EXPECT_LT(cv::norm(centreOf(answer.value->boundingBox, kW, kH) - expected), 4.0) << "frame " << n;
    }
    if (answer && answer.value->confidence > 0.2f) seed = answer.value->boundingBox;
  }
}

// The patch glides right while its twin (the same face) glides left 44 px below; the twins pass
// each other in frames 18-23, when a grey block hides the first one. Decoded from H.264.
std::vector<PixelBuffer> twinsClip(const quorvel::testing::TempDir& dir, int hiddenFrom, int hiddenTo) {
  const std::optional<ClipPictures> pictures = clipPictures();
  if (!pictures) return {};
  const cv::Mat& bg = pictures->background;
  const cv::Mat& patch = pictures->patch;
  for (int n = 0; n < kFrames; ++n) {
    cv::Mat frame = bg.clone();
    const double t = n / static_cast<double>(kFrames - 1);
    const cv::Point first(static_cast<int>(std::lround(30 + 220 * t)), 90);
    const cv::Point twin(static_cast<int>(std::lround(250 - 220 * t)), 90 + kPatch + 4);
    patch.copyTo(frame(cv::Rect(first, patch.size())));
    patch.copyTo(frame(cv::Rect(twin, patch.size())));
    if (n >= hiddenFrom && n <= hiddenTo) {
      cv::rectangle(frame, cv::Rect(first - cv::Point(4, 4), patch.size() + cv::Size(8, 8)), cv::Scalar(128, 128, 128),
                    cv::FILLED);
    }
    cv::imwrite((dir / frameName("t", n)).string(), frame);
  }
  return decodedFrames(dir, "t", "twins.mp4");
}

TEST(ObjectTracker, ALookAlikePassingWhileTheObjectIsHiddenIsNotTaken) {
  quorvel::testing::TempDir dir;
  constexpr int kHiddenFrom = 18, kHiddenTo = 23;
  std::vector<PixelBuffer> frames = twinsClip(dir, kHiddenFrom, kHiddenTo);
  if (frames.empty()) GTEST_SKIP() << "graf1.png or astronaut.png is not installed";
  ObjectTracker tracker;
  NormalizedRect seed = seedAt({30, 90}, kPatch, kPatch, kW, kH);
  // Answers above 0.05 become the next seed, as in track-object.
  for (int n = 0; n < kFrames; ++n) {
    auto answer = tracker.track(frames[static_cast<size_t>(n)], seed);
    const double t = n / static_cast<double>(kFrames - 1);
    const cv::Point2d first(30 + 220 * t + kPatch / 2.0, 90 + kPatch / 2.0);
    const cv::Point2d twin(250 - 220 * t + kPatch / 2.0, 90 + kPatch * 1.5 + 4);
    if (answer) {
      const cv::Point2d at = centreOf(answer.value->boundingBox, kW, kH);
      if (cv::norm(at - twin) < kPatch / 2.0) {
        EXPECT_LT(answer.value->confidence, 0.5f) << "frame " << n << ": sure of the twin";
      }
      if (n >= kHiddenFrom && n <= kHiddenTo) {
        EXPECT_LT(answer.value->confidence, 0.4f) << "frame " << n;
      }
      if (answer.value->confidence > 0.05f) seed = answer.value->boundingBox;
    }
    if (n > kHiddenTo + 3) {
      ASSERT_TRUE(answer) << "frame " << n;
      EXPECT_GT(answer.value->confidence, 0.5f) << "frame " << n;
      EXPECT_LT(cv::norm(centreOf(answer.value->boundingBox, kW, kH) - first), 4.0) << "frame " << n;
    }
  }
}

TEST(ObjectTracker, TheBoxGrowsWithAGrowingObject) {
  auto background = quorvel::testing::findRealMedia("graf1.png");
  auto fruits = quorvel::testing::findRealMedia("fruits.jpg");
  if (!background || !fruits) GTEST_SKIP() << "graf1.png or fruits.jpg is not installed";
  quorvel::testing::TempDir dir;
  cv::Mat bg, patch;
  cv::resize(readPhoto(*background), bg, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
  cv::resize(readPhoto(*fruits)(cv::Rect(100, 100, 200, 200)), patch, cv::Size(96, 96), 0, 0, cv::INTER_AREA);
  cv::imwrite((dir / "bg.png").string(), bg);
  cv::imwrite((dir / "patch.png").string(), patch);
  // The patch grows by 1.25 % of its size a frame, centred, to about 159 % over 48 frames.
  const std::filesystem::path clip = dir / "grow.mp4";
  quorvel::testing::runFfmpeg(
      {"-loop",
       "1",
       "-framerate",
       "30",
       "-i",
       (dir / "bg.png").string(),
       "-loop",
       "1",
       "-framerate",
       "30",
       "-i",
       (dir / "patch.png").string(),
       "-filter_complex",
       "[1]scale=w='96*(1+0.0125*n)':h='96*(1+0.0125*n)':eval=frame[p];[0][p]overlay=x='160-w/2':y='120-h/2',"
       "format=yuv420p",
       "-frames:v",
       "48",
       "-c:v",
       "libx264",
       "-crf",
       "18",
       clip.string()});
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  ObjectTracker tracker;
  NormalizedRect seed = seedAt({112, 72}, 96, 96, kW, kH);
  int n = 0;
  while (auto sample = reader.next()) {
    auto answer = tracker.track(sample->buffer, seed);
    ASSERT_TRUE(answer) << "frame " << n;
    seed = answer.value->boundingBox;
    ++n;
  }
  ASSERT_EQ(n, 48);
  const double grown = seed.width * kW / 96.0;
  EXPECT_GT(grown, 1.4) << "the object grew to 1.59 times its size";
  EXPECT_LT(cv::norm(centreOf(seed, kW, kH) - cv::Point2d(160, 120)), 4.0);
}

TEST(ObjectTracker, APedestrianTrackedForwardAndBackComesHome) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "vtest.avi");
  LoadedVideo video = loadVideoTrackAndInfo(movie.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  std::vector<PixelBuffer> frames;
  // Twenty frames, before the walker passes behind the lamp post.
  while (frames.size() < 20) {
    auto sample = reader.next();
    ASSERT_TRUE(sample);
    frames.push_back(sample->buffer);
  }
  const int w = video.info.width, h = video.info.height;
  // The walker in black on the right of the first frame.
  const NormalizedRect start = seedAt({638, 238}, 48, 86, w, h);
  ObjectTracker forward;
  NormalizedRect seed = start;
  for (const PixelBuffer& frame : frames) {
    auto answer = forward.track(frame, seed);
    ASSERT_TRUE(answer);
    EXPECT_GE(answer.value->confidence, 0.0f);
    EXPECT_LE(answer.value->confidence, 1.0f);
    seed = answer.value->boundingBox;
  }
  ObjectTracker backward;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    auto answer = backward.track(*it, seed);
    ASSERT_TRUE(answer);
    seed = answer.value->boundingBox;
  }
  EXPECT_LT(cv::norm(centreOf(seed, w, h) - centreOf(start, w, h)), 6.0);
}

}  // namespace
}  // namespace quorvel::vision
