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

// A file that cannot be opened reads as an empty string, so a test that needs content checks the
// size first.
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
  // Four bytes a pixel in B, G, R, A order, so offset 200 * 4 + 3 is the alpha of column 200; a
  // JPEG has no alpha and must come out opaque.
  EXPECT_EQ(image->row(100)[200 * 4 + 3], 255);

  // The reference decode of the same file by ffmpeg, as BGRA.
  std::string ref = testing::ffmpegOutput({"-i", messi.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  // 749664 bytes, with no padding between rows. This has to hold before the loop below indexes the
  // string.
  ASSERT_EQ(ref.size(), 548u * 342u * 4u);
  double diff = 0;
  for (int y = 0; y < 342; ++y)
    for (int x = 0; x < 548 * 4; ++x) diff += std::abs(image->row(y)[x] - static_cast<uint8_t>(ref[(y * 548) * 4 + x]));
  // JPEG decoders may round and upsample chroma differently, so the mean difference is bounded
  // rather than zero. Alpha bytes count in the mean too: with equal alpha, 2.0 overall lets the
  // colour bytes differ by about 2.67.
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
  // The sides differ so that a decoder applying the tag would show itself by returning 32x64.
  auto plain = testing::makeClip(dir.path(), "plain.jpg", "testsrc2=size=64x32", 1, {"-q:v", "3"});
  std::string bytes = readBytes(plain);
  ASSERT_GT(bytes.size(), 4u);
  // APP1 Exif, big-endian TIFF, one IFD entry: Orientation (0x0112), SHORT, 1, value 6.
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0,   6,   0, 0,  0, 0, 0, 0};
  // The segment goes straight after the two-byte start marker. Its length field, 0x22 = 34, counts
  // itself and the payload but not the FF E1 marker, hence 36 bytes in the array. The explicit
  // size keeps the zero bytes inside it.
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
    // Expected bytes in the order the decoded buffer holds them, blue first.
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
    // The source is half transparent; formats without an alpha channel drop that, which is why
    // their cases expect 255.
    auto file =
        testing::makeClip(dir.path(), c.name, "color=c=0x3366CC@0.5:size=8x6,format=rgba", 1, {"-pix_fmt", c.pixFmt});
    auto image = decodeStillImage(file.string());
    ASSERT_TRUE(image);
    // Column 4 of row 3, well inside the 8x6 picture.
    const uint8_t* px = image->row(3) + 4 * 4;
    // Zero blue marks the grey cases. Their value depends on how ffmpeg weighs red, green and
    // blue, so it is read back from the file instead of being written in the table.
    if (c.b == 0) {
      std::string grey = testing::ffmpegOutput({"-i", file.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
      ASSERT_EQ(grey.size(), 48u);
      // One byte a pixel, 8 to a row: column 4 of row 3 is byte 28 of 48.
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
  // The signature and the IHDR chunk take 8 + 25 = 33 bytes, so 40 bytes keep a whole header but
  // no pixel data.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 40);
  auto captured = dir / "stderr.txt";
  std::fflush(stderr);
  // Redirecting descriptor 2 itself also catches what C libraries print, which swapping a C++
  // stream buffer would miss. The duplicate is what standard error is restored from.
  int saved = ::dup(2);
  FILE* sink = std::fopen(captured.c_str(), "w");
  ASSERT_NE(sink, nullptr);
  ::dup2(::fileno(sink), 2);
  // Results are collected here and compared after standard error is restored, so the checks cannot
  // add to the captured text.
  std::vector<bool> decoded;
  for (const auto& p : {dir / "missing.jpg", text, truncated, dir.path()})
    decoded.push_back(decodeStillImage(p.string()).has_value());
  // A real photo whose colour profile libpng warns about still decodes, silently.
  auto astronaut = testing::findRealMedia("skimage/astronaut.png");
  bool astronautDecoded = astronaut && decodeStillImage(astronaut->string()).has_value();
  // Buffered text has to reach the capture file before descriptor 2 points back to the terminal or
  // log.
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

// Each refusal says what the file was.
TEST(DecodeStillImage, ReasonsSayWhatTheFileWas) {
  TempDir dir;
  std::ofstream(dir / "empty.png");
  // Tabs and both kinds of line ending must still count as text.
  std::ofstream(dir / "notes.jpg") << "a shopping list\n\teggs\r\n";
  const std::string whole = readBytes(testing::makeClip(dir.path(), "whole.png", "testsrc2=size=64x48", 1, {}));
  std::ofstream(dir / "cut.png", std::ios::binary) << whole.substr(0, 40);
  // It needs more than one frame: a container holding a single frame is treated as a picture.
  const auto movie = testing::makeClip(dir.path(), "movie.mp4", "testsrc2=size=64x48:rate=10", 5);
  // The length is given because the third byte is zero and would otherwise end the string; 4 + 8 =
  // 12 bytes.
  std::ofstream(dir / "binary.dat", std::ios::binary) << std::string("\x01\x02\x00\x7f garbage", 12);
  const std::pair<std::string, std::string> cases[] = {
      {"empty.png", "unreadable data: the file is empty"},
      {"notes.jpg", "unreadable data: text, not a picture"},
      {"cut.png", "unreadable data: the file is cut short"},
      {"movie.mp4", "a movie, not a still image"},
      {"binary.dat", "unreadable data"},
  };
  for (const auto& [name, reason] : cases) {
    // Fresh for each case, so a reason left from the previous file cannot satisfy the check.
    std::string why;
    EXPECT_FALSE(decodeStillImage((dir / name).string(), &why)) << name;
    EXPECT_EQ(why, reason) << name;
  }
}

// Small files whose headers claim huge pictures: refused from the header with the size, by our
// own decoders and by FFmpeg's alike, before any pixel is allocated.
std::string bigEndian32(uint32_t v) {
  // The casts keep the low eight bits of each shift: 30000 = 0x7530 becomes 00 00 75 30.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The CRC-32 that PNG chunks carry, bit by bit. Subtracting the low bit from zero gives a mask of
// all ones or all zeros, so the polynomial is applied without a branch.
uint32_t crc32Of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The PNG's IHDR with another size and its checksum made good.
std::string pngClaiming(std::string png, uint32_t width, uint32_t height) {
  // The chunk's type starts at byte 12, width at 16, height at 20. The five bytes from 24 (depth,
  // colour type, compression, filter, interlace) are kept, so the 17 bytes replaced match in
  // length and later offsets stay put.
  std::string ihdr = "IHDR" + bigEndian32(width) + bigEndian32(height) + png.substr(24, 5);
  png.replace(12, 17, ihdr);
  // A PNG checksum covers the chunk's type and data but not its length field. A stale one could
  // get the file refused as damaged before its size is judged.
  png.replace(29, 4, bigEndian32(crc32Of(ihdr)));
  return png;
}

// The JPEG's frame header (SOF0 or SOF2) with another size.
std::string jpegClaiming(std::string jpeg, uint16_t width, uint16_t height) {
  // Scans bytes from after the start marker; the bound keeps i + 8 inside the string. After the
  // marker come two length bytes and one precision byte, then height before width, so height lands
  // at i + 5.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) continue;
    const unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (marker != 0xC0 && marker != 0xC2) continue;
    jpeg[i + 5] = static_cast<char>(height >> 8);
    jpeg[i + 6] = static_cast<char>(height);
    jpeg[i + 7] = static_cast<char>(width >> 8);
    jpeg[i + 8] = static_cast<char>(width);
    return jpeg;
  }
  // No frame header found. The empty result is caught by the caller's check before the file is
  // written.
  return {};
}

// The BMP's info header with another size (little-endian, signed).
std::string bmpClaiming(std::string bmp, int32_t width, int32_t height) {
  // Width sits at byte 18 and height at 22, after the 14-byte file header and the info header's
  // own size field. Going through unsigned makes the shifts well defined for negative sizes.
  for (int b = 0; b < 4; ++b) {
    bmp[18 + b] = static_cast<char>(static_cast<uint32_t>(width) >> (8 * b));
    bmp[22 + b] = static_cast<char>(static_cast<uint32_t>(height) >> (8 * b));
  }
  return bmp;
}

TEST(DecodeStillImage, ForgedHugeHeadersAreRefusedWithTheSize) {
  TempDir dir;
  const std::string png = readBytes(testing::makeClip(dir.path(), "small.png", "testsrc2=size=64x48", 1, {}));
  const std::string grey =
      readBytes(testing::makeClip(dir.path(), "grey.png", "testsrc2=size=64x48", 1, {"-pix_fmt", "gray"}));
  const std::string jpeg =
      readBytes(testing::makeClip(dir.path(), "small.jpg", "testsrc2=size=64x48", 1, {"-q:v", "5"}));
  const std::string bmp = readBytes(testing::makeClip(dir.path(), "small.bmp", "testsrc2=size=64x48", 1, {}));
  struct Case {
    std::string name, bytes;
    long long width, height;
  };
  // 65000 still fits a JPEG's 16-bit side. For long.png, 16384 × 8193 = 134234112, which is 16384
  // pixels past the limit.
  const Case cases[] = {
      {"huge.jpg", jpegClaiming(jpeg, 30000, 30000), 30000, 30000},
      {"wide.jpg", jpegClaiming(jpeg, 65000, 16000), 65000, 16000},
      {"huge.png", pngClaiming(png, 30000, 30000), 30000, 30000},
      {"grey.png", pngClaiming(grey, 30000, 30000), 30000, 30000},
      {"long.png", pngClaiming(png, 16384, 8193), 16384, 8193},  // sides fine, pixels just past 2^27
      {"huge.bmp", bmpClaiming(bmp, 30000, 30000), 30000, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is decoded. The forged grey.png replaces the clip of that name, whose bytes were read
    // earlier.
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    std::string why;
    EXPECT_FALSE(decodeStillImage((dir / c.name).string(), &why));
    EXPECT_EQ(why, "too large: " + std::to_string(c.width) + " × " + std::to_string(c.height) +
                       " pixels, more than the 134217728 (2^27) a picture may have");
  }
}

TEST(DecodeStillImage, SizeLimit) {
  struct Case {
    long long width, height;
    bool accepted;
  };
  // 11585² = 134212225 fits under 2^27 = 134217728 and 11586² = 134235396 does not. 2^20 × 2^20
  // would wrap to zero in 32-bit arithmetic and pass for small; zero and negative sides are
  // refused as well.
  const Case cases[] = {
      {1, 1, true},          {11585, 11585, true},        {1LL << 27, 1, true},          {1, 1LL << 27, true},
      {11586, 11586, false}, {(1LL << 27) + 1, 1, false}, {1LL << 20, 1LL << 20, false}, {0, 10, false},
      {10, -1, false}};
  for (const Case& c : cases)
    EXPECT_EQ(stillImageSizeAccepted(c.width, c.height), c.accepted) << c.width << "x" << c.height;
}

TEST(WriteGrayPng, ReadBackByFfprobeAndDecoder) {
  TempDir dir;
  GrayMask mask = GrayMask::create(7, 5);
  // Values run from 0 to 6 * 40 + 4 = 244 without repeating, so a shifted row or swapped axis
  // shows. The odd width also exposes a writer or reader that mixes up row padding.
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
  // Missing parent folders are not created for the caller.
  EXPECT_EQ(writeGrayPng((dir / "no" / "folder" / "m.png").string(), mask), PngWriteStatus::CannotCreate);
  EXPECT_EQ(writeGrayPng((dir / "empty.png").string(), GrayMask{}), PngWriteStatus::CannotCreate);
  // A refused mask must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.png"));
  EXPECT_EQ(writeGrayPng(dir.path().string(), mask), PngWriteStatus::CannotCreate) << "a folder is not a file";
}

}  // namespace
}  // namespace quorvel::vision
