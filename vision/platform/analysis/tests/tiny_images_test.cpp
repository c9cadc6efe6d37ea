// The tracker on degenerate input: tiny, blank, empty and resized frames answer, never crash.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;

TEST(TrackerOnDegenerateFrames, AnswersWithoutCrashing) {
  const NormalizedRect whole{0, 0, 1, 1};
  // At these sizes a frame has hardly any neighbourhood to match, so only a crash or a confidence
  // outside 0 to 1 counts as failure; declining to answer is allowed.
  for (cv::Size size : {cv::Size(1, 1), cv::Size(2, 2), cv::Size(3, 2)}) {
    ObjectTracker tracker;
    cv::Mat frame(size, CV_8UC3, cv::Scalar(10, 20, 30));
    auto first = tracker.track(bufferOf(frame), whole);
    // The second call runs whether or not the first answered, falling back to the whole frame as
    // the seed.
    auto second = tracker.track(bufferOf(frame), first ? first.value->boundingBox : whole);
    if (second) {
      EXPECT_GE(second.value->confidence, 0.0f);
      EXPECT_LE(second.value->confidence, 1.0f);
    }
  }
  // A fresh tracker, so the empty buffer is the first frame it sees.
  ObjectTracker tracker;
  EXPECT_EQ(tracker.track(PixelBuffer{}, whole).outcome, AnalysisOutcome::emptyImage);
}

TEST(TrackerOnDegenerateFrames, BlankFramesKeepConfidenceInRange) {
  cv::Mat blank(120, 160, CV_8UC3, cv::Scalar(128, 128, 128));
  ObjectTracker tracker;
  NormalizedRect seed{0.25, 0.25, 0.5, 0.5};
  for (int i = 0; i < 4; ++i) {
    auto answer = tracker.track(bufferOf(blank), seed);
    if (answer) {
      EXPECT_GE(answer.value->confidence, 0.0f);
      EXPECT_LE(answer.value->confidence, 1.0f);
      // Each answer seeds the next frame; a declined one leaves the seed as it was.
      seed = answer.value->boundingBox;
    }
  }
}

TEST(TrackerOnDegenerateFrames, SeedOutsideTheImageOrSizeChangeGivesNoBox) {
  cv::Mat frame = analysis_testing::texture({160, 120}, 4);
  ObjectTracker outside;
  EXPECT_FALSE(outside.track(bufferOf(frame), NormalizedRect{1.5, 1.5, 0.2, 0.2}));

  ObjectTracker tracker;
  NormalizedRect seed{0.3, 0.3, 0.3, 0.3};
  // Asserted, because the size change below means nothing unless the 160 × 120 frame was accepted
  // first.
  ASSERT_TRUE(tracker.track(bufferOf(frame), seed));
  cv::Mat bigger = analysis_testing::texture({320, 240}, 4);
  auto answer = tracker.track(bufferOf(bigger), seed);
  EXPECT_FALSE(answer);
  EXPECT_EQ(answer.outcome, AnalysisOutcome::failed);
}

}  // namespace
}  // namespace quorvel::vision
