// roto-matte run as the automation host runs it, on a generated clip of a portrait photo moving
// over a plain background; every output is read back with ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/json_line.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::ProcessResult;
using quorvel::testing::runVisionProcess;
using quorvel::testing::TempDir;

// The clip's size and rate are repeated as text in the ffmpeg filter of SetUpTestSuite (320x240,
// rate=10); change both together. Ten frames at 10 fps make the clip one second long.
constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFrames = 10;
constexpr int kPhoto = 150;

// Photo position in frame n, and a point on the person's chest and two on the background.
int photoX(int n) { return 20 + 4 * n; }
constexpr int kPhotoY = 60;
struct Probe {
  int x, y;
};
// The offset is relative to the photo, so the point moves with it: (75, 145) in frame 0, (111,
// 145) in frame 9.
Probe personPoint(int n) { return {photoX(n) + 55, kPhotoY + 85}; }
// Over the ten frames the photo covers x from 20 to 205 and y from 60 to 209. Each of these
// points, with the 3 px around it that patchMean reads, stays outside that area.
constexpr Probe kBackground[] = {{300, 20}, {300, 225}, {10, 20}};

std::optional<fs::path> portraitPhoto() {
  if (auto astronaut = quorvel::testing::findRealMedia("skimage/astronaut.png")) return astronaut;
  return std::nullopt;
}

// Frames of one grey plane each, as ffmpeg decodes them (the matte, or its alpha).
std::vector<std::vector<uint8_t>> decodeGray(const fs::path& movie, bool alpha, int width = kW, int height = kH) {
  // Raw grey output is one byte per pixel with no headers or row padding, so the captured stdout
  // can be cut into frames by size alone.
  std::vector<std::string> argv = {
      quorvel::testing::findOnPath("ffmpeg"), "-v", "error", "-nostdin", "-i", movie.string()};
  // Without this filter the grey plane is the luma of the colour, not the alpha.
  if (alpha) argv.insert(argv.end(), {"-vf", "alphaextract"});
  argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});
  ProcessResult r = quorvel::testing::runProcess(argv);
  // ASSERT_* cannot be used in a function that returns a value, so a failed decode is recorded
  // here and the function goes on; callers check the frame count themselves.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::vector<uint8_t>> frames;
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  // A trailing piece shorter than a frame is dropped. A wrong width or height does not fail here
  // but shows up as a different frame count or shifted pixels.
  for (size_t at = 0; at + size <= r.out.size(); at += size) {
    frames.emplace_back(r.out.begin() + static_cast<std::ptrdiff_t>(at),
                        r.out.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return frames;
}

// The mean over a 7 × 7 patch, so one stray pixel of a soft edge does not decide.
double patchMean(const std::vector<uint8_t>& frame, Probe p, int width = kW) {
  // The point must lie at least 3 px inside the frame, as the indices are not bounds-checked. The
  // width is the row stride, so clips that are not kW wide must pass their own.
  double sum = 0;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) sum += frame[static_cast<size_t>((p.y + dy) * width + (p.x + dx))];
  return sum / 49.0;
}

// The matte of every frame is high on the person and low on the background (or the reverse).
void expectPersonMatte(const std::vector<std::vector<uint8_t>>& frames, int firstFrame, bool inverted) {
  // An empty list passes without checking anything, so callers first assert how many frames they
  // got.
  for (size_t i = 0; i < frames.size(); ++i) {
    // The matte's frame i shows source frame firstFrame + i. With a window that starts at frame 5,
    // frames[0] is compared with the photo at x = 40.
    const int n = firstFrame + static_cast<int>(i);
    const double person = patchMean(frames[i], personPoint(n));
    if (inverted) {
      // The inverted limits mirror the plain ones: 255 - 185 = 70 for the person and 255 - 40 =
      // 215 for the background.
      EXPECT_LT(person, 70) << "frame " << n;
    } else {
      EXPECT_GT(person, 185) << "frame " << n;
    }
    for (Probe b : kBackground) {
      const double back = patchMean(frames[i], b);
      if (inverted) {
        EXPECT_GT(back, 215) << "frame " << n << " at " << b.x << "," << b.y;
      } else {
        EXPECT_LT(back, 40) << "frame " << n << " at " << b.x << "," << b.y;
      }
    }
  }
}

std::vector<double> frameTimes(const json& probe) {
  std::vector<double> times;
  // ffprobe gives these times as strings of seconds, hence the conversion. The probe has to
  // include the per-frame list.
  for (const json& f : probe["frames"]) times.push_back(std::stod(f["best_effort_timestamp_time"].get<std::string>()));
  return times;
}

// The clip is made once and shared by the tests of this suite, which must not change it. Each test
// gets its own work_ folder, which lets the tests count directory entries to find leftovers.
class RotoMatteCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto photo = portraitPhoto();
    // Leaving dir_ null is the signal that the photo was not found; SetUp then skips each test
    // before its body runs.
    if (!photo) return;
    dir_ = std::make_unique<TempDir>();
    clip_ = dir_->path() / "portrait.mp4";
    // Both inputs are endless, a generated colour and a looped still, so -frames:v is what ends
    // the clip. The overlay expression 20+4*n must stay equal to photoX, or the person probes miss
    // the photo.
    quorvel::testing::runFfmpeg(
        {"-f", "lavfi", "-i", "color=c=0x305080:size=320x240:rate=10", "-loop", "1", "-framerate", "10", "-i",
         photo->string(), "-filter_complex",
         "[1:v]scale=" + std::to_string(kPhoto) + ":" + std::to_string(kPhoto) +
             "[p];[0:v][p]overlay=x='20+4*n':y=" + std::to_string(kPhotoY) + ":shortest=1,format=yuv420p",
         "-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-crf", "16", clip_.string()});
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "real media skimage/astronaut.png is not installed (scripts/prepare)";
  }

  fs::path out(const std::string& name) const { return work_ / name; }

  // clip_ lies inside the folder dir_ owns, so it is usable only until TearDownTestSuite resets
  // dir_.
  static inline std::unique_ptr<TempDir> dir_;
  static inline fs::path clip_;
  TempDir work_;
};

TEST_F(RotoMatteCli, DefaultsGiveAForegroundLumaMatteInProRes422) {
  fs::path movie = out("matte.mov");
  ProcessResult r = runVisionProcess({"roto-matte", "--input", clip_.string(), "--output", movie.string()});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  json j = quorvel::testing::oneJsonLine(r).out;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["output_path"], movie.string());
  EXPECT_EQ(j["output_kind"], "luma_matte");
  EXPECT_EQ(j["mode"], "foreground");
  EXPECT_EQ(j["width"], kW);
  EXPECT_EQ(j["height"], kH);
  EXPECT_EQ(j["fps"], 10);
  EXPECT_EQ(j["frame_count"], kFrames);
  EXPECT_EQ(j["duration_sec"], 1);
  // Parsed objects compare regardless of key order, so this covers names and values only; the
  // order is checked on the raw line below.
  EXPECT_EQ(j["refinement"], json::parse(R"({"choke_px":0,"edge_contrast":0,"edge_decontaminate":false,
      "feather_px":0,"guided_edge_refine":false,"motion_blur_recover":0,"temporal_smoothing":0})"));
  EXPECT_TRUE(j["elapsed_ms"].is_number_integer());
  // The raw text is needed because parsing turns \/ back into / and loses the order in which the
  // keys were written.
  const std::string line = quorvel::testing::splitLines(r.out)[0];
  EXPECT_NE(line.find("\"output_path\":\"" + std::string(movie.string()[0] == '/' ? "\\/" : "")), std::string::npos)
      << "solidus not escaped: " << line;
  EXPECT_LT(line.find("\"duration_sec\""), line.find("\"width\""));

  json probe = quorvel::testing::probeFile(movie, true);
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);
  const json& video = probe["streams"][0];
  EXPECT_EQ(video["codec_name"], "prores");
  // apcn is the tag of ProRes 422, whereas ap4h, expected for the alpha output, is ProRes 4444.
  EXPECT_EQ(video["codec_tag_string"], "apcn");
  EXPECT_EQ(video["width"], kW);
  EXPECT_EQ(video["height"], kH);
  auto times = frameTimes(probe);
  ASSERT_EQ(times.size(), static_cast<size_t>(kFrames));
  for (int n = 0; n < kFrames; ++n) EXPECT_NEAR(times[static_cast<size_t>(n)], n * 0.1, 1e-3);

  auto frames = decodeGray(movie, false);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  expectPersonMatte(frames, 0, false);
  // No partial file is left beside the output.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1);
}

TEST_F(RotoMatteCli, PersonAlphaOutputIsProRes4444WithTheMatteAsAlpha) {
  // Both runs must pass the same matte checks, so cleaning the edge colours may not disturb the
  // alpha or the premultiplied background.
  for (bool decontaminate : {false, true}) {
    fs::path movie = out(decontaminate ? "alpha_clean.mov" : "alpha.mov");
    std::vector<std::string> args = {"roto-matte", "--input", clip_.string(),  "--output",        movie.string(),
                                     "--mode",     "person",  "--output-kind", "prores4444_alpha"};
    if (decontaminate) args.insert(args.end(), {"--edge-decontaminate", "true"});
    ProcessResult r = runVisionProcess(args);
    ASSERT_EQ(r.exit_status, 0) << r.out;
    json j = quorvel::testing::oneJsonLine(r).out;
    EXPECT_EQ(j["mode"], "person");
    EXPECT_EQ(j["output_kind"], "prores4444_alpha");
    EXPECT_EQ(j["frame_count"], kFrames);
    EXPECT_EQ(j["refinement"]["edge_decontaminate"], decontaminate);
    // Asking for edge decontamination also turns on guided edge refinement in the echoed settings,
    // though it was not requested by name.
    EXPECT_EQ(j["refinement"]["guided_edge_refine"], decontaminate);

    json probe = quorvel::testing::probeFile(movie, true);
    const json& video = probe["streams"][0];
    EXPECT_EQ(video["codec_name"], "prores");
    EXPECT_EQ(video["codec_tag_string"], "ap4h");
    EXPECT_NE(video["pix_fmt"].get<std::string>().find("yuva"), std::string::npos) << video["pix_fmt"];
    EXPECT_EQ(frameTimes(probe).size(), static_cast<size_t>(kFrames));

    auto alpha = decodeGray(movie, true);
    ASSERT_EQ(alpha.size(), static_cast<size_t>(kFrames));
    expectPersonMatte(alpha, 0, false);
    // Colour is premultiplied by the matte: the background is black, the person keeps colour.
    auto luma = decodeGray(movie, false);
    ASSERT_EQ(luma.size(), static_cast<size_t>(kFrames));
    // The clip's background 0x305080 has a luma of about 76, so a value under 25 shows that the
    // colour was multiplied by the matte. In frame 4 the person point is (91, 145).
    EXPECT_LT(patchMean(luma[4], kBackground[0]), 25);
    EXPECT_GT(patchMean(luma[4], personPoint(4)), 40);
  }
}

TEST_F(RotoMatteCli, InvertedMatteInAnMpeg4FileKeepsTheWindowsTimes) {
  // ".MP4" in capitals is an MPEG-4 file too; the window starts at 0.5 s, so the movie holds
  // frames 5 to 9, starting at 0 and 0.1 s apart.
  fs::path movie = out("inverted.MP4");
  ProcessResult r = runVisionProcess({"roto-matte", "--input", clip_.string(), "--output", movie.string(), "--invert",
                                      "true", "--start-sec", "0.5", "--mode", "person"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  json j = quorvel::testing::oneJsonLine(r).out;
  EXPECT_EQ(j["frame_count"], 5);
  EXPECT_EQ(j["duration_sec"], 0.5);
  json probe = quorvel::testing::probeFile(movie, true);
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  // The output kind is the default one, which gave ProRes in a .mov; in an MPEG-4 file the luma
  // matte is H.264.
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  auto times = frameTimes(probe);
  ASSERT_EQ(times.size(), 5u);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 0.1 * static_cast<double>(i), 1e-3);
  auto frames = decodeGray(movie, false);
  ASSERT_EQ(frames.size(), 5u);
  // Starting at source frame 5 puts the first person point at x = 20 + 4 * 5 + 55 = 95. Passing 0
  // would look 20 px too far left.
  expectPersonMatte(frames, 5, true);
}

TEST_F(RotoMatteCli, BufferedPathWithEchoedClampsAndExactBooleans) {
  fs::path movie = out("buffered.mov");
  // Out-of-range and unreadable values are not errors here: the run succeeds and reports the
  // values it used.
  ProcessResult r = runVisionProcess({"roto-matte",
                                      "--input",
                                      clip_.string(),
                                      "--output",
                                      movie.string(),
                                      "--mode",
                                      "person",
                                      "--temporal-smoothing",
                                      "60",
                                      "--motion-blur-recover",
                                      "140",
                                      "--choke-px",
                                      "30",
                                      "--edge-decontaminate",
                                      "TRUE",
                                      "--feather-px",
                                      "1.234",
                                      "--edge-contrast",
                                      "abc",
                                      "--max-frames",
                                      "8"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  json j = quorvel::testing::oneJsonLine(r).out;
  EXPECT_EQ(j["frame_count"], 8);
  EXPECT_EQ(j["duration_sec"], 0.8);
  // 140 becomes 100, 30 becomes 20, 1.234 becomes 1.23 and "abc" becomes 0. "TRUE" counts as
  // false, while the lowercase "true" of the other tests turns the option on; guided refinement is
  // still expected to be on.
  EXPECT_EQ(j["refinement"], json::parse(R"({"choke_px":20,"edge_contrast":0,"edge_decontaminate":false,
      "feather_px":1.23,"guided_edge_refine":true,"motion_blur_recover":100,"temporal_smoothing":60})"));
  auto frames = decodeGray(movie, false);
  ASSERT_EQ(frames.size(), 8u);
  // Grown by 20 px the matte still covers the person; the far corners stay clear.
  expectPersonMatte(frames, 0, false);
}

TEST_F(RotoMatteCli, ChokeShrinksAndGrowsTheMatte) {
  // Returns the sum of the first frame's grey values, so a fully covered pixel adds 255 and soft
  // edges count in part. The choke text is part of the file name, which keeps the three movies
  // apart.
  auto coverage = [&](const std::string& choke) {
    fs::path movie = out("choke" + choke + ".mov");
    ProcessResult r = runVisionProcess({"roto-matte", "--input", clip_.string(), "--output", movie.string(), "--mode",
                                        "person", "--choke-px", choke, "--max-frames", "2"});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    auto frames = decodeGray(movie, false);
    double sum = 0;
    if (!frames.empty())
      for (uint8_t v : frames[0]) sum += v;
    return sum;
  };
  const double shrunk = coverage("-8"), plain = coverage("0"), grown = coverage("8");
  // The margins are well inside the expected change: a square matte 100 px wide choked by 8 px on
  // each side keeps 84² / 100² = 71 % of its area, and grown by 8 px it has 116² / 100² = 135 %.
  EXPECT_LT(shrunk, plain * 0.9);
  EXPECT_GT(grown, plain * 1.1);
}

TEST_F(RotoMatteCli, TurnedTrackGivesAnUprightMatte) {
  // A portrait clip stored lying on its side with the orientation of a phone held upright: the
  // matte has the shown size and follows the person where the viewer sees them.
  auto photo = portraitPhoto();
  fs::path lying = out("lying.mp4"), turned = out("turned.mp4"), movie = out("upright.mov");
  // The picture is composed upright at 240 × 320 and then turned by transpose, so it is stored as
  // 320 × 240. The photo can be dereferenced unchecked because SetUp skips the test when it is not
  // found.
  quorvel::testing::runFfmpeg({"-f",
                               "lavfi",
                               "-i",
                               "color=c=0x305080:size=240x320:rate=10",
                               "-loop",
                               "1",
                               "-framerate",
                               "10",
                               "-i",
                               photo->string(),
                               "-filter_complex",
                               "[1:v]scale=150:150[p];[0:v][p]overlay=x=40:y=100:shortest=1,transpose=2",
                               "-frames:v",
                               "4",
                               "-c:v",
                               "libx264",
                               "-crf",
                               "16",
                               "-pix_fmt",
                               "yuv420p",
                               lying.string()});
  // Copying the stream leaves the stored pictures lying on their side and adds only the
  // orientation, so the tool has to apply it to produce an upright matte.
  quorvel::testing::runFfmpeg({"-i", lying.string(), "-metadata:s:v:0", "rotate=270", "-c", "copy", turned.string()});
  ProcessResult r =
      runVisionProcess({"roto-matte", "--input", turned.string(), "--output", movie.string(), "--mode", "person"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  json j = quorvel::testing::oneJsonLine(r).out;
  // These are the shown dimensions; the stored ones are 320 × 240, so ignoring the orientation
  // would swap them.
  EXPECT_EQ(j["width"], 240);
  EXPECT_EQ(j["height"], 320);
  auto frames = decodeGray(movie, false, 240, 320);
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& frame : frames) {
    // The same spot on the photo as personPoint: 40 + 55 = 95 and 100 + 85 = 185. The photo does
    // not move in this clip, so one point serves for each frame.
    EXPECT_GT(patchMean(frame, {95, 185}, 240), 185);
    // The photo ends at x = 189, so both points at x = 220 are on the background. The width of 240
    // must be passed, since the default stride is kW.
    EXPECT_LT(patchMean(frame, {220, 20}, 240), 40);
    EXPECT_LT(patchMean(frame, {220, 300}, 240), 40);
  }
}

TEST_F(RotoMatteCli, FailuresLeaveEarlierOutputInPlace) {
  fs::path movie = out("kept.mov");
  { std::ofstream(movie) << "earlier output"; }
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string message;
  };
  // The clip lasts one second, so a start at 50 s finds nothing to decode. A limit of 0 frames has
  // its own message, as the time range is not to blame.
  const Case cases[] = {
      {"empty window", {"--start-sec", "50"}, "No video frames were decoded in the requested time range."},
      {"no frames allowed", {"--max-frames", "0"}, "No video frames were decoded: --max-frames allows none."},
  };
  // The cases share one output file, so each run has to leave it intact for the next one as well.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"roto-matte", "--input", clip_.string(), "--output", movie.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = runVisionProcess(args);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    json j = quorvel::testing::oneJsonLine(r).out;
    // Comparing the whole object also rules out extra keys, such as a frame count, in a failure
    // reply.
    EXPECT_EQ(j, json({{"ok", false}, {"error", c.message}})) << c.name;
    EXPECT_EQ(quorvel::testing::readFileBytes(movie), "earlier output") << c.name;
    // The kept movie is the single entry allowed; a second one would be a partial file left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1) << c.name;
  }
}

TEST_F(RotoMatteCli, RefusesToWriteOverItsInput) {
  fs::path input = out("source.mp4");
  // A copy is used because clip_ serves the whole suite, and overwriting it would break the other
  // tests.
  fs::copy_file(clip_, input);
  fs::create_symlink(input, out("link.mov"));
  const std::string before = quorvel::testing::readFileBytes(input);
  // The input is named three ways: by its own path, through a symlink, and with an extra "." in
  // the path. Comparing the path texts would catch just the first. The error must repeat the
  // output path as it was given.
  for (fs::path output : {input, out("link.mov"), work_.path() / "." / "source.mp4"}) {
    ProcessResult r = runVisionProcess({"roto-matte", "--input", input.string(), "--output", output.string()});
    EXPECT_EQ(r.exit_status, 1) << output;
    EXPECT_EQ(quorvel::testing::oneJsonLine(r).out["error"],
              "--output must not be the --input file: " + output.string());
    EXPECT_EQ(quorvel::testing::readFileBytes(input), before) << output;
  }
}

TEST_F(RotoMatteCli, ClearErrorsForBadRequests) {
  // A regular file is used as the parent folder of an output below, so nothing can be created
  // under it.
  fs::path notDir = out("plain.txt");
  { std::ofstream(notDir) << "x"; }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string prefix;
  };
  // Each case gives its full argument list, since some test what happens when one is left out; an
  // empty --input counts as missing. The expected texts are prefixes, which leaves room for
  // details after them, as in the writer's start failure.
  const Case cases[] = {
      {"no input", {"--output", out("a.mov").string()}, "Missing required --input <videoPath>"},
      {"empty input", {"--input", "", "--output", out("a.mov").string()}, "Missing required --input <videoPath>"},
      {"no output", {"--input", clip_.string()}, "Missing required --output <outputPath>"},
      {"folder is a file",
       {"--input", clip_.string(), "--output", (notDir / "a.mov").string()},
       "AVAssetWriter failed to start: "},
      {"ProRes in MPEG-4",
       {"--input", clip_.string(), "--output", out("a.mp4").string(), "--output-kind", "prores4444_alpha"},
       "AVAssetWriter cannot add video input for codec ap4h."},
      {"output is a folder",
       {"--input", clip_.string(), "--output", work_.path().string(), "--mode", "person", "--max-frames", "1"},
       "--output is not a regular file: " + work_.path().string() + " (a directory)"},
      {"missing input",
       {"--input", out("none.mov").string(), "--output", out("a.mov").string()},
       "roto-matte failed: Failed to load video metadata for: " + out("none.mov").string() + " (no such file)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"roto-matte"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = runVisionProcess(args);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    json j = quorvel::testing::oneJsonLine(r).out;
    EXPECT_EQ(j["ok"], false) << c.name;
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means that the message starts with the prefix.
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.prefix, 0), 0u) << c.name << ": " << j["error"];
  }
  EXPECT_FALSE(fs::exists(out("a.mov")));
  EXPECT_FALSE(fs::exists(out("a.mp4")));
  // The one entry left is plain.txt, so no failed request leaves an output or a partial file in
  // the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1);
}

}  // namespace
