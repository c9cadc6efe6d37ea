// Still images: packaged photos, pictures made here by ffmpeg, and grey PNGs read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "frame/still_image.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

using testing::TempDir;

std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DecodeStillImage, PackagedPhotos) {
  QUORVEL_REAL_MEDIA_OR_SKIP(messi, "messi5.jpg");
  auto image = decodeStillImage(messi.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 548);
  EXPECT_EQ(image->height(), 342);
  EXPECT_EQ(image->row(100)[200 * 4 + 3], 255);

  // The reference decode of the same file by ffmpeg, as BGRA.
  std::string ref = testing::ffmpegOutput({"-i", messi.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  ASSERT_EQ(ref.size(), 548u * 342u * 4u);
  double diff = 0;
  for (int y = 0; y < 342; ++y)
    for (int x = 0; x < 548 * 4; ++x) diff += std::abs(image->row(y)[x] - static_cast<uint8_t>(ref[(y * 548) * 4 + x]));
  EXPECT_LT(diff / (548.0 * 342 * 4), 2.0);

  if (auto solvay = testing::findRealMedia("faces/1280px-Solvay_conference_1927.png")) {
    auto big = decodeStillImage(solvay->string());
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width(), 1280);
  }
}

// A JPEG carrying orientation 6 (shown turned a quarter clockwise) keeps its stored pixels.
TEST(DecodeStillImage, OrientationTagNotApplied) {
  TempDir dir;
  auto plain = testing::makeClip(dir.path(), "plain.jpg", "testsrc2=size=64x32", 1, {"-q:v", "3"});
  std::string bytes = readBytes(plain);
  ASSERT_GT(bytes.size(), 4u);
  // APP1 Exif, big-endian TIFF, one IFD entry: Orientation (0x0112), SHORT, 1, value 6.
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0,   6,   0, 0,  0, 0, 0, 0};
  std::string tagged =
      bytes.substr(0, 2) + std::string(reinterpret_cast<const char*>(exif), sizeof exif) + bytes.substr(2);
  auto file = dir / "tagged.jpg";
  std::ofstream(file, std::ios::binary) << tagged;
  auto image = decodeStillImage(file.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 64);
  EXPECT_EQ(image->height(), 32);
}

TEST(DecodeStillImage, DepthsAndChannels) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* pixFmt;
    uint8_t b, g, r, a;
  };
  // color=0x3366CC@0.5 : red 0x33, green 0x66, blue 0xCC, alpha about half.
  const Case cases[] = {
      {"rgb.png", "rgb24", 0xCC, 0x66, 0x33, 255},
      {"rgba.png", "rgba", 0xCC, 0x66, 0x33, 128},
      {"deep.png", "rgb48be", 0xCC, 0x66, 0x33, 255},
      {"grey.png", "gray", 0, 0, 0, 255},  // grey cases: B = G = R = the stored grey
      {"grey_alpha.png", "ya8", 0, 0, 0, 128},
      {"photo.bmp", "bgr24", 0xCC, 0x66, 0x33, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file =
        testing::makeClip(dir.path(), c.name, "color=c=0x3366CC@0.5:size=8x6,format=rgba", 1, {"-pix_fmt", c.pixFmt});
    auto image = decodeStillImage(file.string());
    ASSERT_TRUE(image);
    const uint8_t* px = image->row(3) + 4 * 4;
    if (c.b == 0) {
      std::string grey = testing::ffmpegOutput({"-i", file.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
      ASSERT_EQ(grey.size(), 48u);
      uint8_t stored = static_cast<uint8_t>(grey[3 * 8 + 4]);
      EXPECT_EQ(px[0], stored);
      EXPECT_EQ(px[1], stored);
      EXPECT_EQ(px[2], stored);
      EXPECT_NEAR(px[3], c.a, 1);
      continue;
    }
    EXPECT_NEAR(px[0], c.b, 2);
    EXPECT_NEAR(px[1], c.g, 2);
    EXPECT_NEAR(px[2], c.r, 2);
    EXPECT_NEAR(px[3], c.a, 1);
  }
}

TEST(DecodeStillImage, NotAnImage) {
  TempDir dir;
  auto text = dir / "notes.png";
  std::ofstream(text) << "hello";
  auto cut = testing::makeClip(dir.path(), "whole.png", "testsrc2=size=64x48", 1, {});
  std::string bytes = readBytes(cut);
  auto truncated = dir / "truncated.png";
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 40);
  auto captured = dir / "stderr.txt";
  std::fflush(stderr);
  int saved = ::dup(2);
  FILE* sink = std::fopen(captured.c_str(), "w");
  ASSERT_NE(sink, nullptr);
  ::dup2(::fileno(sink), 2);
  std::vector<bool> decoded;
  for (const auto& p : {dir / "missing.jpg", text, truncated, dir.path()})
    decoded.push_back(decodeStillImage(p.string()).has_value());
  // A real photo whose colour profile libpng warns about still decodes, silently.
  auto astronaut = testing::findRealMedia("skimage/astronaut.png");
  bool astronautDecoded = astronaut && decodeStillImage(astronaut->string()).has_value();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(sink);
  EXPECT_EQ(decoded, std::vector<bool>(4, false));
  if (astronaut) {
    EXPECT_TRUE(astronautDecoded);
  }
  EXPECT_EQ(readBytes(captured), "") << "damaged files are refused without a word on standard error";
}

TEST(WriteGrayPng, ReadBackByFfprobeAndDecoder) {
  TempDir dir;
  GrayMask mask = GrayMask::create(7, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) mask.at(x, y) = static_cast<uint8_t>(x * 40 + y);
  auto path = dir / "mask.png";
  ASSERT_EQ(writeGrayPng(path.string(), mask), PngWriteStatus::Written);

  nlohmann::json probe = testing::probeFile(path);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "png");
  EXPECT_EQ(probe["streams"][0]["pix_fmt"], "gray");
  EXPECT_EQ(probe["streams"][0]["width"], 7);
  EXPECT_EQ(probe["streams"][0]["height"], 5);

  auto back = decodeStillImage(path.string());
  ASSERT_TRUE(back);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      EXPECT_EQ(back->row(y)[x * 4 + 0], mask.at(x, y));
      EXPECT_EQ(back->row(y)[x * 4 + 2], mask.at(x, y));
      EXPECT_EQ(back->row(y)[x * 4 + 3], 255);
    }
  }
}

TEST(WriteGrayPng, Failures) {
  TempDir dir;
  GrayMask mask = GrayMask::create(4, 4, 9);
  EXPECT_EQ(writeGrayPng((dir / "no" / "folder" / "m.png").string(), mask), PngWriteStatus::CannotCreate);
  EXPECT_EQ(writeGrayPng((dir / "empty.png").string(), GrayMask{}), PngWriteStatus::CannotCreate);
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.png"));
  EXPECT_EQ(writeGrayPng(dir.path().string(), mask), PngWriteStatus::CannotCreate) << "a folder is not a file";
}

}  // namespace
}  // namespace quorvel::vision
