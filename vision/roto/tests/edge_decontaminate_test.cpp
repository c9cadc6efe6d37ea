#include "roto/edge_decontaminate.h"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::vision {
namespace {

using Bgra = std::array<int, 4>;

PixelBuffer solidFrame(int w, int h, Bgra colour, size_t bytesPerRow = 0) {
  PixelBuffer b = PixelBuffer::create(w, h, bytesPerRow);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) b.row(y)[x * 4 + c] = static_cast<uint8_t>(colour[static_cast<size_t>(c)]);
  return b;
}

Bgra pixelAt(const PixelBuffer& b, int x, int y) {
  const uint8_t* p = b.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(RenderEdgeDecontaminatedAlpha, SolidAndSingleSemiTransparentPixels) {
  struct Case {
    const char* name;
    Bgra source;
    uint8_t matteEverywhere;  // the matte of every pixel but the probe
    uint8_t probeMatte;       // the matte of pixel (5, 5)
    Bgra want;                // written at the probe
  };
  const Case cases[] = {
      {"solid keeps the colour", {10, 200, 90, 255}, 255, 255, {10, 200, 90, 255}},
      {"solid white", {255, 255, 255, 255}, 255, 255, {255, 255, 255, 255}},
      {"half-covered red alone", {0, 0, 255, 255}, 0, 128, {0, 0, 128, 128}},
      {"half-covered grey alone", {100, 100, 100, 255}, 0, 51, {20, 20, 20, 51}},
      {"transparent is black", {40, 50, 60, 255}, 0, 0, {0, 0, 0, 0}},
      // At 0.94 and above nothing is pulled, even beside solid foreground of the same colour.
      {"nearly solid", {0, 0, 255, 255}, 255, 250, {0, 0, 250, 250}},
  };
  for (const Case& c : cases) {
    const int w = 40, h = 30;
    PixelBuffer source = solidFrame(w, h, c.source);
    GrayMask matte = GrayMask::create(w, h, c.matteEverywhere);
    matte.at(5, 5) = c.probeMatte;
    PixelBuffer out = solidFrame(w, h, {7, 7, 7, 7});
    renderEdgeDecontaminatedAlpha(source, matte, out, w, h);
    EXPECT_EQ(pixelAt(out, 5, 5), c.want) << c.name;
  }
}

TEST(RenderEdgeDecontaminatedAlpha, EdgeColourIsPulledTowardSolidForeground) {
  // Left half solid green subject; a red fringe column, half transparent, touches it. The fringe
  // takes the subject's green instead of carrying red.
  const int w = 200, h = 100;
  PixelBuffer source = solidFrame(w, h, {0, 255, 0, 255});
  GrayMask matte = GrayMask::create(w, h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 100; ++x) matte.at(x, y) = 255;
    matte.at(100, y) = 128;
    for (int c = 0; c < 3; ++c) source.row(y)[100 * 4 + c] = c == 2 ? 255 : 0;
  }
  PixelBuffer out = PixelBuffer::create(w, h);
  renderEdgeDecontaminatedAlpha(source, matte, out, w, h);
  Bgra fringe = pixelAt(out, 100, 50);
  EXPECT_EQ(fringe[3], 128);
  EXPECT_LE(fringe[2], 3) << "red bleeding survived";
  EXPECT_GE(fringe[1], 125) << "subject colour not taken";
  EXPECT_EQ(pixelAt(out, 50, 50), (Bgra{0, 255, 0, 255}));
  EXPECT_EQ(pixelAt(out, 150, 50), (Bgra{0, 0, 0, 0}));
}

TEST(RenderEdgeDecontaminatedAlpha, PaddedRowsAndShortSizes) {
  const int w = 16, h = 8;
  // Rows wider than the picture are read and written at their own stride.
  PixelBuffer source = solidFrame(w, h, {1, 2, 3, 255}, 96);
  PixelBuffer out = PixelBuffer::create(w, h, 80);
  renderEdgeDecontaminatedAlpha(source, GrayMask::create(w, h, 255), out, w, h);
  EXPECT_EQ(pixelAt(out, w - 1, h - 1), (Bgra{1, 2, 3, 255}));

  // Anything smaller than the stated size leaves the output untouched.
  struct Case {
    int srcW, srcH, matteW, matteH, outW, outH;
  };
  const Case cases[] = {{w - 1, h, w, h, w, h}, {w, h, w, h - 1, w, h}, {w, h, w, h, w, h - 1}};
  for (const Case& c : cases) {
    PixelBuffer small = solidFrame(c.srcW, c.srcH, {9, 9, 9, 255});
    PixelBuffer target = solidFrame(c.outW, c.outH, {7, 7, 7, 7});
    renderEdgeDecontaminatedAlpha(small, GrayMask::create(c.matteW, c.matteH, 255), target, w, h);
    EXPECT_EQ(pixelAt(target, 0, 0), (Bgra{7, 7, 7, 7}));
  }
}

TEST(DecontaminationGridRadius, GrowsWithTheWidth) {
  const std::pair<int, int> cases[] = {{64, 4},   {959, 4},   {960, 4},   {1280, 5},
                                       {1920, 8}, {3359, 13}, {3360, 14}, {7680, 14}};
  for (auto [width, radius] : cases) EXPECT_EQ(decontaminationGridRadius(width), radius) << width;
}

}  // namespace
}  // namespace quorvel::vision
