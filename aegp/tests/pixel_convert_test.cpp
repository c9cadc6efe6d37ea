/*
 * Tests the conversion of ARGB pixels with 8-bit, 16-bit or float channels into tightly packed
 * RGBA bytes over a background colour. The scalar helpers are checked first on their edge values,
 * then the row converters on a few hand-made pixels whose results can be worked out on paper. The
 * converters take the source row length in bytes apart from the width, and write 255 as the output
 * alpha. Background is added in proportion to the missing alpha, in linear light for float pixels.
 */
#include "pixel_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quorvel::aegp {
namespace {

TEST(PixelConvert, BackgroundColourBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Finite input is clamped to 0..1, scaled and rounded: 0.5 * 255 = 127.5 gives 128, and 0.0019 *
  // 255 = 0.48 gives 0. Positive infinity gives 0, although the finite 7 saturates to 255.
  for (auto [in, out] : std::vector<std::pair<double, int>>{{0, 0},
                                                            {-1, 0},
                                                            {nan, 0},
                                                            {-inf, 0},
                                                            {inf, 0},
                                                            {1, 255},
                                                            {7, 255},
                                                            {0.5, 128},
                                                            {1.0 / 255, 1},
                                                            {0.0019, 0}}) {
    EXPECT_EQ(colourByte(in), out) << in;
  }
}

TEST(PixelConvert, EightBitCompositesOnlyWhereTransparentAndRespectsRowPadding) {
  // Two rows of two ARGB pixels, each row padded to 12 bytes.
  const uint8_t rows[2][12] = {
      {255, 10, 20, 30, /**/ 0, 0, 0, 0, /**/ 0xEE, 0xEE, 0xEE, 0xEE},
      {128, 100, 0, 200, /**/ 0, 250, 250, 250, /**/ 0xEE, 0xEE, 0xEE, 0xEE},
  };
  // The 0xAB fill makes an output byte that was not written show up in the comparison.
  std::vector<uint8_t> out(2 * 2 * 4, 0xAB);
  // Two pixels take 8 bytes but a row takes 12, so stepping by width would read the 0xEE padding
  // as pixels. The half pixel has alpha 128: red is 100 + (127 * 255 + 127) / 255 = 227 and blue
  // is 200 + (127 * 40 + 127) / 255 = 220. The stored colour is added as it is, without being
  // multiplied by alpha.
  convert8(&rows[0][0], 12, 2, 2, Background{255, 0, 40}, out.data());
  const std::vector<uint8_t> expected = {
      10,  20,  30,  255,  // opaque: unchanged
      255, 0,   40,  255,  // fully transparent: the background, red channel included
      227, 0,   220, 255,  // half: c + ((255 - a) * bg + 127) / 255 for the channels with a background
      255, 250, 255, 255,  // saturates at 255; a zero background channel is left alone
  };
  EXPECT_EQ(out, expected);

  // On black nothing changes at all, whatever the alpha.
  convert8(&rows[0][0], 12, 2, 2, Background{}, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 20, 30, 255, 0, 0, 0, 255, 100, 0, 200, 255, 250, 250, 250, 255}));
}

TEST(PixelConvert, SixteenBitChannelsRunToThirtyTwoThousandSevenHundredSixtyEight) {
  // Full scale is 32768, not 65535, and larger values clamp to 255. Rounding turns over between 64
  // (64 * 255 / 32768 = 0.498, so 0) and 65 (0.506, so 1).
  for (auto [in, out] : std::vector<std::pair<uint16_t, int>>{
           {0, 0}, {64, 0}, {65, 1}, {16384, 128}, {32767, 255}, {32768, 255}, {65535, 255}}) {
    EXPECT_EQ(from16(in), out) << in;
  }
  const AEGP_Pixel16 px[2] = {{0, 0, 0, 0}, {32768, 16384, 32768, 0}};
  std::vector<uint8_t> out(8);
  convert16(reinterpret_cast<const uint8_t*>(px), sizeof px, 2, 1, Background{0, 0, 255}, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 255, 255, 128, 255, 0, 255}));
}

TEST(PixelConvert, SrgbBytesSurviveTheTripThroughLinearLight) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(linearToByte(byteToLinear(static_cast<uint8_t>(b))), b) << b;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 0.0031308 lies at the end of the straight part of the sRGB curve: 0.0031308 * 12.92 * 255 =
  // 10.3. Positive infinity saturates here, unlike in colourByte.
  for (auto [in, out] : std::vector<std::pair<float, int>>{
           {nan, 0}, {-inf, 0}, {-0.5f, 0}, {inf, 255}, {1.0f, 255}, {1e-9f, 0}, {0.0031308f, 10}, {0.5f, 188}}) {
    EXPECT_EQ(linearToByte(in), out) << in;
  }
}

TEST(PixelConvert, FloatWorldsAddTheBackgroundInLinearLightAndDropNonsense) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const AEGP_PixelFloat px[4] = {
      {1.0f, 0.5f, 0.0f, 2.0f},  // opaque; over-range blue saturates
      {0.0f, 0.0f, 0.0f, 0.0f},  // transparent: the background
      {nan, nan, -1.0f, 0.25f},  // alpha not a number counts as transparent; bad colours are 0
      {0.5f, 0.25f, 0.0f, 0.0f},
  };
  std::vector<uint8_t> out(16);
  convert32(reinterpret_cast<const uint8_t*>(px), sizeof px, 4, 1, Background{255, 0, 0}, out.data());
  const uint8_t quarter = linearToByte(0.25f);
  // The last pixel has alpha 0.5 and red 0.25, so half of the full red background is added before
  // encoding: 0.25 + 0.5 * 1.0 = 0.75. Adding encoded bytes instead would give another result.
  const uint8_t three_quarters = linearToByte(0.25f + 0.5f);
  EXPECT_EQ(out,
            (std::vector<uint8_t>{188, 0, 255, 255, 255, 0, 0, 255, 255, 0, quarter, 255, three_quarters, 0, 0, 255}));
  convert32(reinterpret_cast<const uint8_t*>(px), sizeof px, 4, 1, Background{}, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{188, 0, 255, 255, 0, 0, 0, 255, 0, 0, quarter, 255, quarter, 0, 0, 255}));
}

}  // namespace
}  // namespace quorvel::aegp
