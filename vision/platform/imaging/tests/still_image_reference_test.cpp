// Still images decoded here against OpenCV's own reader on the same files: every kind of PNG
// byte for byte, JPEGs (colour, grey, CMYK, the packaged photos) to the decoder's rounding.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frame/still_image.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

using testing::TempDir;

// JPEG samples may differ from OpenCV's by the decoder's rounding, no more.
constexpr int kJpegRounding = 0;

// OpenCV's reading of a file, in the layout decodeStillImage promises: 8-bit BGRA.
cv::Mat referenceBgra(const std::filesystem::path& file) {
  cv::Mat m = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
  if (m.empty()) return m;
  if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
  cv::Mat bgra;
  if (m.channels() == 1) cv::cvtColor(m, bgra, cv::COLOR_GRAY2BGRA);
  if (m.channels() == 3) cv::cvtColor(m, bgra, cv::COLOR_BGR2BGRA);
  if (m.channels() == 4) bgra = m;
  return bgra;
}

// The largest difference of any sample; -1 when the sizes differ or either side did not decode.
int largestDifference(const std::filesystem::path& file) {
  cv::Mat ref = referenceBgra(file);
  std::optional<PixelBuffer> ours = decodeStillImage(file.string());
  if (ref.empty() || !ours || ours->width() != ref.cols || ours->height() != ref.rows) return -1;
  int largest = 0;
  for (int y = 0; y < ref.rows; ++y) {
    const uint8_t* a = ours->row(y);
    const uint8_t* b = ref.ptr<uint8_t>(y);
    for (int i = 0; i < ref.cols * 4; ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  }
  return largest;
}

// Every colour type and depth PNG allows, written by hand so each one is exactly the kind named;
// samples vary across the picture so that a swapped channel or a wrong scale shows.
const char* kPngMaker = R"PY(
import struct, sys, zlib
out = sys.argv[1]
W, H = 13, 7
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
def write(name, depth, ctype, rows, extra=b''):
    raw = b''.join(b'\0' + r for r in rows)
    ihdr = struct.pack('>IIBBBBB', W, H, depth, ctype, 0, 0, 0)
    with open(out + '/' + name, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + extra + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
def v8(x, y, c): return (x * 37 + y * 91 + c * 53 + x * y * 7) % 256
def v16(x, y, c): return (x * 4099 + y * 7919 + c * 30011 + x * y * 131) % 65536
def rows8(n): return [bytes(v8(x, y, c) for x in range(W) for c in range(n)) for y in range(H)]
def rows16(n): return [b''.join(struct.pack('>H', v16(x, y, c)) for x in range(W) for c in range(n)) for y in range(H)]
def packed(depth, value):
    rows = []
    for y in range(H):
        bits = ''.join(format(value(x, y), '0%db' % depth) for x in range(W))
        bits += '0' * (-len(bits) % 8)
        rows.append(bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))
    return rows
palette = chunk(b'PLTE', bytes(v8(i, 3, c) for i in range(16) for c in range(3)))
alphas = chunk(b'tRNS', bytes((i * 17) % 256 for i in range(16)))
index = lambda x, y: (x + y * 3) % 16
write('rgb.png', 8, 2, rows8(3))
write('rgba.png', 8, 6, rows8(4))
write('grey.png', 8, 0, rows8(1))
write('grey_alpha.png', 8, 4, rows8(2))
write('rgb16.png', 16, 2, rows16(3))
write('rgba16.png', 16, 6, rows16(4))
write('grey16.png', 16, 0, rows16(1))
write('grey_alpha16.png', 16, 4, rows16(2))
write('palette.png', 8, 3, [bytes(index(x, y) for x in range(W)) for y in range(H)], palette)
write('palette_alpha.png', 8, 3, [bytes(index(x, y) for x in range(W)) for y in range(H)], palette + alphas)
write('palette4.png', 4, 3, packed(4, index), palette + alphas)
write('grey1.png', 1, 0, packed(1, lambda x, y: (x + y) % 2))
write('grey2.png', 2, 0, packed(2, lambda x, y: (x * y) % 4))
write('grey4.png', 4, 0, packed(4, index))
write('grey_key.png', 8, 0, rows8(1), chunk(b'tRNS', struct.pack('>H', v8(0, 0, 0))))
write('rgb_key.png', 8, 2, rows8(3), chunk(b'tRNS', struct.pack('>HHH', v8(0, 0, 0), v8(0, 0, 1), v8(0, 0, 2))))
)PY";

TEST(DecodeStillImageAgainstOpenCv, EveryPngKindByteForByte) {
  TempDir dir;
  auto made = testing::runProcess({"python3", "-c", kPngMaker, dir.path().string()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const char* kinds[] = {"rgb.png",     "rgba.png",          "grey.png",     "grey_alpha.png",
                         "rgb16.png",   "rgba16.png",        "grey16.png",   "grey_alpha16.png",
                         "palette.png", "palette_alpha.png", "palette4.png", "grey1.png",
                         "grey2.png",   "grey4.png",         "grey_key.png", "rgb_key.png"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(largestDifference(dir / kind), 0);
  }
}

TEST(DecodeStillImageAgainstOpenCv, PackagedPhotos) {
  const char* photos[] = {"messi5.jpg",
                          "baboon.jpg",
                          "fruits.jpg",
                          "HappyFish.jpg",
                          "lena.jpg",
                          "building.jpg",
                          "faces/1280px-Solvay_conference_1927.png",
                          "skimage/astronaut.png",
                          "graf1.png",
                          "Klimt/Klimt.png"};
  int found = 0;
  for (const char* name : photos) {
    SCOPED_TRACE(name);
    auto photo = testing::findRealMedia(name);
    if (!photo) continue;
    ++found;
    const bool png = std::string(name).ends_with(".png");
    int difference = largestDifference(*photo);
    ASSERT_GE(difference, 0);
    EXPECT_LE(difference, png ? 0 : kJpegRounding);
  }
  if (found == 0) GTEST_SKIP() << "no packaged photos installed";
}

// JPEGs made here in the layouts cameras and editors write: chroma subsampled or not, grey, CMYK.
TEST(DecodeStillImageAgainstOpenCv, JpegLayouts) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* pixFmt;
  };
  const Case cases[] = {
      {"420.jpg", "yuvj420p"}, {"422.jpg", "yuvj422p"}, {"444.jpg", "yuvj444p"}, {"grey.jpg", "gray"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = testing::makeClip(dir.path(), c.name, "testsrc2=size=70x38", 1, {"-pix_fmt", c.pixFmt, "-q:v", "3"});
    EXPECT_LE(largestDifference(file), kJpegRounding);
    EXPECT_GE(largestDifference(file), 0);
  }

  // A CMYK JPEG as print software writes it (inverted samples, YCCK inside).
  const int w = 21, h = 9;
  std::vector<uint8_t> cmyk(static_cast<size_t>(w * h * 4));
  for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = static_cast<uint8_t>((i * 29 + i / 4 * 11) % 256);
  tjhandle encoder = tjInitCompress();
  ASSERT_NE(encoder, nullptr);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(encoder, cmyk.data(), w, w * 4, h, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 95, 0), 0)
      << tjGetErrorStr2(encoder);
  auto file = dir / "cmyk.jpg";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
  tjFree(jpeg);
  tjDestroy(encoder);
  int difference = largestDifference(file);
  EXPECT_GE(difference, 0);
  EXPECT_LE(difference, kJpegRounding);
}

}  // namespace
}  // namespace quorvel::vision
