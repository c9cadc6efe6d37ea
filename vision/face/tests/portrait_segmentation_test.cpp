// The hair and skin segmentation called directly on a real portrait, with and without a person
// mask, and asked for one mask at a time.
#include <gtest/gtest.h>

#include "face/landmark_geometry.h"
#include "face/portrait_segmentation.h"
#include "frame/still_image.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

double meanOver(const GrayMask& m, int x0, int y0, int x1, int y1) {
  double s = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) s += m.at(x, y);
  return s / ((x1 - x0) * (y1 - y0));
}

TEST(PortraitSegmentation, WithoutAPersonMaskEveryPixelIsPerson) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  std::optional<PixelBuffer> image = decodeStillImage(photo.string());
  ASSERT_TRUE(image);
  FaceLandmarker landmarker;
  auto faces = landmarker.detectFaceLandmarks(*image);
  ASSERT_TRUE(faces && !faces.value->empty());
  const std::vector<FaceObservation> one = {faces.value->front()};

  PortraitSegmentationResult hairOnly = runPortraitHairSkinSegmentation(*image, one, std::nullopt, false, true, {});
  ASSERT_TRUE(hairOnly.hairMaskFull.has_value());
  EXPECT_FALSE(hairOnly.skinMaskFull.has_value());
  EXPECT_EQ(hairOnly.personMaskFull.width, 512);
  EXPECT_EQ(std::count(hairOnly.personMaskFull.pixels.begin(), hairOnly.personMaskFull.pixels.end(), 255), 512 * 512);
  // The crown of her head (above the face box) is hair, the background beside it is not.
  const NormalizedRect& b = one[0].boundingBox;
  const int bx = static_cast<int>(b.x * 512), bw = static_cast<int>(b.width * 512);
  const int top = static_cast<int>((1 - b.y - b.height) * 512);
  EXPECT_GT(meanOver(*hairOnly.hairMaskFull, bx + bw / 3, top - bw / 4, bx + 2 * bw / 3, top - bw / 20), 120);
  EXPECT_LT(meanOver(*hairOnly.hairMaskFull, 420, 20, 500, 60), 10);

  PortraitSegmentationResult skinOnly = runPortraitHairSkinSegmentation(*image, one, std::nullopt, true, false, {});
  ASSERT_TRUE(skinOnly.skinMaskFull.has_value());
  EXPECT_FALSE(skinOnly.hairMaskFull.has_value());
  // Her cheeks: below the eyes, beside the nose.
  const int cy = static_cast<int>((1 - b.y - 0.45 * b.height) * 512);
  EXPECT_GT(meanOver(*skinOnly.skinMaskFull, bx + bw / 5, cy - 3, bx + bw / 5 + 6, cy + 3), 150);
}

TEST(PortraitSegmentation, PersonMaskIsScaledToTheImage) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  std::optional<PixelBuffer> image = decodeStillImage(photo.string());
  ASSERT_TRUE(image);
  GrayMask person = GrayMask::create(64, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 32; x < 64; ++x) person.at(x, y) = 255;  // the right half
  FaceObservation face;
  face.boundingBox = {0.35, 0.5, 0.17, 0.17};  // no landmarks: the geometry's defaults
  PortraitSegmentationResult r = runPortraitHairSkinSegmentation(*image, {face}, person, true, false, {});
  EXPECT_EQ(r.personMaskFull.width, 512);
  EXPECT_EQ(r.personMaskFull.height, 512);
  EXPECT_EQ(r.personMaskFull.at(100, 300), 0);
  EXPECT_EQ(r.personMaskFull.at(400, 300), 255);
  ASSERT_TRUE(r.skinMaskFull.has_value());
  // Nothing is skin outside the person.
  EXPECT_LT(meanOver(*r.skinMaskFull, 0, 0, 240, 512), 1);
}

}  // namespace
}  // namespace quorvel::vision
