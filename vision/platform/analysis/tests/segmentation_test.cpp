// Person and subject masks from the real models on real photos: the astronaut portrait and the
// apple, with hand-checked boxes of what must be inside and outside.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::coverage;
using analysis_testing::readPhoto;

// Boxes in the 512 × 512 astronaut photo (top-left pixels), checked by eye.
const cv::Rect kAstronautFace(185, 40, 60, 70);
const cv::Rect kAstronautChest(60, 250, 200, 150);
const cv::Rect kAstronautRocket(420, 20, 50, 200);
const cv::Rect kAstronautFlag(0, 0, 40, 200);

// The mask of a model's own size, scaled to the image as the callers do.
GrayMask scaledTo(const GrayMask& mask, int w, int h) {
  cv::Mat src(mask.height, mask.width, CV_8U, const_cast<uint8_t*>(mask.pixels.data()));
  cv::Mat dst;
  cv::resize(src, dst, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  GrayMask out = GrayMask::create(w, h);
  std::memcpy(out.pixels.data(), dst.data, out.pixels.size());
  return out;
}

struct PersonCase {
  PersonModel model;
  int width;
  int height;
};

class PersonMask : public ::testing::TestWithParam<PersonCase> {};

TEST_P(PersonMask, CoversTheAstronautAndNotTheBackground) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  PersonSegmenter segmenter(GetParam().model);
  cv::Mat image = readPhoto(photo);
  auto answer = segmenter.personMask(bufferOf(image));
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  EXPECT_EQ(answer.value->width, GetParam().width);
  EXPECT_EQ(answer.value->height, GetParam().height);
  GrayMask mask = scaledTo(*answer.value, image.cols, image.rows);
  EXPECT_GT(coverage(mask, kAstronautFace), 0.9);
  EXPECT_GT(coverage(mask, kAstronautChest), 0.9);
  EXPECT_LT(coverage(mask, kAstronautRocket), 0.1);
  EXPECT_LT(coverage(mask, kAstronautFlag), 0.2);
}

INSTANTIATE_TEST_SUITE_P(Models, PersonMask,
                         ::testing::Values(PersonCase{PersonModel::selfie, 256, 256},
                                           PersonCase{PersonModel::meet, 256, 144}));

TEST(PersonMask, TinyAndBlankFramesAnswer) {
  PersonSegmenter segmenter;
  EXPECT_EQ(segmenter.personMask(PixelBuffer{}).outcome, AnalysisOutcome::emptyImage);
  for (cv::Size size : {cv::Size(2, 2), cv::Size(64, 48)}) {
    auto answer = segmenter.personMask(bufferOf(cv::Mat(size, CV_8UC3, cv::Scalar(0, 0, 0))));
    EXPECT_FALSE(answer) << "a black frame holds no person";
    EXPECT_EQ(answer.outcome, AnalysisOutcome::nothingFound);
  }
}

TEST(SubjectMask, CoversTheAppleAtTheFramesSize) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "apple.jpg");
  SubjectSegmenter segmenter;
  cv::Mat image = readPhoto(photo);
  auto answer = segmenter.foregroundMask(bufferOf(image));
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  ASSERT_EQ(answer.value->width, image.cols);
  ASSERT_EQ(answer.value->height, image.rows);
  const int w = image.cols, h = image.rows;
  // The apple fills the middle; the wall behind it is in the top corners.
  EXPECT_GT(coverage(*answer.value, cv::Rect(w * 3 / 10, h * 3 / 10, w * 4 / 10, h * 4 / 10)), 0.95);
  EXPECT_LT(coverage(*answer.value, cv::Rect(0, 0, w / 8, h / 8)), 0.05);
  EXPECT_LT(coverage(*answer.value, cv::Rect(w - w / 8, 0, w / 8, h / 8)), 0.05);
}

TEST(SubjectMask, TinyAndBlankFramesAnswer) {
  SubjectSegmenter segmenter(SubjectSegmenterOptions{96, 0.002});
  EXPECT_EQ(segmenter.foregroundMask(PixelBuffer{}).outcome, AnalysisOutcome::emptyImage);
  for (cv::Size size : {cv::Size(2, 2), cv::Size(64, 48)}) {
    auto answer = segmenter.foregroundMask(bufferOf(cv::Mat(size, CV_8UC3, cv::Scalar(255, 255, 255))));
    if (answer) {
      EXPECT_EQ(answer.value->width, size.width);
      EXPECT_EQ(answer.value->height, size.height);
    } else {
      EXPECT_EQ(answer.outcome, AnalysisOutcome::nothingFound);
    }
  }
}

}  // namespace
}  // namespace quorvel::vision
