// The movie writer: files written here are read back by ffprobe and by the video source.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "frame/movie_writer.h"
#include "frame/video_source.h"
#include "frame/vision_error.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

using testing::TempDir;

// Draws synthetic frames whose pixels depend only on the frame index and size, encodes them, and
// compares what comes back with the same frames drawn again, so no reference pictures are stored.
// A test that reads a movie back first takes its writer through open, append with rising times,
// and finish. The error tests break that order or pass unusable sizes, frames and times, then
// check the start of the message and whether a file remains on disk. The grey tests write one
// matte through two writers, once as grey and once as BGRA, and compare the two movies.
constexpr int kW = 320, kH = 240;

// Frame i: a colour gradient that moves with i, and an alpha ramp from left to right.
PixelBuffer makeFrame(int i, int w = kW, int h = kH) {
  PixelBuffer b = PixelBuffer::create(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.row(y);
    for (int x = 0; x < w; ++x) {
      // Blue wraps at 256, so column 300 of frame 0 holds 44, and each later frame moves the ramp
      // by 3.
      row[x * 4 + 0] = static_cast<uint8_t>((x + 3 * i) & 0xff);
      // Dividing by h - 1 makes the last row exactly 255; a height of 1 would divide by zero, and
      // so would a width of 1 in the alpha line.
      row[x * 4 + 1] = static_cast<uint8_t>((y * 255) / (h - 1));
      // Red forms bands 40 pixels wide that alternate between 128 and 228 and swap on each frame.
      // A movie that is one frame out therefore differs by 100 throughout this channel, far above
      // the tolerances used here.
      row[x * 4 + 2] = static_cast<uint8_t>(128 + 100 * ((x / 40 + i) % 2));
      row[x * 4 + 3] = static_cast<uint8_t>((x * 255) / (w - 1));
    }
  }
  return b;
}

// Averages over the size of a, so b must be at least as large. Channels count in memory order: 0
// blue, 1 green, 2 red, 3 alpha.
double meanAbsDiff(const PixelBuffer& a, const PixelBuffer& b, int channel) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) sum += std::abs(a.row(y)[x * 4 + channel] - b.row(y)[x * 4 + channel]);
  }
  return sum / (a.width() * a.height());
}

// Finds the single worst sample, which a mean would hide: one sample off by 255 in a 320x240 frame
// raises the mean by only about 0.003.
int maxAbsDiff(const PixelBuffer& a, const PixelBuffer& b, int channel) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x)
      worst = std::max(worst, std::abs(a.row(y)[x * 4 + channel] - b.row(y)[x * 4 + channel]));
  }
  return worst;
}

// Runs the call and checks the error's domain and the beginning of its text, so callers can leave
// out a tail that varies. A missing or different message is recorded without ending the test; an
// exception of another type is not caught here and fails the test through GoogleTest.
template <class F>
void expectVisionError(F&& f, const std::string& messageStart) {
  try {
    f();
    ADD_FAILURE() << "no error; expected: " << messageStart;
  } catch (const VisionError& e) {
    EXPECT_EQ(e.domain(), kVisionErrorDomain);
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // a matching prefix and npos otherwise.
    EXPECT_EQ(std::string(e.what()).rfind(messageStart, 0), 0u) << e.what();
  }
}

// One movie kind with what ffprobe should report for it and how far its decoded colours may drift
// from the drawn frames.
struct KindCase {
  MovieKind kind;
  const char* file;
  const char* codec;
  const char* tag;
  const char* profile;
  const char* pixFmt;       // as FFmpeg's decoder reports it
  const char* colourSpace;  // as the container reports it; QuickTime ProRes leaves it to the frames
  double colourTolerance;   // mean absolute difference per colour channel
  // When false, the source's alpha ramp is expected to be dropped and the pixels to read back
  // opaque.
  bool alpha;
};

class RoundTrip : public ::testing::TestWithParam<KindCase> {};

TEST_P(RoundTrip, ReadBackByFfprobeAndReader) {
  const KindCase& c = GetParam();
  TempDir dir;
  std::string path = (dir / c.file).string();
  constexpr int kFrames = 12;
  const double firstPts = 10.0;  // frames from a window later in a source movie
  {
    MovieWriter writer;
    writer.open(path, c.kind, kW, kH);
    // Times go in as 10.00, 10.04, 10.08 and so on, but the checks below expect 0.00, 0.04, 0.08:
    // the movie's timeline starts at its first frame.
    for (int i = 0; i < kFrames; ++i) writer.append(makeFrame(i), firstPts + i / 25.0);
    EXPECT_EQ(writer.framesWritten(), kFrames);
    writer.finish();
  }

  nlohmann::json probe = testing::probeFile(path, true);
  // Fatal, because the next line takes the first stream.
  ASSERT_EQ(probe["streams"].size(), 1u);
  const auto& st = probe["streams"][0];
  EXPECT_EQ(st["codec_name"], c.codec);
  EXPECT_EQ(st["codec_tag_string"], c.tag);
  EXPECT_EQ(st["profile"], c.profile);
  EXPECT_EQ(st["pix_fmt"], c.pixFmt);
  EXPECT_EQ(st["width"], kW);
  EXPECT_EQ(st["height"], kH);
  // ffprobe leaves the key out when the colour space is not known, so a missing key counts as
  // "unknown".
  EXPECT_EQ(st.value("color_space", "unknown"), c.colourSpace);
  EXPECT_EQ(st["nb_frames"], std::to_string(kFrames));
  ASSERT_EQ(probe["frames"].size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_NEAR(std::stod(probe["frames"][i]["best_effort_timestamp_time"].get<std::string>()), i / 25.0, 1e-4) << i;
  }
  // The last frame starts at 0.44 s and must still last its own 0.04 s, which gives 0.48 s for 12
  // frames.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), kFrames / 25.0, 1e-3);

  LoadedVideo video = loadVideoTrackAndInfo(path);
  EXPECT_EQ(video.info.width, kW);
  EXPECT_EQ(video.info.height, kH);
  EXPECT_NEAR(video.info.fps, 25.0, 1e-3);
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  int n = 0;
  while (auto s = reader.next()) {
    // Stops at a surplus frame; the count after the loop catches missing ones.
    ASSERT_LT(n, kFrames);
    EXPECT_NEAR(s->presentation_sec, n / 25.0, 1e-4);
    PixelBuffer expected = makeFrame(n);
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_LT(meanAbsDiff(s->buffer, expected, ch), c.colourTolerance) << "channel " << ch;
    if (c.alpha) {
      EXPECT_LE(maxAbsDiff(s->buffer, expected, 3), 2) << "alpha within 2/255";
    } else {
      // The drawn ramp holds alpha 0 in column 0 and 3 in column 5 (5 * 255 / 319), so 255 at both
      // shows that the ramp was not carried over.
      EXPECT_EQ(s->buffer.row(10)[0 * 4 + 3], 255);
      EXPECT_EQ(s->buffer.row(10)[5 * 4 + 3], 255);
    }
    ++n;
  }
  EXPECT_EQ(n, kFrames);
}

// The codec tag becomes the test's name suffix, so the tags must stay unique and contain only
// characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip,
                         ::testing::Values(KindCase{MovieKind::ProRes422, "matte.mov", "prores", "apcn", "Standard",
                                                    "yuv422p10le", "unknown", 2.5, false},
                                           KindCase{MovieKind::ProRes4444Alpha, "matte_alpha.mov", "prores", "ap4h",
                                                    "4444", "yuva444p12le", "unknown", 1.5, true},
                                           KindCase{MovieKind::H264, "matte.mp4", "h264", "avc1", "High", "yuv420p",
                                                    "bt709", 4.0, false}),
                         [](const auto& info) { return std::string(info.param.tag); });

// Each refused open must name the codec and leave nothing at the path. The sizes cover an odd
// width for H.264, a zero height, a width of 1 and a negative height.
TEST(MovieWriterErrors, OpenRejectsWhatTheKindCannotTake) {
  TempDir dir;
  struct Case {
    MovieKind kind;
    int w, h;
    const char* message;
  };
  const Case cases[] = {
      {MovieKind::H264, 321, 240, "AVAssetWriter cannot add video input for codec avc1."},
      {MovieKind::H264, 320, 0, "AVAssetWriter cannot add video input for codec avc1."},
      {MovieKind::ProRes422, 1, 240, "AVAssetWriter cannot add video input for codec apcn."},
      {MovieKind::ProRes4444Alpha, 64, -5, "AVAssetWriter cannot add video input for codec ap4h."},
  };
  for (const Case& c : cases) {
    MovieWriter writer;
    std::string path = (dir / "x.mov").string();
    expectVisionError([&] { writer.open(path, c.kind, c.w, c.h); }, c.message);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  MovieWriter writer;
  std::string nowhere = (dir / "no" / "such" / "folder" / "m.mov").string();
  // Only the fixed start of the message is compared, not the reason that follows the colon.
  expectVisionError([&] { writer.open(nowhere, MovieKind::ProRes422, 64, 48); }, "AVAssetWriter failed to start: ");
}

TEST(MovieWriterErrors, OddSizesWorkForProRes) {
  TempDir dir;
  std::string path = (dir / "odd.mov").string();
  MovieWriter writer;
  writer.open(path, MovieKind::ProRes4444Alpha, 33, 17);
  writer.append(makeFrame(0, 33, 17), 0.0);
  writer.append(makeFrame(1, 33, 17), 0.5);
  writer.finish();
  LoadedVideo video = loadVideoTrackAndInfo(path);
  EXPECT_EQ(video.info.width, 33);
  EXPECT_EQ(video.info.height, 17);
}

// One good frame at 0.5 s goes in first, which is why the expected messages speak of frame 2 and
// of 0.5000 s as the time to beat. A bad frame ends the whole movie, not just that append.
TEST(MovieWriterErrors, UnusableFramesFailAndLeaveNoFile) {
  TempDir dir;
  struct Case {
    const char* what;
    PixelBuffer frame;
    double pts;
    const char* message;
  };
  const Case cases[] = {
      {"wrong size", makeFrame(1, 64, 48), 1.0,
       "AVAssetWriter cannot append frame: the frame is 64x48 but the movie is 320x240"},
      {"empty", PixelBuffer{}, 1.0, "AVAssetWriter cannot append frame: the frame is empty"},
      {"same time", makeFrame(1), 0.5,
       "AVAssetWriter cannot append frame: presentation times must increase (frame 2 at 0.5000 s after one at 0.5000 "
       "s)"},
      {"earlier time", makeFrame(1), 0.1,
       "AVAssetWriter cannot append frame: presentation times must increase (frame 2 at 0.1000 s after one at 0.5000 "
       "s)"},
      {"not finite", makeFrame(1), std::nan(""),
       "AVAssetWriter cannot append frame: the presentation time is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = (dir / "bad.mov").string();
    MovieWriter writer;
    writer.open(path, MovieKind::ProRes422, kW, kH);
    writer.append(makeFrame(0), 0.5);
    expectVisionError([&] { writer.append(c.frame, c.pts); }, c.message);
    // Checked while the writer still exists and before finish, so the failed append itself has to
    // remove the file, not the destructor.
    EXPECT_FALSE(std::filesystem::exists(path));
    expectVisionError([&] { writer.finish(); }, "AVAssetWriter finished with error: ");
  }
}

TEST(MovieWriterErrors, UseOutOfOrder) {
  TempDir dir;
  MovieWriter unopened;
  expectVisionError([&] { unopened.append(makeFrame(0), 0); },
                    "AVAssetWriter cannot append frame: the writer is not open");
  expectVisionError([&] { unopened.finish(); }, "AVAssetWriter finished with error: the writer is not open");

  std::string path = (dir / "done.mp4").string();
  MovieWriter writer;
  writer.open(path, MovieKind::H264, kW, kH);
  writer.append(makeFrame(0), 0);
  writer.finish();
  expectVisionError([&] { writer.append(makeFrame(1), 1); }, "AVAssetWriter cannot append frame: ");
  // Unlike a failed append in the middle of a movie, one after finish must not delete the file.
  EXPECT_TRUE(std::filesystem::exists(path)) << "a finished movie stays";

  std::string abandoned = (dir / "abandoned.mov").string();
  {
    // The inner scope destroys the writer without a finish, and that destruction has to remove the
    // file.
    MovieWriter w;
    w.open(abandoned, MovieKind::ProRes422, kW, kH);
    w.append(makeFrame(0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(abandoned)) << "a movie never finished is removed";
}

TEST(MovieWriterTiming, SingleFrameAndUnevenSpacing) {
  TempDir dir;
  std::string one = (dir / "one.mov").string();
  {
    MovieWriter w;
    w.open(one, MovieKind::ProRes422, 64, 48);
    w.append(makeFrame(0, 64, 48), 3.25);
    w.finish();
  }
  nlohmann::json p1 = testing::probeFile(one);
  EXPECT_EQ(p1["streams"][0]["nb_frames"], "1");
  // With no second frame to give a spacing, a lone frame is expected to last 1/30 s, whatever its
  // own start time of 3.25 s.
  EXPECT_NEAR(std::stod(p1["format"]["duration"].get<std::string>()), 1.0 / 30.0, 1e-3);

  // Times with gaps (a clip with dropped frames) are kept as given.
  std::string gaps = (dir / "gaps.mp4").string();
  // The steps are 0.04, 0.16, 0.04 and 0.76 s, so a writer that assumed a constant rate would put
  // later frames at the wrong times.
  const double times[] = {0.0, 0.04, 0.2, 0.24, 1.0};
  {
    MovieWriter w;
    w.open(gaps, MovieKind::H264, 64, 48);
    for (int i = 0; i < 5; ++i) w.append(makeFrame(i, 64, 48), times[i]);
    w.finish();
  }
  LoadedVideo video = loadVideoTrackAndInfo(gaps);
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  int n = 0;
  while (auto s = reader.next()) {
    ASSERT_LT(n, 5);
    EXPECT_NEAR(s->presentation_sec, times[n], 1e-4);
    ++n;
  }
  EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace quorvel::vision

namespace quorvel::vision {
namespace {

// A grey ramp with a hard edge, as a matte and as the same picture in BGRA.
GrayMask makeMatte(int w, int h, int shift) {
  // The edge lies at w / 3 + shift. At width 320 and shift 7 that is column 113, where the top row
  // jumps from 0 to 90. Lower rows add up to 59 at height 240, and the cap at 255 keeps the bright
  // corner from wrapping round to black.
  GrayMask m = GrayMask::create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m.at(x, y) = x < w / 3 + shift ? 0 : static_cast<uint8_t>(std::min(255, (x * 255) / (w - 1) + y / 4));
  return m;
}

// Equal blue, green and red with full alpha make the colour path encode the same grey picture.
PixelBuffer bgraOf(const GrayMask& m) {
  PixelBuffer b = PixelBuffer::create(m.width, m.height);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      p[0] = p[1] = p[2] = m.at(x, y);
      p[3] = 255;
    }
  return b;
}

// Each buffer is moved out of its sample and kept, so whole clips can be compared by index. A
// decoding error passes through to the calling test.
std::vector<PixelBuffer> readFrames(const std::string& path) {
  LoadedVideo video = loadVideoTrackAndInfo(path);
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  std::vector<PixelBuffer> frames;
  while (std::optional<VideoSample> s = reader.next()) frames.push_back(std::move(s->buffer));
  return frames;
}

// Grey frames skip the colour conversion; the movie must hold the same picture as the BGRA one.
TEST(MovieWriterGray, GreyFramesReadBackLikeTheirBgraTwins) {
  struct Case {
    MovieKind kind;
    const char* file;
    int w, h;
  };
  // The odd width of 321 goes to ProRes 422, since H.264 refuses odd widths.
  const Case cases[] = {{MovieKind::ProRes422, "g.mov", 321, 240},
                        {MovieKind::H264, "g.mp4", 320, 240},
                        {MovieKind::ProRes4444Alpha, "ga.mov", 320, 240}};
  TempDir dir;
  for (const Case& c : cases) {
    const std::string viaGray = (dir / (std::string("gray-") + c.file)).string();
    const std::string viaBgra = (dir / (std::string("bgra-") + c.file)).string();
    MovieWriter gray, bgra;
    gray.open(viaGray, c.kind, c.w, c.h);
    bgra.open(viaBgra, c.kind, c.w, c.h);
    for (int i = 0; i < 3; ++i) {
      // Moving the edge 7 columns per frame makes frames distinct, so a repeated or swapped one
      // shows up.
      GrayMask m = makeMatte(c.w, c.h, 7 * i);
      gray.appendGray(m, i / 30.0);
      bgra.append(bgraOf(m), i / 30.0);
    }
    gray.finish();
    bgra.finish();
    std::vector<PixelBuffer> a = readFrames(viaGray), b = readFrames(viaBgra);
    ASSERT_EQ(a.size(), 3u) << c.file;
    ASSERT_EQ(b.size(), 3u) << c.file;
    for (size_t i = 0; i < a.size(); ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_LE(meanAbsDiff(a[i], b[i], ch), 0.5) << c.file << " frame " << i;
        // ProRes at its fixed quantiser keeps every sample; H.264 moves a few by its own noise.
        if (c.kind != MovieKind::H264) {
          EXPECT_LE(maxAbsDiff(a[i], b[i], ch), 2) << c.file << " frame " << i;
        }
      }
      // And the picture is the matte: black left of the edge, the ramp after it.
      const GrayMask m = makeMatte(c.w, c.h, 7 * static_cast<int>(i));
      // Comparing with the source matte catches a fault that both movies share, which the
      // comparison between them cannot see. One channel is enough here because the picture is
      // grey.
      EXPECT_LE(meanAbsDiff(a[i], bgraOf(m), 1), 1.5) << c.file << " frame " << i;
    }
  }
  MovieWriter closed;
  expectVisionError([&] { closed.appendGray(makeMatte(kW, kH, 0), 0); }, "AVAssetWriter cannot append frame");
  MovieWriter wrongSize;
  wrongSize.open((dir / "w.mov").string(), MovieKind::ProRes422, kW, kH);
  // Half the width, then an empty mask: the grey path must refuse both, as the BGRA path does.
  expectVisionError([&] { wrongSize.appendGray(makeMatte(kW / 2, kH, 0), 0); }, "AVAssetWriter cannot append frame");
  expectVisionError([&] { wrongSize.appendGray(GrayMask{}, 0); }, "AVAssetWriter cannot append frame");
}

}  // namespace
}  // namespace quorvel::vision
