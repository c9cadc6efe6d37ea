// The video source on real files: clips made here by ffmpeg and the packaged sample movies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "frame/video_source.h"
#include "frame/vision_error.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

using testing::TempDir;

std::vector<VideoSample> readAll(const VideoAsset& asset, std::optional<double> start = std::nullopt,
                                 std::optional<double> end = std::nullopt,
                                 VideoDecoding decoding = VideoDecoding::whenAsked) {
  VideoReader reader = makeVideoReader(asset, start, end, {.decoding = decoding});
  std::vector<VideoSample> samples;
  while (auto s = reader.next()) samples.push_back(std::move(*s));
  return samples;
}

uint64_t checksum(const PixelBuffer& b) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < b.height(); ++y) {
    const uint8_t* row = b.row(y);
    for (int x = 0; x < b.width() * 4; ++x) h = (h ^ row[x]) * 1099511628211ull;
  }
  return h;
}

// Throws unless the call throws a VisionError with this code and message.
template <class F>
void expectVisionError(F&& f, int code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const VisionError& e) {
    EXPECT_EQ(e.domain(), kVisionErrorDomain);
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// The encoded 320 × 240 test pattern, 6 s at 30 fps with a keyframe every 12 frames and
// B-frames, so windows start on and between keyframes and decoding reorders frames.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    clip_ = new std::filesystem::path(
        testing::makeClip(dir_->path(), "window.mp4", "testsrc2=size=320x240:rate=30", 180,
                          {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "12", "-keyint_min",
                           "12", "-sc_threshold", "0", "-bf", "2"}));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }
  static TempDir* dir_;
  static std::filesystem::path* clip_;
};
TempDir* WindowTest::dir_ = nullptr;
std::filesystem::path* WindowTest::clip_ = nullptr;

TEST_F(WindowTest, WindowRuleAtAndBetweenKeyframes) {
  LoadedVideo video = loadVideoTrackAndInfo(clip_->string());
  EXPECT_EQ(video.info.width, 320);
  EXPECT_EQ(video.info.height, 240);
  EXPECT_DOUBLE_EQ(video.info.fps, 30.0);
  EXPECT_NEAR(video.info.durationSec, 6.0, 1e-6);

  std::vector<VideoSample> all = readAll(video.asset);
  ASSERT_EQ(all.size(), 180u);
  std::map<long, uint64_t> byFrame;  // frame number → picture
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_NEAR(all[i].presentation_sec, static_cast<double>(i) / 30.0, 1e-9) << i;
    EXPECT_EQ(all[i].buffer.width(), 320);
    EXPECT_EQ(all[i].buffer.height(), 240);
    byFrame[static_cast<long>(i)] = checksum(all[i].buffer);
  }
  EXPECT_NE(byFrame[0], byFrame[1]) << "frames are distinct pictures, not one reused buffer";

  struct Case {
    std::optional<double> start, end;
    int first, count;
  };
  const Case cases[] = {
      {-3.0, std::nullopt, 0, 180},  // a negative start reads from 0
      {std::nullopt, 2.0, 0, 60},    // [0, 2)
      {std::nullopt, 0.0, 0, 180},   // an end not after the start reads to the end
      {0.8, std::nullopt, 24, 156},  // starts on a keyframe
      {1.0, std::nullopt, 30, 150},  // starts between keyframes
      {1.51, 2.5, 46, 29},           // both bounds between frames
      {5.0, 4.0, 150, 30},           // end before start: from the start to the end of the track
      {7.0, std::nullopt, 0, 0},     // past the end: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start.value_or(-99) << " end " << c.end.value_or(-99));
    std::vector<VideoSample> got = readAll(video.asset, c.start, c.end);
    ASSERT_EQ(static_cast<int>(got.size()), c.count);
    for (int i = 0; i < c.count; ++i) {
      long n = std::lround(got[i].presentation_sec * 30.0);
      EXPECT_EQ(n, c.first + i) << "times stay on the file's timeline";
      EXPECT_EQ(checksum(got[i].buffer), byFrame[n]) << "frame " << n << " decodes as in a full read";
    }
  }
}

TEST_F(WindowTest, KeptFramesStayAsDecodedAndDroppedOnesAreRefilled) {
  LoadedVideo video = loadVideoTrackAndInfo(clip_->string());
  std::vector<uint64_t> truth;
  for (const VideoSample& s : readAll(video.asset)) truth.push_back(checksum(s.buffer));
  ASSERT_EQ(truth.size(), 180u);

  // Every third frame kept while the others are let go at once, as a tracker keeps its
  // reference frames: the kept ones are never written over by later decodes.
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  std::vector<std::pair<size_t, PixelBuffer>> kept;
  std::vector<std::pair<size_t, const uint8_t*>> dropped;
  for (size_t n = 0; auto s = reader.next(); ++n) {
    ASSERT_LT(n, truth.size());
    EXPECT_EQ(checksum(s->buffer), truth[n]) << "frame " << n;
    if (n % 3 == 0) {
      kept.emplace_back(n, s->buffer);
    } else {
      dropped.emplace_back(n, s->buffer.data());
    }
  }
  for (const auto& [n, buffer] : kept) EXPECT_EQ(checksum(buffer), truth[n]) << "kept frame " << n;
  for (const auto& [n, buffer] : kept) {
    for (const auto& [later, storage] : dropped) {
      if (later > n) {
        EXPECT_NE(storage, buffer.data()) << "kept frame " << n << " refilled by frame " << later;
      }
    }
  }
  // Storage let go of is refilled rather than allocated anew: every kept frame needs its own,
  // the dropped ones hardly any more.
  std::vector<const uint8_t*> storage;
  for (const auto& k : kept) storage.push_back(k.second.data());
  for (const auto& d : dropped) storage.push_back(d.second);
  std::sort(storage.begin(), storage.end());
  EXPECT_LE(std::unique(storage.begin(), storage.end()) - storage.begin(),
            static_cast<std::ptrdiff_t>(kept.size() + 3));

  // Each frame held until the next one has come, as a tracker holds its previous frame.
  VideoReader again = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  std::vector<const uint8_t*> used;
  std::optional<VideoSample> previous;
  for (size_t n = 0; auto s = again.next(); ++n) {
    ASSERT_LT(n, truth.size());
    EXPECT_EQ(checksum(s->buffer), truth[n]) << "frame " << n;
    if (previous) {
      EXPECT_NE(previous->buffer.data(), s->buffer.data()) << "frame " << n;
    }
    used.push_back(s->buffer.data());
    previous = std::move(s);
  }
  std::sort(used.begin(), used.end());
  EXPECT_LE(std::unique(used.begin(), used.end()) - used.begin(), 3);
}

// Each frame's time and a checksum of its luma plane, read by a reader whose caller keeps
// `busyCores` busy.
std::vector<std::pair<double, uint64_t>> lumaFrames(const VideoAsset& asset, std::optional<double> start,
                                                    int busyCores) {
  VideoReader reader =
      makeVideoReader(asset, start, std::nullopt, {.pixels = VideoPixels::luma, .busyCores = busyCores});
  std::vector<std::pair<double, uint64_t>> frames;
  while (auto s = reader.next()) {
    uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < s->luma.height; ++y) {
      for (int x = 0; x < s->luma.width; ++x) h = (h ^ s->luma.row(y)[x]) * 1099511628211ull;
    }
    frames.emplace_back(s->presentation_sec, h);
  }
  return frames;
}

// However many cores the caller says it keeps busy, and so however many threads the decoder
// gets (down to none of its own), the same frames come at the same times, from the start and
// from a window that opens between keyframes.
TEST_F(WindowTest, ABusyCallerGetsTheSameFrames) {
  LoadedVideo video = loadVideoTrackAndInfo(clip_->string());
  for (const std::optional<double> start : {std::optional<double>(), std::optional<double>(2.5)}) {
    const auto truth = lumaFrames(video.asset, start, 0);
    ASSERT_EQ(truth.size(), start ? 105u : 180u);
    for (const int busy : {1, 1000}) {
      SCOPED_TRACE("busy cores " + std::to_string(busy) + (start ? ", from 2.5 s" : ""));
      EXPECT_EQ(lumaFrames(video.asset, start, busy), truth);
    }
  }
}

// A reader that decodes ahead on a thread of its own gives the same frames at the same times, and
// with each frame held until the next one has come, its recycled buffers still suffice.
TEST_F(WindowTest, DecodingAheadGivesTheSameFrames) {
  LoadedVideo video = loadVideoTrackAndInfo(clip_->string());
  const std::vector<VideoSample> truth = readAll(video.asset, 1.0, 5.0);
  ASSERT_EQ(truth.size(), 120u);
  VideoReader reader = makeVideoReader(video.asset, 1.0, 5.0, {.decoding = VideoDecoding::ahead});
  std::vector<const uint8_t*> used;
  std::optional<VideoSample> previous;
  size_t n = 0;
  for (; auto s = reader.next(); ++n) {
    ASSERT_LT(n, truth.size());
    EXPECT_EQ(s->presentation_sec, truth[n].presentation_sec) << "frame " << n;
    EXPECT_EQ(checksum(s->buffer), checksum(truth[n].buffer)) << "frame " << n;
    used.push_back(s->buffer.data());
    previous = std::move(s);
  }
  EXPECT_EQ(n, truth.size());
  std::sort(used.begin(), used.end());
  EXPECT_LE(std::unique(used.begin(), used.end()) - used.begin(), 3);
  EXPECT_EQ(reader.damage().skipped_frames, 0);

  // Let go of while it decodes ahead: its thread stops first.
  VideoReader early = makeVideoReader(video.asset, std::nullopt, std::nullopt, {.decoding = VideoDecoding::ahead});
  EXPECT_TRUE(early.next());
}

TEST_F(WindowTest, ReadersOfOneAssetAreIndependent) {
  LoadedVideo video = loadVideoTrackAndInfo(clip_->string());
  VideoReader a = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  VideoReader b = makeVideoReader(video.asset, 3.0, std::nullopt);
  auto a0 = a.next();
  auto b0 = b.next();
  auto a1 = a.next();
  ASSERT_TRUE(a0 && b0 && a1);
  EXPECT_NEAR(a0->presentation_sec, 0.0, 1e-9);
  EXPECT_NEAR(b0->presentation_sec, 3.0, 1e-9);
  EXPECT_NEAR(a1->presentation_sec, 1.0 / 30.0, 1e-9);
}

// The orientation tag of a phone clip: the track keeps its encoded pixels and reports the turn.
TEST(VideoSourceOrientation, RotationTable) {
  TempDir dir;
  auto plain = testing::makeClip(dir.path(), "plain.mp4", "testsrc2=size=320x240:rate=30", 3,
                                 {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries",
                                  "bt709", "-color_trc", "bt709"});
  struct Case {
    int rotateTag;  // ffmpeg's tag; 270 is what a phone held upright records (turn a quarter clockwise)
    int width, height;
    AffineTransform t;
  };
  const Case cases[] = {
      {0, 320, 240, {1, 0, 0, 1, 0, 0}},
      {270, 240, 320, {0, 1, -1, 0, 240, 0}},
      {180, 320, 240, {-1, 0, 0, -1, 320, 240}},
      {90, 240, 320, {0, -1, 1, 0, 0, 320}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotateTag);
    auto file = dir / ("r" + std::to_string(c.rotateTag) + ".mp4");
    testing::runFfmpeg({"-i", plain.string(), "-metadata:s:v:0", "rotate=" + std::to_string(c.rotateTag), "-c", "copy",
                        file.string()});
    LoadedVideo video = loadVideoTrackAndInfo(file.string());
    EXPECT_EQ(video.info.width, c.width);
    EXPECT_EQ(video.info.height, c.height);
    const AffineTransform& t = video.info.preferredTransform;
    EXPECT_NEAR(t.a, c.t.a, 1e-9);
    EXPECT_NEAR(t.b, c.t.b, 1e-9);
    EXPECT_NEAR(t.c, c.t.c, 1e-9);
    EXPECT_NEAR(t.d, c.t.d, 1e-9);
    EXPECT_NEAR(t.tx, c.t.tx, 1e-9);
    EXPECT_NEAR(t.ty, c.t.ty, 1e-9);

    std::vector<VideoSample> frames = readAll(video.asset);
    ASSERT_FALSE(frames.empty());
    const PixelBuffer& encoded = frames[0].buffer;
    ASSERT_EQ(encoded.width(), 320) << "pixels stay in the encoded orientation";
    ASSERT_EQ(encoded.height(), 240);

    // The transform turns the encoded picture into what ffmpeg shows when it applies the tag.
    std::string shown =
        testing::ffmpegOutput({"-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    ASSERT_EQ(shown.size(), static_cast<size_t>(c.width * c.height * 4));
    AffineTransform inv = invertTransform(t);
    double diff = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        Point2 src = applyTransform(inv, {x + 0.5, y + 0.5});
        int sx = static_cast<int>(std::floor(src.x)), sy = static_cast<int>(std::floor(src.y));
        ASSERT_TRUE(sx >= 0 && sx < 320 && sy >= 0 && sy < 240);
        for (int ch = 0; ch < 3; ++ch) {
          diff += std::abs(encoded.row(sy)[sx * 4 + ch] -
                           static_cast<uint8_t>(shown[(static_cast<size_t>(y) * c.width + x) * 4 + ch]));
        }
      }
    }
    EXPECT_LT(diff / (c.width * c.height * 3), 4.0);
  }
}

// A display matrix that mirrors the picture (a front camera's) is a mirror, not a half turn: the
// transform shows the encoded picture mirrored left to right.
TEST(VideoSourceOrientation, MirroredDisplayMatrix) {
  TempDir dir;
  auto plain = testing::makeClip(dir.path(), "plain.mp4", "testsrc2=size=320x240:rate=10", 2,
                                 {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries",
                                  "bt709", "-color_trc", "bt709"});
  std::string bytes = testing::readFileBytes(plain);
  // The track header's matrix (a, b, u, c, d, v, x, y, w; 16.16) starts 48 bytes into 'tkhd'
  // (version 0): a = -1 and x = the width mirror x.
  const size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  ASSERT_EQ(bytes[tkhd + 4], 0) << "version 0";
  const size_t matrix = tkhd - 4 + 48;
  auto put = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(v >> (24 - 8 * k));
  };
  put(matrix, 0xFFFF0000u);
  put(matrix + 24, 320u << 16);
  const auto mirrored = dir / "mirrored.mp4";
  std::ofstream(mirrored, std::ios::binary) << bytes;

  LoadedVideo video = loadVideoTrackAndInfo(mirrored.string());
  EXPECT_EQ(video.info.width, 320);
  EXPECT_EQ(video.info.height, 240);
  const AffineTransform& t = video.info.preferredTransform;
  EXPECT_EQ(std::vector<double>({t.a, t.b, t.c, t.d, t.tx, t.ty}), std::vector<double>({-1, 0, 0, 1, 320, 0}));

  std::vector<VideoSample> frames = readAll(video.asset);
  ASSERT_FALSE(frames.empty());
  const PixelBuffer& encoded = frames[0].buffer;
  const std::string unflipped =
      testing::ffmpegOutput({"-i", plain.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  ASSERT_EQ(unflipped.size(), 320u * 240u * 4u);
  const AffineTransform inv = invertTransform(t);
  double diff = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const Point2 src = applyTransform(inv, {x + 0.5, y + 0.5});
      const int sx = static_cast<int>(std::floor(src.x)), sy = static_cast<int>(std::floor(src.y));
      ASSERT_TRUE(sx >= 0 && sx < 320 && sy >= 0 && sy < 240);
      for (int ch = 0; ch < 3; ++ch)
        diff +=
            std::abs(encoded.row(sy)[sx * 4 + ch] - static_cast<uint8_t>(unflipped[(y * 320u + (319u - x)) * 4 + ch]));
    }
  }
  EXPECT_LT(diff / (320.0 * 240 * 3), 4.0);
}

TEST(VideoSourceInfo, FrameRateSizeAndDurationRules) {
  TempDir dir;
  struct Case {
    std::string name, graph;
    int frames;
    std::vector<std::string> encode;
    int width, height;
    double fps, duration;
  };
  const std::vector<Case> cases = {
      {"ntsc.mp4", "testsrc2=size=64x48:rate=30000/1001", 30, testing::defaultClipEncoding(), 64, 48,
       static_cast<double>(static_cast<float>(30000.0 / 1001.0)), 30 * 1001.0 / 30000.0},
      {"pal.mov", "testsrc2=size=64x48:rate=25", 10, {"-c:v", "mjpeg"}, 64, 48, 25, 0.4},
      // A 1 × 1 track reports the smallest size the tool works with.
      {"dot.mkv", "color=c=red:size=1x1:rate=10,format=rgb24", 5, {"-c:v", "ffv1"}, 2, 2, 10, 0.5},
      // The rule "above 0.1" is read in single precision: exactly 0.1 is not above it.
      {"tenth.mov", "testsrc2=size=64x48:rate=1/10", 2, {"-c:v", "ffv1"}, 64, 48, 30, 20},
      {"fifth.mov", "testsrc2=size=64x48:rate=1/5", 2, {"-c:v", "ffv1"}, 64, 48, static_cast<double>(0.2f), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = testing::makeClip(dir.path(), c.name, c.graph, c.frames, c.encode);
    LoadedVideo video = loadVideoTrackAndInfo(file.string());
    EXPECT_EQ(video.info.width, c.width);
    EXPECT_EQ(video.info.height, c.height);
    EXPECT_DOUBLE_EQ(video.info.fps, c.fps);
    EXPECT_NEAR(video.info.durationSec, c.duration, 0.002);
    EXPECT_EQ(readAll(video.asset).size(), static_cast<size_t>(c.frames));
  }
}

TEST(VideoSourceInfo, UnknownDurationIsZero) {
  TempDir dir;
  // A raw H.264 stream has neither a container duration nor a frame rate.
  auto file = testing::makeClip(dir.path(), "raw.h264", "testsrc2=size=64x48:rate=30", 10,
                                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "h264"});
  LoadedVideo video = loadVideoTrackAndInfo(file.string());
  EXPECT_GE(video.info.durationSec, 0.0);
  EXPECT_TRUE(std::isfinite(video.info.durationSec));
  EXPECT_GT(video.info.fps, 0.1);
  EXPECT_EQ(readAll(video.asset).size(), 10u);
}

// BGRA comes out with the stream's own YUV matrix, BT.709 when it names none.
TEST(VideoSourcePixels, ColourMatrices) {
  TempDir dir;
  struct Case {
    std::string name, matrix;  // matrix ffmpeg encodes with; tagged unless "untagged"
    bool tag;
  };
  const Case cases[] = {{"709.mp4", "bt709", true}, {"601.mp4", "bt601", true}, {"untagged.mp4", "bt709", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> enc = {
        "-vf", "scale=out_color_matrix=" + c.matrix + ":out_range=tv,format=yuv420p", "-c:v", "libx264", "-crf", "0"};
    if (c.tag) {
      enc.push_back("-colorspace");
      enc.push_back(c.matrix == "bt601" ? "smpte170m" : "bt709");
    }
    auto file = testing::makeClip(dir.path(), c.name, "color=c=0x3060C0:size=64x48:rate=10,format=rgb24", 3, enc);
    LoadedVideo video = loadVideoTrackAndInfo(file.string());
    std::vector<VideoSample> frames = readAll(video.asset);
    ASSERT_EQ(frames.size(), 3u);
    const uint8_t* px = frames[1].buffer.row(24) + 32 * 4;
    EXPECT_NEAR(px[0], 0xC0, 3);
    EXPECT_NEAR(px[1], 0x60, 3);
    EXPECT_NEAR(px[2], 0x30, 3);
    EXPECT_EQ(px[3], 255);
  }
}

// A luma reader hands over the picture's own luma where it has one (in 8 bits) and computes it from
// the colours otherwise; each case names its reference: the Y plane ffmpeg decodes to raw 8-bit
// YUV, or 0.299 R + 0.587 G + 0.114 B of the BGRA reader.
TEST(VideoSourcePixels, LumaReaderKeepsThePicturesOwnLuma) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> encode;
    std::string refFormat;  // raw format whose first plane is the reference; empty: from BGRA
    int black, white;       // the plane's levels
    int tolerance;          // largest difference from the reference
  };
  const Case cases[] = {
      {"limited.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18"}, "yuv420p", 16, 235, 0},
      {"full.avi", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "3"}, "yuvj420p", 0, 255, 0},
      {"nv12.nut", {"-c:v", "rawvideo", "-pix_fmt", "nv12"}, "nv12", 16, 235, 0},
      // Luma interleaved with chroma, or of more than 8 bits, is read where it lies.
      {"packed.nut", {"-c:v", "rawvideo", "-pix_fmt", "uyvy422"}, "yuv422p", 16, 235, 0},
      {"deep.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv420p10le"}, "yuv420p", 16, 235, 1},
      // Colours are turned into grey, full range.
      {"rgb.mov", {"-c:v", "png", "-pix_fmt", "rgb24"}, "", 0, 255, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = testing::makeClip(dir.path(), c.name, "testsrc2=size=96x64:rate=10", 2, c.encode);
    LoadedVideo video = loadVideoTrackAndInfo(file.string());
    VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt, {.pixels = VideoPixels::luma});
    std::optional<VideoSample> first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->buffer.empty());
    ASSERT_TRUE(hasPicture(*first));
    const LumaPlane& luma = first->luma;
    ASSERT_EQ(luma.width, 96);
    ASSERT_EQ(luma.height, 64);
    EXPECT_GE(luma.bytesPerRow, 96u);
    EXPECT_EQ(luma.black, c.black);
    EXPECT_EQ(luma.white, c.white);

    std::vector<int> reference(96 * 64);
    if (!c.refFormat.empty()) {
      const std::string raw = testing::ffmpegOutput(
          {"-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", c.refFormat, "-"});
      ASSERT_GE(raw.size(), reference.size());
      for (size_t i = 0; i < reference.size(); ++i) reference[i] = static_cast<uint8_t>(raw[i]);
    } else {
      std::vector<VideoSample> bgra = readAll(video.asset);
      ASSERT_FALSE(bgra.empty());
      for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 96; ++x) {
          const uint8_t* px = bgra[0].buffer.row(y) + x * 4;
          reference[static_cast<size_t>(y * 96 + x)] =
              static_cast<int>(std::lround(0.299 * px[2] + 0.587 * px[1] + 0.114 * px[0]));
        }
      }
    }
    int worst = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 96; ++x) {
        worst = std::max(worst, std::abs(luma.row(y)[x] - reference[static_cast<size_t>(y * 96 + x)]));
      }
    }
    EXPECT_LE(worst, c.tolerance);
    EXPECT_TRUE(reader.next());
    EXPECT_FALSE(reader.next());
  }
}

TEST(VideoSourceErrors, CleanMessages) {
  TempDir dir;
  std::string missing = (dir / "missing.mov").string();
  expectVisionError([&] { loadVideoTrackAndInfo(missing); }, 1,
                    "Failed to load video metadata for: " + missing + " (no such file)");

  std::string text = (dir / "notes.txt").string();
  std::ofstream(text) << "not a movie at all\n";
  expectVisionError([&] { loadVideoTrackAndInfo(text); }, 1,
                    "Failed to load video metadata for: " + text + " (unreadable data: text, not a movie)");

  std::string garbage = (dir / "noise.mov").string();
  {
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) & 0xff));
  }
  expectVisionError([&] { loadVideoTrackAndInfo(garbage); }, 1,
                    "Failed to load video metadata for: " + garbage + " (unreadable data)");

  auto audio =
      testing::makeClip(dir.path(), "tone.m4a", "sine=frequency=440:sample_rate=16000:duration=1", 1, {"-c:a", "aac"});
  expectVisionError([&] { loadVideoTrackAndInfo(audio.string()); }, 1,
                    "No video track found in input file: " + audio.string());

  // A still picture is not a movie.
  auto still = testing::makeClip(dir.path(), "still.png", "testsrc2=size=64x48", 1, {});
  expectVisionError([&] { loadVideoTrackAndInfo(still.string()); }, 1,
                    "Failed to load video metadata for: " + still.string() + " (a still image, not a movie)");

  // Only regular files are opened: a FIFO would wait for a writer, a device never ends.
  std::string fifo = (dir / "pipe.mov").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expectVisionError([&] { loadVideoTrackAndInfo(fifo); }, 1,
                    "Failed to load video metadata for: " + fifo + " (not a regular file)");
  expectVisionError([&] { loadVideoTrackAndInfo(dir.path().string()); }, 1,
                    "Failed to load video metadata for: " + dir.path().string() + " (a directory)");

  // A movie replaced by a FIFO between its metadata and its reader.
  auto swapped = testing::makeClip(dir.path(), "swapped.mp4", "testsrc2=size=64x48:rate=10", 2);
  LoadedVideo before = loadVideoTrackAndInfo(swapped.string());
  std::filesystem::remove(swapped);
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  expectVisionError([&] { makeVideoReader(before.asset, std::nullopt, std::nullopt); }, 3,
                    "AVAssetReader failed to start: not a regular file");

  // A name with a colon is a file name, not a protocol.
  auto colon = testing::makeClip(dir.path(), "a:b.mp4", "testsrc2=size=64x48:rate=10", 4);
  EXPECT_EQ(readAll(loadVideoTrackAndInfo(colon.string()).asset).size(), 4u);

  expectVisionError([] { makeVideoReader(VideoAsset{}, std::nullopt, std::nullopt); }, 3,
                    "AVAssetReader failed to start: no movie was opened");
}

// A movie cut short: either its index is gone (metadata error) or reading reports the damage;
// it never crashes and never reads as a whole movie.
TEST(VideoSourceErrors, TruncatedFiles) {
  TempDir dir;
  for (std::string layout : {"moov_last", "faststart"}) {
    SCOPED_TRACE(layout);
    std::vector<std::string> enc = testing::defaultClipEncoding();
    if (layout == "faststart") {
      enc.push_back("-movflags");
      enc.push_back("+faststart");
    }
    auto whole = testing::makeClip(dir.path(), layout + ".mp4", "testsrc2=size=320x240:rate=30", 60, enc);
    auto cut = dir / (layout + "_cut.mp4");
    {
      std::ifstream in(whole, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    try {
      LoadedVideo video = loadVideoTrackAndInfo(cut.string());
      std::vector<VideoSample> frames = readAll(video.asset);
      ADD_FAILURE() << "read " << frames.size() << " frames of a cut file without an error";
    } catch (const VisionError& e) {
      EXPECT_EQ(e.domain(), kVisionErrorDomain);
      if (layout == "moov_last") {
        EXPECT_EQ(std::string(e.what()), "Failed to load video metadata for: " + cut.string() + " (unreadable data)");
      } else {
        EXPECT_EQ(e.code(), 3);
        EXPECT_EQ(std::string(e.what()).rfind("Video decoding failed: the file is cut short (after frame ", 0), 0u)
            << e.what();
        // Decoded ahead on another thread, the failure comes after the same frames, in the same words.
        try {
          readAll(loadVideoTrackAndInfo(cut.string()).asset, std::nullopt, std::nullopt, VideoDecoding::ahead);
          ADD_FAILURE() << "a cut file read ahead without an error";
        } catch (const VisionError& ahead) {
          EXPECT_EQ(std::string(ahead.what()), e.what());
        }
      }
    }
  }
}

TEST(VideoSourceRealMedia, MegamindKeepsItsOddTimestamps) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "Megamind.avi");
  LoadedVideo video = loadVideoTrackAndInfo(movie.string());
  EXPECT_EQ(video.info.width, 720);
  EXPECT_EQ(video.info.height, 528);
  EXPECT_NEAR(video.info.fps, 2997.0 / 125.0, 1e-5);
  EXPECT_NEAR(video.info.durationSec, 11.2613, 1e-3);
  std::vector<VideoSample> frames = readAll(video.asset);
  ASSERT_GT(frames.size(), 250u);
  EXPECT_NEAR(frames[0].presentation_sec, 0.0417, 1e-4) << "the first frame is not at 0";
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].presentation_sec, frames[i - 1].presentation_sec);

  // A window from 2 s holds the frames at or after 2 s, on the file's timeline.
  std::vector<VideoSample> window = readAll(video.asset, 2.0, 3.0);
  ASSERT_FALSE(window.empty());
  EXPECT_GE(window.front().presentation_sec, 2.0);
  EXPECT_LT(window.front().presentation_sec, 2.0 + 1.0 / 23.9);
  EXPECT_LT(window.back().presentation_sec, 3.0);
  EXPECT_NEAR(static_cast<double>(window.size()), 23.976, 1.0);
}

TEST(VideoSourceRealMedia, OtherPackagedMovies) {
  struct Case {
    const char* name;
    int width, height;
  };
  for (const Case& c : {Case{"vtest.avi", 768, 576}, Case{"tree.avi", 320, 240}, Case{"video/cube.mpeg", 384, 288}}) {
    SCOPED_TRACE(c.name);
    auto path = testing::findRealMedia(c.name);
    if (!path) continue;
    LoadedVideo video = loadVideoTrackAndInfo(path->string());
    EXPECT_EQ(video.info.width, c.width);
    EXPECT_EQ(video.info.height, c.height);
    VideoReader reader = makeVideoReader(video.asset, std::nullopt, 1.0);
    int n = 0;
    while (auto s = reader.next()) {
      EXPECT_EQ(s->buffer.width(), c.width);
      ++n;
    }
    EXPECT_GT(n, 0);
  }
}

}  // namespace
}  // namespace quorvel::vision

namespace quorvel::vision {
namespace {

// FFmpeg's own logging stays off: damaged input and encoding print nothing on standard error.
TEST(MediaLogging, NothingReachesStandardError) {
  TempDir dir;
  auto whole = testing::makeClip(dir.path(), "whole.mp4", "testsrc2=size=160x120:rate=30", 30,
                                 {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
  auto cut = dir / "cut.mp4";
  {
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  }
  auto captured = dir / "stderr.txt";
  fflush(stderr);
  int saved = ::dup(2);
  FILE* sink = std::fopen(captured.c_str(), "w");
  ASSERT_NE(sink, nullptr);
  ::dup2(::fileno(sink), 2);
  for (const auto& file : {cut, dir / "missing.mov"}) {
    try {
      LoadedVideo video = loadVideoTrackAndInfo(file.string());
      VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
      while (reader.next()) {
      }
    } catch (const VisionError&) {
    }
  }
  if (auto bugged = testing::findRealMedia("Megamind_bugy.avi")) {
    try {
      LoadedVideo video = loadVideoTrackAndInfo(bugged->string());
      VideoReader reader = makeVideoReader(video.asset, std::nullopt, 2.0);
      while (reader.next()) {
      }
    } catch (const VisionError&) {
    }
  }
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(sink);
  std::ifstream in(captured);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace quorvel::vision
