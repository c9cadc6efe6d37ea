// The person matte from the recurrent matting network on real footage and photos, judged against
// marks checked by eye: the astronaut portrait, and opencv-doc's Megamind.avi (a woman holding a
// glass in its first shot, cuts between shots at frames 98, 154 and 200).
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

#include "analysis_test_images.h"
#include "frame/video_source.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::coverage;
using analysis_testing::readPhoto;

TEST(PersonMatteNetworkSize, KeepsTheFramesShapeInSidesOfSixteen) {
  struct Case {
    int width, height, netWidth, netHeight;
  };
  const Case cases[] = {
      {1920, 1080, 384, 224},  // the ceiling
      {3840, 2160, 384, 224},  // the ceiling
      {1080, 1920, 224, 384},  // upright
      {1280, 720, 320, 176},   // a quarter
      {1024, 576, 320, 176},   // above SD: the common floor
      {768, 576, 384, 288},    // SD frames afford a finer network
      {720, 528, 384, 288},    // SD
      {100, 60, 96, 64},       // never above the frame, rounded to sides of 16
      {2, 2, 16, 16},          // the smallest the network takes
      {0, 10, 0, 0},           // no frame
  };
  for (const Case& c : cases) {
    const NetworkSize size = personMatteNetworkSize(c.width, c.height);
    EXPECT_EQ(size.width, c.netWidth) << c.width << " x " << c.height;
    EXPECT_EQ(size.height, c.netHeight) << c.width << " x " << c.height;
  }
}

// Boxes in the 512 × 512 astronaut photo (top-left pixels), checked by eye.
const cv::Rect kAstronautFace(185, 40, 60, 70);
const cv::Rect kAstronautChest(60, 250, 200, 150);
const cv::Rect kAstronautRocket(420, 20, 50, 200);
const cv::Rect kAstronautFlag(0, 0, 40, 200);

TEST(PersonMatte, CoversTheAstronautAtThePhotosOwnSize) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  const cv::Mat image = readPhoto(photo);
  // The photo itself, and squeezed to an odd size the network cannot take as it is.
  for (cv::Size size : {image.size(), cv::Size(333, 251)}) {
    cv::Mat resized;
    cv::resize(image, resized, size, 0, 0, cv::INTER_AREA);
    PersonMatter matter;
    auto answer = matter.personMatte(bufferOf(resized));
    ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
    EXPECT_EQ(answer.detail, "new shot");
    ASSERT_EQ(answer.value->width, size.width);
    ASSERT_EQ(answer.value->height, size.height);
    const double sx = size.width / 512.0, sy = size.height / 512.0;
    auto scaled = [&](const cv::Rect& r) {
      return cv::Rect(cv::Point(std::lround(r.x * sx), std::lround(r.y * sy)),
                      cv::Point(std::lround(r.br().x * sx), std::lround(r.br().y * sy)));
    };
    EXPECT_GT(coverage(*answer.value, scaled(kAstronautFace)), 0.9) << size;
    EXPECT_GT(coverage(*answer.value, scaled(kAstronautChest)), 0.9) << size;
    EXPECT_LT(coverage(*answer.value, scaled(kAstronautRocket)), 0.05) << size;
    EXPECT_LT(coverage(*answer.value, scaled(kAstronautFlag)), 0.05) << size;
  }
}

TEST(PersonMatte, TinyAndBlankFramesAnswer) {
  PersonMatter matter;
  EXPECT_EQ(matter.personMatte(PixelBuffer{}).outcome, AnalysisOutcome::emptyImage);
  for (cv::Size size : {cv::Size(2, 2), cv::Size(64, 48), cv::Size(17, 300)}) {
    auto answer = matter.personMatte(bufferOf(cv::Mat(size, CV_8UC3, cv::Scalar(0, 0, 0))));
    EXPECT_FALSE(answer) << "a black frame holds no person";
    EXPECT_EQ(answer.outcome, AnalysisOutcome::nothingFound) << size;
  }
}

// Calls `each(index, frame)` for the frames of Megamind.avi from `first` to `last`.
void forMegamindFrames(const std::filesystem::path& movie, int first, int last,
                       const std::function<void(int, const PixelBuffer&)>& each) {
  LoadedVideo video = loadVideoTrackAndInfo(movie.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  for (int index = 0; index <= last; ++index) {
    std::optional<VideoSample> sample = reader.next();
    ASSERT_TRUE(sample) << "frame " << index;
    if (index >= first) each(index, sample->buffer);
  }
}

struct Mark {
  int frame, x, y;
  bool person;
};

TEST(PersonMatte, KeepsTheHeldHandAndArmOfMegamindsFirstShot) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "Megamind.avi");
  // Her hand round the glass and her forearm, and the dark wall and the table beside her, in
  // pixels of the 720 × 528 frame. The shot starts at frame 1, after a dark frame.
  const Mark marks[] = {
      {9, 150, 413, true},   {9, 180, 398, true},   {9, 145, 468, true},  {39, 160, 418, true}, {39, 140, 478, true},
      {69, 125, 418, true},  {69, 180, 448, true},  {94, 120, 423, true}, {94, 180, 458, true}, {9, 40, 60, false},
      {39, 620, 120, false}, {69, 690, 480, false}, {94, 30, 330, false},
  };
  PersonMatter matter;
  int shots = 0;
  forMegamindFrames(movie, 1, 94, [&](int index, const PixelBuffer& frame) {
    auto answer = matter.personMatte(frame);
    shots += answer.detail == "new shot";
    for (const Mark& m : marks) {
      if (m.frame != index) continue;
      ASSERT_TRUE(answer) << "frame " << index;
      const uint8_t alpha = answer.value->at(m.x, m.y);
      if (m.person) {
        EXPECT_GE(alpha, 128) << "frame " << index << " at " << m.x << ", " << m.y;
      } else {
        EXPECT_LT(alpha, 128) << "frame " << index << " at " << m.x << ", " << m.y;
      }
    }
  });
  EXPECT_EQ(shots, 1) << "one shot up to frame 94";
}

TEST(PersonMatte, StartsANewShotAtEachCutAndOnRestart) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "Megamind.avi");
  PersonMatter matter;
  std::vector<int> newShots;
  forMegamindFrames(movie, 90, 160, [&](int index, const PixelBuffer& frame) {
    if (index == 120) matter.restart();
    if (matter.personMatte(frame).detail == "new shot") newShots.push_back(index);
  });
  EXPECT_EQ(newShots, (std::vector<int>{90, 98, 120, 154}));
}

// The state settled on a still: the answer after the still has been shown many times.
TEST(PersonMatte, SettlesBeforeAShotsFirstAnswerCounts) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "Megamind.avi");
  PixelBuffer still;
  forMegamindFrames(movie, 30, 30, [&](int, const PixelBuffer& frame) { still = *copyPixelBuffer(frame); });
  auto meanDifference = [](const GrayMask& a, const GrayMask& b) {
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
    return sum / static_cast<double>(a.pixels.size());
  };
  double unsettled = 0, settled = 0;
  for (int passes : {1, 3}) {
    PersonMatteOptions options;
    options.settlingPasses = passes;
    PersonMatter matter(options);
    auto first = matter.personMatte(still);
    ASSERT_TRUE(first);
    std::optional<GrayMask> last;
    for (int i = 0; i < 8; ++i) last = matter.personMatte(still).value;
    ASSERT_TRUE(last);
    (passes == 1 ? unsettled : settled) = meanDifference(*first.value, *last);
  }
  EXPECT_LT(settled, 0.75 * unsettled) << "settled " << settled << ", unsettled " << unsettled;
  EXPECT_LT(settled, 3.0) << "grey levels from the settled matte";
}

}  // namespace
}  // namespace quorvel::vision
