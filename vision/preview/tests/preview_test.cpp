/*
 * Exercises the preview code in memory, on small flat-coloured pictures whose expected pixels can
 * be worked out by hand. Frame selection is fed bare indices, strokes and tints are read back
 * pixel by pixel, and a contact sheet goes through claim, write and decode to show that the PNG
 * keeps its colours. The claim has to come first, since writing needs the output it returns; the
 * last test stops at that claim, which must throw when the sheet would replace the input.
 */
#include "preview/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "frame/exit.h"
#include "frame/still_image.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

// Channels are passed in memory order, blue first, whereas PreviewColour is written red first.
// Alpha is always 255.
PixelBuffer filled(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  PixelBuffer picture = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = picture.row(y) + x * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return picture;
}

const uint8_t* at(const PixelBuffer& picture, int x, int y) { return picture.row(y) + x * 4; }

TEST(PreviewFrames, KeepsEvenlySpacedFramesOfAnyLength) {
  struct Case {
    int64_t frames;
    std::vector<int64_t> chosen;
  };
  // With 1000 frames the stride ends at 64, leaving 16 kept frames, 0 to 960. Choosing 8 of them
  // rounds i * 15 / 7 to positions 0, 2, 4, 6, 9, 11, 13, 15, hence the uneven step from 384 to
  // 576.
  const std::vector<Case> cases = {
      {1, {0}},
      {5, {0, 1, 2, 3, 4}},
      {8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {16, {0, 2, 4, 6, 9, 11, 13, 15}},
      // 17 frames: the 17th doubles the stride, keeping 0, 2, ..., 16.
      {17, {0, 2, 4, 6, 10, 12, 14, 16}},
      {1000, {0, 128, 256, 384, 576, 704, 832, 960}},
      {100000, {0, 16384, 24576, 40960, 57344, 73728, 81920, 98304}},
  };
  for (const Case& c : cases) {
    PreviewFrames frames;
    // Counts every thumbnail made, including those let go later, so it can exceed the 16 held.
    int kept = 0;
    for (int64_t i = 0; i < c.frames; ++i) {
      // Must be asked anew for each index, because keep() can change the stride.
      if (!frames.wants(i)) continue;
      frames.keep(i, filled(2, 2, 0, 0, 0));
      ++kept;
    }
    std::vector<int64_t> chosen;
    for (const PreviewFrames::Kept& k : frames.chosen()) chosen.push_back(k.index);
    EXPECT_EQ(chosen, c.chosen) << c.frames << " frames";
    // Few thumbnails are ever made: 16 more each time the clip's length doubles.
    EXPECT_LE(kept, 16 * (1 + std::log2(std::max<double>(c.frames / 16.0, 1)))) << c.frames << " frames";
  }
}

TEST(PreviewDrawing, MarksWhereAskedAndNowhereElse) {
  PixelBuffer picture = filled(40, 30, 0, 0, 0);
  drawPolyline(picture, {{5, 5}, {35, 5}, {35, 25}, {5, 25}}, true, {255, 0, 0}, 2);
  EXPECT_EQ(at(picture, 20, 5)[2], 255);  // on the top edge, red
  EXPECT_EQ(at(picture, 20, 5)[0], 0);
  EXPECT_GT(at(picture, 5, 15)[2], 200);  // the closing edge is drawn too
  EXPECT_EQ(at(picture, 20, 15)[2], 0);   // inside stays as it was
  EXPECT_EQ(at(picture, 20, 10)[2], 0);
  // Points far outside the picture are clipped, not drawn at the border or past the buffer.
  drawPolyline(picture, {{-1e9, -1e9}, {-1e9 + 1, -1e9}}, false, {0, 255, 0}, 3);
  drawDot(picture, {1e12, 4}, 3, {0, 255, 0});
  EXPECT_EQ(at(picture, 0, 0)[1], 0);
  drawDot(picture, {10.5, 15.5}, 2, {0, 0, 255});
  EXPECT_EQ(at(picture, 10, 15)[0], 255);
  EXPECT_EQ(at(picture, 14, 15)[0], 0);

  PixelBuffer tinted = filled(4, 2, 100, 100, 100);
  GrayMask mask = GrayMask::create(4, 2);
  mask.at(0, 0) = 255;
  // At opacity 1 nothing of the grey 100 remains under a full mask: green becomes 200 and red 0.
  tintWhereMasked(tinted, mask, {0, 200, 0}, 1.0);
  EXPECT_EQ(at(tinted, 0, 0)[1], 200);  // selected: the colour
  EXPECT_EQ(at(tinted, 0, 0)[2], 0);
  EXPECT_LT(at(tinted, 1, 0)[1], 100);  // left out: darkened
}

TEST(PreviewSheet, LaysTilesInRowsAndWritesAPngThatReadsBack) {
  std::vector<PixelBuffer> tiles;
  // Blue encodes the tile's index in steps of 40, so a sampled pixel tells which tile landed
  // there.
  for (int i = 0; i < 5; ++i) tiles.push_back(filled(30, 20, static_cast<uint8_t>(40 * i), 0, 255));
  PixelBuffer sheet = contactSheet(tiles, 4);
  ASSERT_EQ(sheet.width(), 4 * 30 + 5 * 6);
  ASSERT_EQ(sheet.height(), 2 * 20 + 3 * 6);
  // Cells repeat every 30 + 6 = 36 pixels across and 20 + 6 = 26 down.
  EXPECT_EQ(at(sheet, 6 + 36 * 2 + 10, 6 + 10)[0], 80);       // the third tile, first row
  EXPECT_EQ(at(sheet, 6 + 10, 6 + 26 + 10)[0], 160);          // the fifth opens the second row
  EXPECT_EQ(at(sheet, 3 * 36 + 6 + 10, 6 + 26 + 10)[2], 24);  // no tile there: the ground

  testing::TempDir dir;
  // The "sheets" folder is not created here, so the output code has to make it.
  Flags flags{{"preview", (dir / "sheets" / "sheet.png").string()}};
  std::optional<PreviewOutput> output = claimPreview(flags, (dir / "in.mp4").string());
  ASSERT_TRUE(output);
  EXPECT_EQ(writePreview(*output, sheet), (dir / "sheets" / "sheet.png").string());
  std::optional<PixelBuffer> back = decodeStillImage((dir / "sheets" / "sheet.png").string());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width(), sheet.width());
  for (int y = 0; y < sheet.height(); y += 7) {
    for (int x = 0; x < sheet.width(); x += 5) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(at(*back, x, y)[c], at(sheet, x, y)[c]) << x << "," << y;
    }
  }
  EXPECT_EQ(claimPreview(Flags{}, "in.mp4"), std::nullopt);
}

TEST(PreviewSheet, NeverReplacesTheInput) {
  testing::TempDir dir;
  const std::string input = (dir / "clip.png").string();
  PixelBuffer picture = filled(4, 4, 1, 2, 3);
  {
    // The input must exist on disk; an empty file is enough, as the claim is refused before any
    // picture is involved.
    std::FILE* f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  try {
    claimPreview(Flags{{"preview", input}}, input);
    FAIL() << "the input was accepted as the preview";
  } catch (const DriverFailure& failure) {
    EXPECT_EQ(failure.message, "--preview must not be the input file.");
  }
}

}  // namespace
}  // namespace quorvel::vision
