// Decoded frames never write outside their pixel buffers, whatever the picture's width and the
// stream's pixel format. While a frame is being decoded, every block this program allocates
// ends exactly on an inaccessible page, so a store one byte past a buffer stops the decode with
// SIGSEGV; each case decodes in a child process and must exit normally.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>

#include "frame/video_source.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace {

thread_local bool t_guardAllocations = false;

struct GuardedBlock {
  void* user = nullptr;
  void* mapping = nullptr;
  size_t length = 0;
};

std::mutex g_blocksMutex;
std::array<GuardedBlock, 4096> g_blocks;

size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

void* guardedAllocate(size_t size) {
  const size_t page = pageSize();
  const size_t rounded = (std::max<size_t>(size, 1) + 15) / 16 * 16;  // the alignment new promises
  const size_t dataPages = (rounded + page - 1) / page;
  const size_t length = (dataPages + 1) * page;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  uint8_t* guard = static_cast<uint8_t*>(mapping) + dataPages * page;
  ::mprotect(guard, page, PROT_NONE);
  void* user = guard - rounded;
  std::lock_guard<std::mutex> lock(g_blocksMutex);
  for (GuardedBlock& b : g_blocks) {
    if (b.user == nullptr) {
      b = {user, mapping, length};
      return user;
    }
  }
  ::munmap(mapping, length);
  return nullptr;
}

bool guardedRelease(void* p) {
  std::lock_guard<std::mutex> lock(g_blocksMutex);
  for (GuardedBlock& b : g_blocks) {
    if (b.user == p) {
      ::munmap(b.mapping, b.length);
      b = {};
      return true;
    }
  }
  return false;
}

void* allocate(size_t size) {
  void* p = t_guardAllocations ? guardedAllocate(size) : std::malloc(std::max<size_t>(size, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  if (p == nullptr || guardedRelease(p)) return;
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace quorvel::vision {
namespace {

// A raw stream in one pixel format, its planes written here so that every sample is the same:
// the decoded picture must be one flat colour up to its last column and row.
struct Format {
  const char* pixFmt;
  bool fullRange;
  bool chromaHalfHeight;   // 4:2:0 (else 4:2:2)
  bool interleavedChroma;  // one plane of U, V pairs (nv12)
  int bytesPerSample;      // 2: 10 bits in little-endian 16-bit words
};

constexpr int kY = 110, kU = 150, kV = 100;  // 8-bit values; 10-bit streams hold them × 4

void putSample(std::string& out, int value8, int bytesPerSample) {
  if (bytesPerSample == 1) {
    out.push_back(static_cast<char>(value8));
  } else {
    const int v = value8 * 4;
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
}

std::filesystem::path makeFlatClip(const std::filesystem::path& dir, const Format& f, int w, int h, int frames) {
  const int cw = (w + 1) / 2, ch = f.chromaHalfHeight ? (h + 1) / 2 : h;
  std::string frame;
  for (int i = 0; i < w * h; ++i) putSample(frame, kY, f.bytesPerSample);
  if (f.interleavedChroma) {
    for (int i = 0; i < cw * ch; ++i) putSample(frame, kU, 1), putSample(frame, kV, 1);
  } else {
    for (int i = 0; i < cw * ch; ++i) putSample(frame, kU, f.bytesPerSample);
    for (int i = 0; i < cw * ch; ++i) putSample(frame, kV, f.bytesPerSample);
  }
  const std::string base = std::string(f.pixFmt) + "_" + std::to_string(w) + "x" + std::to_string(h);
  const std::filesystem::path raw = dir / (base + ".yuv");
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < frames; ++i) out << frame;
  }
  // Full-range 4:2:0 is what JPEG-based streams carry; the others stay raw, in a container
  // that keeps any pixel format and size.
  const std::filesystem::path clip = dir / (base + (f.fullRange ? ".avi" : ".nut"));
  std::vector<std::string> args = {
      "-f", "rawvideo", "-pix_fmt", f.pixFmt,    "-s", std::to_string(w) + "x" + std::to_string(h),
      "-r", "10",       "-i",       raw.string()};
  const std::vector<std::string> codec =
      f.fullRange ? std::vector<std::string>{"-c:v", "mjpeg", "-q:v", "1"} : std::vector<std::string>{"-c:v", "copy"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(clip.string());
  testing::runFfmpeg(args);
  return clip;
}

// The BT.709 conversion of (kY, kU, kV) as B, G, R.
std::array<double, 3> expectedBgr(bool fullRange) {
  const double y = fullRange ? kY : (kY - 16) * 255.0 / 219.0;
  const double scale = fullRange ? 1.0 : 255.0 / 224.0;
  const double u = (kU - 128) * scale, v = (kV - 128) * scale;
  return {y + 1.8556 * u, y - 0.1873 * u - 0.4681 * v, y + 1.5748 * v};
}

struct Size {
  int width, height;
};

// Widths around every remainder modulo 16 and 32, narrower than one run of 16 pixels, odd, and
// the sizes of common phone and web video, and wide, short pictures (banners, letterboxed strips).
constexpr Size kSizes[] = {{2, 2},     {3, 5},       {8, 4},      {9, 3},    {14, 6},    {15, 7},
                           {17, 2},    {31, 3},      {33, 4},     {200, 3},  {360, 640}, {600, 5},
                           {1000, 4},  {1080, 1920}, {1366, 3},   {1999, 3}, {2000, 2},  {1000, 64},
                           {1278, 64}, {1001, 63},   {2000, 128}, {480, 30}, {480, 24},  {300, 16}};

constexpr Format kFormats[] = {{"yuv420p", false, true, false, 1},  {"yuvj420p", true, true, false, 1},
                               {"nv12", false, true, true, 1},      {"yuv420p10le", false, true, false, 2},
                               {"yuv422p", false, false, false, 1}, {"yuv422p10le", false, false, false, 2}};

// Decodes every frame with guarded allocations; exits 0 when each frame has the clip's size and
// every pixel, up to the last of each row, is the first pixel's colour and near the clip's
// (JPEG's chroma steps move it a little).
[[noreturn]] void decodeAndCheck(const std::string& path, Size size, int frames, bool fullRange) {
  const std::array<double, 3> bgr = expectedBgr(fullRange);
  LoadedVideo video = loadVideoTrackAndInfo(path);
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  int count = 0;
  while (true) {
    t_guardAllocations = true;
    std::optional<VideoSample> sample = reader.next();
    t_guardAllocations = false;
    if (!sample) break;
    ++count;
    const PixelBuffer& b = sample->buffer;
    if (b.width() != size.width || b.height() != size.height) {
      std::fprintf(stderr, "frame %d is %dx%d\n", count, b.width(), b.height());
      std::_Exit(2);
    }
    for (int y = 0; y < b.height(); ++y) {
      const uint8_t* row = b.row(y);
      for (int x = 0; x < b.width(); ++x) {
        const uint8_t* px = row + 4 * x;
        const uint8_t* first = b.row(0);
        bool flat = px[3] == 255;
        for (int c = 0; c < 3; ++c) flat = flat && std::abs(px[c] - first[c]) <= 2 && std::abs(px[c] - bgr[c]) <= 8;
        if (!flat) {
          std::fprintf(stderr, "pixel (%d, %d) of frame %d is %d %d %d %d\n", x, y, count, px[0], px[1], px[2], px[3]);
          std::_Exit(3);
        }
      }
    }
  }
  if (count != frames) {
    std::fprintf(stderr, "%d frames decoded, %d expected\n", count, frames);
    std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(DecodedFrameBounds, EveryWidthAndSourceFormatDecodesInsideItsBuffers) {
  // The decoder's threads live only in the forked children.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  constexpr int kFrames = 2;
  for (const Format& format : kFormats) {
    for (const Size& size : kSizes) {
      SCOPED_TRACE(std::string(format.pixFmt) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      const auto clip = makeFlatClip(dir.path(), format, size.width, size.height, kFrames);
      EXPECT_EXIT(decodeAndCheck(clip.string(), size, kFrames, format.fullRange), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace quorvel::vision
