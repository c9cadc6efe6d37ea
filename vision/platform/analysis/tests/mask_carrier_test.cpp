// The keyframe's mask carried along the motion: a real photo moved over a textured background
// by known amounts, its rectangle as the mask; a cut to another picture must show as mismatch.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::readPhoto;
using analysis_testing::texture;

constexpr int kW = 640;
constexpr int kH = 360;
const cv::Rect kKeyRect(120, 60, 240, 240);

struct Scene {
  cv::Mat background = texture(cv::Size(kW, kH), 3, 3.0);
  cv::Mat photo;

  cv::Mat frameWith(const cv::Rect& at) const {
    cv::Mat frame = background.clone();
    cv::Mat placed;
    cv::resize(photo, placed, at.size(), 0, 0, cv::INTER_AREA);
    placed.copyTo(frame(at));
    return frame;
  }
};

GrayMask maskOf(const cv::Rect& r) {
  GrayMask m = GrayMask::create(kW, kH, 0);
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) m.at(x, y) = 255;
  return m;
}

double iou(const GrayMask& a, const GrayMask& b) {
  long inter = 0, uni = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const bool x = a.pixels[i] >= 128, y = b.pixels[i] >= 128;
    inter += x && y;
    uni += x || y;
  }
  return uni == 0 ? 1.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

struct MoveCase {
  int dx, dy;
};

class CarryMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(CarryMoves, TheMaskFollowsThePhoto) {
  QUORVEL_REAL_MEDIA_OR_SKIP(astronaut, "skimage/astronaut.png");
  Scene scene{.photo = readPhoto(astronaut)};
  ASSERT_FALSE(scene.photo.empty());
  MaskCarrier carrier;
  carrier.setKeyframe(bufferOf(scene.frameWith(kKeyRect)), maskOf(kKeyRect));
  const cv::Rect moved = kKeyRect + cv::Point(GetParam().dx, GetParam().dy);
  AnalysisAnswer<CarriedMask> carried = carrier.carry(bufferOf(scene.frameWith(moved)));
  ASSERT_TRUE(carried) << describeOutcome(carried.outcome) << " " << carried.detail;
  ASSERT_EQ(carried.value->mask.width, kW);
  ASSERT_EQ(carried.value->mask.height, kH);
  EXPECT_GT(iou(carried.value->mask, maskOf(moved)), 0.95);
  EXPECT_LT(carried.value->mismatch, 0.03);
  const double truth = std::hypot(GetParam().dx, GetParam().dy) / kW;
  // Only the photo moves, the background stays: the mean motion is at most the photo's.
  EXPECT_LE(carried.value->meanMotion, truth + 0.005);
}

INSTANTIATE_TEST_SUITE_P(Shifts, CarryMoves,
                         ::testing::Values(MoveCase{0, 0}, MoveCase{6, 0}, MoveCase{-12, 8}, MoveCase{30, 20}));

TEST(CarryMask, ACutShowsAsMismatch) {
  QUORVEL_REAL_MEDIA_OR_SKIP(astronaut, "skimage/astronaut.png");
  Scene scene{.photo = readPhoto(astronaut)};
  ASSERT_FALSE(scene.photo.empty());
  MaskCarrier carrier;
  carrier.setKeyframe(bufferOf(scene.frameWith(kKeyRect)), maskOf(kKeyRect));
  const double still = carrier.carry(bufferOf(scene.frameWith(kKeyRect))).value->mismatch;
  AnalysisAnswer<CarriedMask> cut = carrier.carry(bufferOf(texture(cv::Size(kW, kH), 11, 1.0)));
  ASSERT_TRUE(cut);
  EXPECT_GT(cut.value->mismatch, 0.05);
  EXPECT_GT(cut.value->mismatch, 10 * still);
}

// Wide, short frames (and tiny ones) give the flow too few rows at its working scale; the
// mask is still carried, at the frame's size, and follows a shift of the picture.
TEST(CarryMask, WideShortAndTinyFrames) {
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1000, 64}, {1278, 64}, {1001, 63}, {2000, 128}, {480, 30},
                        {480, 24},  {300, 16},  {64, 1000}, {16, 300},   {2, 2}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const cv::Mat wide = texture(cv::Size(size.width + 8, size.height), 7, 2.0);
    const cv::Mat key = wide(cv::Rect(0, 0, size.width, size.height)).clone();
    const cv::Mat shifted = wide(cv::Rect(4, 0, size.width, size.height)).clone();
    // The left half of the keyframe is the mask.
    GrayMask mask = GrayMask::create(size.width, size.height, 0);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width / 2; ++x) mask.at(x, y) = 255;
    MaskCarrier carrier;
    carrier.setKeyframe(bufferOf(key), mask);
    AnalysisAnswer<CarriedMask> carried = carrier.carry(bufferOf(shifted));
    ASSERT_TRUE(carried) << describeOutcome(carried.outcome) << " " << carried.detail;
    ASSERT_EQ(carried.value->mask.width, size.width);
    ASSERT_EQ(carried.value->mask.height, size.height);
    if (size.width < 64) continue;  // too small to say where an edge went
    // The picture moved 4 pixels left, and the mask's edge with it.
    const int row = size.height / 2;
    EXPECT_GT(carried.value->mask.at(size.width / 2 - 12, row), 200);
    EXPECT_LT(carried.value->mask.at(size.width / 2 + 4, row), 55);
  }
}

TEST(CarryMask, NoKeyframeEmptyOrResizedFramesGiveNoMask) {
  MaskCarrier carrier;
  const PixelBuffer frame = bufferOf(texture(cv::Size(kW, kH), 5));
  EXPECT_FALSE(carrier.hasKeyframe());
  EXPECT_FALSE(carrier.carry(frame));
  // A mask of another size is scaled to the keyframe.
  carrier.setKeyframe(frame, GrayMask::create(kW / 4, kH / 4, 255));
  ASSERT_TRUE(carrier.hasKeyframe());
  AnalysisAnswer<CarriedMask> same = carrier.carry(frame);
  ASSERT_TRUE(same);
  EXPECT_EQ(same.value->mask.pixels.front(), 255);
  EXPECT_FALSE(carrier.carry(PixelBuffer{}));
  EXPECT_FALSE(carrier.carry(bufferOf(texture(cv::Size(kW / 2, kH / 2), 5))));
  carrier.setKeyframe(PixelBuffer{}, GrayMask::create(kW, kH, 255));
  EXPECT_FALSE(carrier.hasKeyframe());
}

}  // namespace
}  // namespace quorvel::vision
