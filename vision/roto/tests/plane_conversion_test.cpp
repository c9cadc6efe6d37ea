/*
 * Checks the conversions between grey bytes, float planes in [0, 1] and BGRA frames. Small
 * hand-made inputs are compared with fixed numbers or, for bytes to unit floats, with
 * renderFloatPlane as the reference. A wrong value count and an empty frame are covered too: both
 * must give zeros at the requested size.
 */
#include "roto/plane_conversion.h"

#include <gtest/gtest.h>

#include "frame/image_ops.h"

namespace quorvel::vision {
namespace {

TEST(UnitPlaneOfBytes, GivesWhatTheRendererGivesForEveryByte) {
  // Every byte, in runs of lengths that do and do not fill whole vector registers.
  for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{256}, size_t{1000}}) {
    GrayMask grey = GrayMask::create(static_cast<int>(length), length > 0 ? 1 : 0);
    // 37 is odd, so any 256 consecutive values of i hit each byte once; lengths 256 and 1000
    // therefore cover the whole range, starting 11, 48, 85.
    for (size_t i = 0; i < length; ++i) grey.pixels[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
    const std::vector<float> plane = unitPlaneOfBytes(grey.pixels);
    ASSERT_EQ(plane.size(), length);
    if (length == 0) continue;
    EXPECT_EQ(plane, renderFloatPlane(grey).values) << "length " << length;
  }
  EXPECT_EQ(unitPlaneOfBytes({0, 255})[1], 1.0f);
}

TEST(FloatPlaneToMaskImage, QuantisesToBytesHalfAwayFromZero) {
  struct Case {
    float value;
    int byte;
  };
  // The last two lie on either side of half a step: 0.0019 * 255 = 0.48 goes to 0, while 0.002 *
  // 255 = 0.51 goes to 1.
  const Case cases[] = {{0.0f, 0},   {1.0f, 255}, {0.5f, 128},  {-0.3f, 0},
                        {1.4f, 255}, {0.2f, 51},  {0.0019f, 0}, {0.002f, 1}};
  std::vector<float> plane;
  for (const Case& c : cases) plane.push_back(c.value);
  FloatPlane image = floatPlaneToMaskImage(plane, static_cast<int>(plane.size()), 1, static_cast<int>(plane.size()), 1);
  ASSERT_EQ(image.values.size(), plane.size());
  for (size_t i = 0; i < plane.size(); ++i) {
    EXPECT_FLOAT_EQ(image.values[i], static_cast<float>(cases[i].byte) / 255.0f) << cases[i].value;
  }
}

TEST(FloatPlaneToMaskImage, ScalesToTheTargetAndFallsBackToBlack) {
  FloatPlane image = floatPlaneToMaskImage(std::vector<float>(4 * 2, 1.0f), 4, 2, 8, 4);
  EXPECT_EQ(image.width, 8);
  EXPECT_EQ(image.height, 4);
  for (float v : image.values) EXPECT_FLOAT_EQ(v, 1.0f);
  // A 4 × 2 plane needs 8 values; given 5, the result still has the target size, 6 × 3 = 18 zeros.
  FloatPlane black = floatPlaneToMaskImage(std::vector<float>(5, 1.0f), 4, 2, 6, 3);  // wrong count
  EXPECT_EQ(black.width, 6);
  EXPECT_EQ(black.values, std::vector<float>(18, 0.0f));
}

TEST(RenderGrayFloatPlane, LumaOfTheFrameAsBytes) {
  PixelBuffer frame = PixelBuffer::create(4, 2);
  // Bytes run blue, green, red, alpha, so the first colour is red: 0.2126 * 255 = 54.2 gives 54.
  const uint8_t colours[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) frame.row(y)[x * 4 + c] = colours[x][c];
  std::vector<float> plane = renderGrayFloatPlane(frame, 4, 2);
  ASSERT_EQ(plane.size(), 8u);
  // Rec. 709 weights of red, green and blue, each rounded to a byte.
  const int want[4] = {54, 182, 18, 255};
  for (int x = 0; x < 4; ++x)
    EXPECT_FLOAT_EQ(plane[static_cast<size_t>(x)], static_cast<float>(want[x]) * (1.0f / 255.0f));
  // A different size is scaled first; an empty frame gives zeros.
  EXPECT_EQ(renderGrayFloatPlane(frame, 8, 4).size(), 32u);
  EXPECT_EQ(renderGrayFloatPlane(PixelBuffer(), 3, 2), std::vector<float>(6, 0.0f));
}

}  // namespace
}  // namespace quorvel::vision
