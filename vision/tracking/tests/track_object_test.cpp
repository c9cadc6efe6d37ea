// track-object run as the automation host runs it, on generated clips with a known path and on
// a real clip.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json_line.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

using nlohmann::json;
using quorvel::testing::findRealMedia;
using quorvel::testing::JsonLineRun;
using quorvel::testing::runFfmpeg;
using quorvel::testing::runVisionSubcommand;
using quorvel::testing::TempDir;

// The patch's path in the generated clips: top-left corner of the 40 × 40 patch in frame n.
constexpr int kFrames = 48;
constexpr int kPatch = 40;
int patchX(int n) { return 40 + 3 * n; }
int patchY(int n) { return 60 + static_cast<int>(std::lround(30 * std::sin(n * 0.1))); }
constexpr int kCoverFirst = 20, kCoverLast = 23;

// Clips shared by the tests of this file, made once: a textured patch (a piece of one real
// photo) moving over another real photo, without and with a grey cover over it in frames 20-23,
// a patch growing and one shrinking in place, and a one-frame clip.
class TrackObjectClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    auto graf = findRealMedia("graf1.png");
    auto fruits = findRealMedia("fruits.jpg");
    if (!graf || !fruits) return;
    const auto bg = dir_->path() / "bg.png";
    const auto patch = dir_->path() / "patch.png";
    const auto bigPatch = dir_->path() / "patch96.png";
    runFfmpeg({"-i", graf->string(), "-vf", "scale=320:240", bg.string()});
    runFfmpeg({"-i", fruits->string(), "-vf", "crop=160:160:200:150,scale=40:40", patch.string()});
    runFfmpeg({"-i", fruits->string(), "-vf", "crop=160:160:200:150,scale=96:96", bigPatch.string()});
    // Written with the time t = n / 30: overlay's own frame counter runs one ahead of the output.
    const std::string path = "x='40+90*t':y='60+round(30*sin(3*t))'";
    const std::string coverPath = "x='32+90*t':y='52+round(30*sin(3*t))'";
    const std::vector<std::string> encode = {"-c:v", "libx264", "-preset",  "veryfast",
                                             "-crf", "16",      "-pix_fmt", "yuv420p"};
    auto make = [&](const std::string& name, const std::string& graph, int frames) {
      std::vector<std::string> args = {"-loop",
                                       "1",
                                       "-framerate",
                                       "30",
                                       "-i",
                                       bg.string(),
                                       "-loop",
                                       "1",
                                       "-framerate",
                                       "30",
                                       "-i",
                                       patch.string(),
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "color=c=gray:size=56x56:rate=30",
                                       "-loop",
                                       "1",
                                       "-framerate",
                                       "30",
                                       "-i",
                                       bigPatch.string(),
                                       "-filter_complex",
                                       graph,
                                       "-frames:v",
                                       std::to_string(frames)};
      args.insert(args.end(), encode.begin(), encode.end());
      args.push_back((dir_->path() / name).string());
      runFfmpeg(args);
      return dir_->path() / name;
    };
    clean_ = make("clean.mp4", "[0][1]overlay=" + path + ",format=yuv420p", kFrames);
    covered_ = make("covered.mp4",
                    "[0][1]overlay=" + path + "[a];[a][2]overlay=" + coverPath + ":enable='between(t," +
                        std::to_string((kCoverFirst - 0.5) / 30) + "," + std::to_string((kCoverLast + 0.5) / 30) +
                        ")',format=yuv420p",
                    kFrames);
    // A larger piece of the same photo, 96 px growing by 1.25 % of that a frame, centred.
    growing_ = make("growing.mp4",
                    "[3]scale=w='96*(1+0.0125*n)':h='96*(1+0.0125*n)':eval=frame[p];[0][p]overlay=x='160-w/2':"
                    "y='120-h/2',format=yuv420p",
                    kFrames);
    // The same larger piece from 96 px shrinking by 0.8 % of that a frame, centred.
    shrinking_ = make("shrinking.mp4",
                      "[3]scale=w='96*(1-0.008*n)':h='96*(1-0.008*n)':eval=frame[p];[0][p]overlay=x='160-w/2':"
                      "y='120-h/2',format=yuv420p",
                      kFrames);
    single_ = make("single.mp4", "[0][1]overlay=" + path + ",format=yuv420p", 1);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (clean_.empty()) GTEST_SKIP() << "graf1.png or fruits.jpg (opencv-doc) is not installed";
  }

  static std::string firstBox() {
    return std::to_string(patchX(0)) + "," + std::to_string(patchY(0)) + "," + std::to_string(kPatch) + "," +
           std::to_string(kPatch);
  }

  static std::unique_ptr<TempDir> dir_;
  static std::filesystem::path clean_, covered_, growing_, shrinking_, single_;
};

std::unique_ptr<TempDir> TrackObjectClips::dir_;
std::filesystem::path TrackObjectClips::clean_, TrackObjectClips::covered_, TrackObjectClips::growing_,
    TrackObjectClips::shrinking_, TrackObjectClips::single_;

TEST_F(TrackObjectClips, FollowsTheKnownPath) {
  JsonLineRun r = runVisionSubcommand("track-object", {"--input", clean_.string(), "--box", firstBox()});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  const json& j = r.out;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["width"], 320);
  EXPECT_EQ(j["height"], 240);
  EXPECT_EQ(j["fps"], 30);
  ASSERT_EQ(j["frame_count"], kFrames);
  ASSERT_EQ(j["frames"].size(), static_cast<size_t>(kFrames));
  double errorSum = 0, worst = 0;
  for (int n = 0; n < kFrames; ++n) {
    const json& f = j["frames"][static_cast<size_t>(n)];
    EXPECT_NEAR(f["time_sec"].get<double>(), n / 30.0, 0.0001) << n;
    const double e = std::hypot(f["center_x"].get<double>() - (patchX(n) + kPatch / 2.0),
                                f["center_y"].get<double>() - (patchY(n) + kPatch / 2.0));
    errorSum += e;
    worst = std::max(worst, e);
    EXPECT_GE(f["confidence"].get<double>(), 0);
    EXPECT_LE(f["confidence"].get<double>(), 1);
  }
  EXPECT_LE(errorSum / kFrames, 2.0);
  EXPECT_LE(worst, 6.0);
  const json& first = j["frames"][0];
  EXPECT_EQ(first["x"], patchX(0));
  EXPECT_EQ(first["confidence"], 1);
  EXPECT_EQ(first["raw_scale_x_pct"], 100);
  EXPECT_GE(j["min_confidence"].get<double>(), 0.4);
  EXPECT_EQ(j["low_confidence_spans"], json::array());
  EXPECT_EQ(j["warnings"], json::array());
  EXPECT_EQ(j["held_frames"], 0);
  EXPECT_EQ(j["scale_smoothing"], 65);
  EXPECT_EQ(j["lock_scale"], false);
}

TEST_F(TrackObjectClips, HoldsThroughTheCoveredStretchWhenAsked) {
  JsonLineRun held = runVisionSubcommand(
      "track-object", {"--input", covered_.string(), "--box", firstBox(), "--hold-on-low-confidence", "TRUE"});
  ASSERT_EQ(held.status, 0) << held.out.dump();
  const json& h = held.out;
  const int heldFrames = h["held_frames"];
  ASSERT_GT(heldFrames, 0) << h.dump();
  ASSERT_GE(h["low_confidence_spans"].size(), 1u);
  const json& span = h["low_confidence_spans"][0];
  EXPECT_GE(span["start_frame"].get<int>(), kCoverFirst);
  EXPECT_LE(span["start_frame"].get<int>(), kCoverLast);
  ASSERT_GE(h["warnings"].size(), 1u);
  EXPECT_EQ(h["warnings"][0], "Detected " + std::to_string(h["low_confidence_spans"].size()) +
                                  " low-confidence span(s) (confidence < 0.4); held last good position on " +
                                  std::to_string(heldFrames) + " low-confidence frame(s).");
  // Held frames repeat the last good position; the frame before the first low one is good.
  const int s = span["start_frame"];
  const int e = span["end_frame"];
  for (int k = s; k <= e; ++k) {
    EXPECT_EQ(h["frames"][static_cast<size_t>(k)]["center_x"], h["frames"][static_cast<size_t>(s - 1)]["center_x"])
        << k;
    EXPECT_EQ(h["frames"][static_cast<size_t>(k)]["center_y"], h["frames"][static_cast<size_t>(s - 1)]["center_y"])
        << k;
  }
  // Every low frame of a holding run is a held frame, and the cover's frames are among them.
  int low = 0;
  for (const auto& sp : h["low_confidence_spans"]) low += sp["end_frame"].get<int>() - sp["start_frame"].get<int>() + 1;
  EXPECT_EQ(low, heldFrames);
  EXPECT_GE(heldFrames, kCoverLast - kCoverFirst + 1);
  EXPECT_LE(span["start_frame"].get<int>(), kCoverFirst + 1);
  // The kept seed lets the tracker find the patch again once the cover goes.
  const json& last = h["frames"][static_cast<size_t>(kFrames - 1)];
  EXPECT_LE(std::hypot(last["center_x"].get<double>() - (patchX(kFrames - 1) + kPatch / 2.0),
                       last["center_y"].get<double>() - (patchY(kFrames - 1) + kPatch / 2.0)),
            4.0);
  EXPECT_LE(heldFrames, kCoverLast - kCoverFirst + 3);

  JsonLineRun loose = runVisionSubcommand("track-object", {"--input", covered_.string(), "--box", firstBox()});
  ASSERT_EQ(loose.status, 0);
  EXPECT_EQ(loose.out["held_frames"], 0);
  ASSERT_GE(loose.out["low_confidence_spans"].size(), 1u);
  EXPECT_EQ(loose.out["warnings"][0],
            "Detected " + std::to_string(loose.out["low_confidence_spans"].size()) +
                " low-confidence span(s) (confidence < 0.4); consider --hold-on-low-confidence true to prevent "
                "position drift during dropouts.");
}

TEST_F(TrackObjectClips, ConfidenceIsLowWhileCoveredAndComesBackAfter) {
  // Without holding, as the host runs it by default: every fully covered frame reads low, and
  // once the cover is gone the patch is found again where the path has taken it.
  JsonLineRun r = runVisionSubcommand("track-object", {"--input", covered_.string(), "--box", firstBox()});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  for (int n = 0; n < kFrames; ++n) {
    const json& f = r.out["frames"][static_cast<size_t>(n)];
    const double confidence = f["confidence"];
    if (n >= kCoverFirst && n <= kCoverLast) {
      EXPECT_LT(confidence, 0.4) << "covered frame " << n;
    } else if (n < kCoverFirst - 1 || n > kCoverLast + 2) {
      EXPECT_GE(confidence, 0.5) << "frame " << n;
      EXPECT_LE(std::hypot(f["center_x"].get<double>() - (patchX(n) + kPatch / 2.0),
                           f["center_y"].get<double>() - (patchY(n) + kPatch / 2.0)),
                3.0)
          << "frame " << n;
    }
  }
}

TEST_F(TrackObjectClips, RawScaleFollowsAGrowingAndAShrinkingPatch) {
  struct Case {
    const char* name;
    std::filesystem::path clip;
    double perFrame;  // side change a frame, in percent of the first side
  };
  const Case cases[] = {{"growing", growing_, 1.25}, {"shrinking", shrinking_, -0.8}};
  for (const Case& c : cases) {
    JsonLineRun r = runVisionSubcommand(
        "track-object", {"--input", c.clip.string(), "--box", "112,72,96,96", "--scale-smoothing", "0"});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out.dump();
    for (int n : {12, 24, 36, kFrames - 1}) {
      const json& f = r.out["frames"][static_cast<size_t>(n)];
      // ffmpeg's scale truncates the side to whole pixels.
      const double truth = std::floor(96 * (1 + c.perFrame / 100 * n)) / 96 * 100;
      EXPECT_NEAR(f["raw_scale_x_pct"].get<double>(), truth, 5) << c.name << ", frame " << n;
      EXPECT_NEAR(f["raw_scale_y_pct"].get<double>(), truth, 5) << c.name << ", frame " << n;
      EXPECT_NEAR(f["center_x"].get<double>(), 160, 3) << c.name << ", frame " << n;
      EXPECT_NEAR(f["center_y"].get<double>(), 120, 3) << c.name << ", frame " << n;
    }
  }
}

TEST_F(TrackObjectClips, SmoothedScaleFollowsAGrowingPatchWithoutThePulse) {
  const std::string box = "112,72,96,96";
  JsonLineRun raw =
      runVisionSubcommand("track-object", {"--input", growing_.string(), "--box", box, "--scale-smoothing", "-5"});
  JsonLineRun smooth = runVisionSubcommand("track-object", {"--input", growing_.string(), "--box", box});
  JsonLineRun locked =
      runVisionSubcommand("track-object", {"--input", growing_.string(), "--box", box, "--lock-scale", "true"});
  ASSERT_EQ(raw.status, 0);
  ASSERT_EQ(smooth.status, 0);
  ASSERT_EQ(locked.status, 0);
  EXPECT_EQ(raw.out["scale_smoothing"], 0);

  double rawJump = 0, smoothJump = 0;
  for (int n = 0; n < kFrames; ++n) {
    const json& rf = raw.out["frames"][static_cast<size_t>(n)];
    const json& sf = smooth.out["frames"][static_cast<size_t>(n)];
    const json& lf = locked.out["frames"][static_cast<size_t>(n)];
    EXPECT_EQ(rf["scale_x_pct"], rf["raw_scale_x_pct"]) << n;  // smoothing off: raw per-axis scales
    EXPECT_EQ(rf["scale_y_pct"], rf["raw_scale_y_pct"]) << n;
    EXPECT_EQ(sf["scale_x_pct"], sf["scale_y_pct"]) << n;  // smoothed: one uniform scale
    EXPECT_EQ(lf["scale_x_pct"], 100) << n;
    EXPECT_EQ(lf["scale_y_pct"], 100) << n;
    if (n > 0) {
      const json& rp = raw.out["frames"][static_cast<size_t>(n - 1)];
      const json& sp = smooth.out["frames"][static_cast<size_t>(n - 1)];
      rawJump += std::fabs(rf["scale_x_pct"].get<double>() - rp["scale_x_pct"].get<double>() - 1.25);
      smoothJump += std::fabs(sf["scale_x_pct"].get<double>() - sp["scale_x_pct"].get<double>() - 1.25);
    }
  }
  // The patch grows 1.25 % of its first size a frame; the smoothed series departs less from that
  // steady growth than the raw one.
  EXPECT_LT(smoothJump, rawJump);
  // Away from the ends the smoothed scale is near the truth (100 + 1.25 n).
  for (int n = 16; n < 32; ++n) {
    EXPECT_NEAR(smooth.out["frames"][static_cast<size_t>(n)]["scale_x_pct"].get<double>(), 100 + 1.25 * n, 12) << n;
  }
  // Grown from 100 % to about 160 %: the raw range is over 35 points.
  const std::string pulse = "Raw Vision bounding-box scale varied widely (";
  auto hasWarning = [&](const json& j, const std::string& tail) {
    for (const auto& w : j["warnings"]) {
      std::string text = w;
      if (text.rfind(pulse, 0) == 0 && text.find(tail) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(hasWarning(smooth.out,
                         "%); smoothed uniform scale applied (or pass --lock-scale true for constant 100% scale)."));
  EXPECT_TRUE(hasWarning(
      raw.out, "%); consider --scale-smoothing 65 or --lock-scale true to eliminate bounding-box scale pulse."));
  // The range includes the first frame's 100 %, numbers keep a decimal, and an en dash joins them.
  ASSERT_FALSE(raw.out["warnings"].empty());
  const std::string rawWarning = raw.out["warnings"].back();
  const size_t open = rawWarning.find('(');
  const size_t dash = rawWarning.find("%\u2013");
  const size_t close = rawWarning.find("%)");
  ASSERT_TRUE(open != std::string::npos && dash != std::string::npos && close != std::string::npos) << rawWarning;
  const std::string lowest = rawWarning.substr(open + 1, dash - open - 1);
  const std::string highest = rawWarning.substr(dash + 4, close - dash - 4);  // the en dash is 3 bytes
  EXPECT_NE(lowest.find('.'), std::string::npos) << lowest;
  EXPECT_NE(highest.find('.'), std::string::npos) << highest;
  EXPECT_LE(std::stod(lowest), 100);
  EXPECT_GT(std::stod(highest) - std::stod(lowest), 35);
  EXPECT_EQ(locked.out["warnings"], json::array());
}

TEST_F(TrackObjectClips, OneFrameClip) {
  JsonLineRun r = runVisionSubcommand("track-object", {"--input", single_.string(), "--box", firstBox()});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  ASSERT_EQ(r.out["frame_count"], 1);
  const json& f = r.out["frames"][0];
  EXPECT_EQ(f["time_sec"], 0);
  EXPECT_EQ(f["scale_x_pct"], 100);
  EXPECT_EQ(f["scale_y_pct"], 100);
  EXPECT_EQ(f["confidence"], 1);
  EXPECT_EQ(f["center_x"], patchX(0) + 20);
  EXPECT_EQ(r.out["low_confidence_spans"], json::array());
  EXPECT_EQ(r.out["warnings"], json::array());
  EXPECT_EQ(r.out["mean_confidence"], 1);
}

TEST_F(TrackObjectClips, WindowAndFrameLimit) {
  JsonLineRun none =
      runVisionSubcommand("track-object", {"--input", clean_.string(), "--box", firstBox(), "--max-frames", "0"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, json({{"ok", false}, {"error", "No frames decoded for track-object."}}));

  JsonLineRun few =
      runVisionSubcommand("track-object", {"--input", clean_.string(), "--box", firstBox(), "--max-frames", "5"});
  ASSERT_EQ(few.status, 0);
  EXPECT_EQ(few.out["frame_count"], 5);

  // A window starting at frame 30: times are relative to its first frame.
  const std::string box30 = std::to_string(patchX(30)) + "," + std::to_string(patchY(30)) + ",40,40";
  JsonLineRun late =
      runVisionSubcommand("track-object", {"--input", clean_.string(), "--box", box30, "--start-sec", "1"});
  ASSERT_EQ(late.status, 0);
  EXPECT_EQ(late.out["frame_count"], kFrames - 30);
  EXPECT_EQ(late.out["frames"][0]["time_sec"], 0);
  EXPECT_NEAR(late.out["frames"][1]["time_sec"].get<double>(), 1 / 30.0, 0.0001);
  EXPECT_NEAR(late.out["frames"][10]["center_x"].get<double>(), patchX(40) + 20, 4);
}

TEST(TrackObjectFlags, MessagesForMissingAndInvalidFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string missingInput = "Missing required --input <videoPath>";
  const std::string missingBox = "Missing required --box x,y,w,h (top-left pixel coordinates)";
  const std::string invalidBox = "Invalid --box format; expected x,y,w,h with w > 1 and h > 1.";
  const Case cases[] = {
      {{}, missingInput},
      {{"--input", "", "--box", "1,2,3,4"}, missingInput},
      {{"--input", "clip.mp4"}, missingBox},
      {{"--input", "clip.mp4", "--box", "1,2,3"}, invalidBox},
      {{"--input", "clip.mp4", "--box", "1,2,3,4,5"}, invalidBox},
      {{"--input", "clip.mp4", "--box", "1,2,1,4"}, invalidBox},
      {{"--input", "clip.mp4", "--box", "1,2,4,1"}, invalidBox},
      {{"--input", "clip.mp4", "--box", "1,2,x,4"}, invalidBox},
      {{"--input", "clip.mp4", "--box", "nan,2,4,4"}, invalidBox},
      {{"--input", "clip.mp4", "--box"}, invalidBox},
      {{"--box", "1,2,3"}, missingInput},
  };
  for (const auto& c : cases) {
    JsonLineRun r = runVisionSubcommand("track-object", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, json({{"ok", false}, {"error", c.error}}));
  }
  TempDir dir;
  JsonLineRun r = runVisionSubcommand("track-object", {"--input", (dir / "absent.mp4").string(), "--box", "1,2,3,4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out["error"], "track-object failed: Failed to load video metadata for: " + (dir / "absent.mp4").string() +
                                " (no such file)");
}

TEST(TrackObjectRealClip, PedestrianForAHundredFrames) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "vtest.avi");
  // The walker on the right of the first frame.
  JsonLineRun r = runVisionSubcommand("track-object", {"--input", movie.string(), "--box", "638,238,50,86",
                                                       "--max-frames", "100", "--hold-on-low-confidence", "true"});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  EXPECT_EQ(r.out["width"], 768);
  EXPECT_EQ(r.out["height"], 576);
  ASSERT_EQ(r.out["frame_count"], 100);
  for (const auto& f : r.out["frames"]) {
    EXPECT_GE(f["confidence"].get<double>(), 0);
    EXPECT_LE(f["confidence"].get<double>(), 1);
  }
  EXPECT_NEAR(r.out["frames"][99]["time_sec"].get<double>(), 9.9, 0.0001);
}

// Where a person or face really is in some frames of opencv-doc's clips: OpenCV's CSRT tracker
// run at full resolution from the same box, kept only where contact sheets checked by eye show it
// on the same person (it swaps people when they meet, so those stretches are left out, and where
// it lost the person it was started again on him from a box read off the frame). Centres in
// pixels.
struct TruthAt {
  int frame;
  double centreX, centreY;
};

struct RealTruthCase {
  const char* name;
  const char* movie;
  const char* startSec;  // absent when empty
  int frames;
  const char* box;
  double width;  // of the object, for the tolerances
  std::vector<TruthAt> truth;
};

TEST(TrackObjectRealClip, StaysOnThePersonWhereTheTruthIsKnown) {
  const std::vector<RealTruthCase> cases = {
      // A small walker, until he meets two others by the sign.
      {"small walker",
       "vtest.avi",
       "",
       24,
       "252,218,34,90",
       34,
       {{0, 269, 263}, {6, 313, 254.5}, {12, 344.5, 249.5}, {18, 374.5, 238.5}}},
      // The man in jeans: the man in the long coat passes in front of him by the sign in frames
      // 18-35, then he stands beside a man as dark-coated as himself.
      {"walker crossing",
       "vtest.avi",
       "",
       120,
       "500,156,32,78",
       34,
       {{0, 516, 195},
        {6, 503, 204},
        {12, 476.5, 210},
        {42, 390.5, 218},
        {48, 389.5, 220},
        {60, 390.5, 222},
        {72, 386.5, 223},
        {84, 388.5, 221},
        {96, 400.5, 218},
        {108, 391.5, 217},
        {119, 386, 221}}},
      // The demo's walker in the long black coat: behind the lamp post as the man in the coat
      // passes (frames 23-36), then he turns and stands right of the sign (40-48), far off the
      // path he was walking.
      {"walker found again off his path",
       "vtest.avi",
       "",
       60,
       "638,238,50,86",
       36,
       {{0, 663, 281},
        {6, 604.5, 283},
        {12, 545, 277.5},
        {18, 478.5, 276},
        {42, 450, 232},
        {45, 450, 232},
        {48, 450, 231}}},
      // From frame 200: a man walking past the lamp post and the sign, others crossing his way.
      {"walker past the post",
       "vtest.avi",
       "19.95",
       80,
       "486,143,30,80",
       30,
       {{0, 501, 183},
        {10, 440, 199},
        {20, 376, 203},
        {30, 307, 199.5},
        {40, 253.5, 197},
        {50, 210, 192},
        {60, 174.5, 185},
        {70, 141, 180.5},
        {79, 130, 185}}},
      // From frame 120: a woman in a light jacket walking the whole width, behind the lamp post
      // (frame 10) and a group (30-39), then in front of darker paving.
      {"light jacket against darker ground",
       "vtest.avi",
       "11.95",
       80,
       "690,206,30,94",
       25,
       {{0, 705, 253},
        {20, 535.5, 227},
        {30, 456, 212.5},
        {40, 367, 207.5},
        {50, 294, 198},
        {60, 213.5, 192.5},
        {70, 150.5, 186.5},
        {79, 98.5, 182.5}}},
      // From frame 200: a man in jeans walking away to the group by the sign, from 38 to 31 px
      // wide: a box that keeps its first size sits low on him.
      {"walker going away",
       "vtest.avi",
       "19.95",
       80,
       "614,263,38,106",
       31,
       {{0, 633, 316},
        {10, 670, 348},
        {20, 605, 357},
        {30, 527.5, 328},
        {40, 465.5, 302},
        {50, 402.5, 279},
        {60, 347.5, 260},
        {70, 299, 241},
        {79, 281.5, 224.5}}},
      // A face that turns, blinks and talks (frames 20-98 of one shot); the peer ran off to the
      // hand holding the glass.
      {"talking face",
       "Megamind.avi",
       "0.8133",
       79,
       "265,190,130,150",
       130,
       {{0, 330, 265}, {16, 282, 231}, {32, 294, 250}, {40, 286, 272}, {48, 292, 284}, {56, 345, 263}, {72, 292, 208}}},
  };
  for (const RealTruthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::filesystem::path> movie = findRealMedia(c.movie);
    if (!movie) GTEST_SKIP() << c.movie << " (opencv-doc) is not installed";
    std::vector<std::string> args{"--input", movie->string(), "--box", c.box, "--max-frames", std::to_string(c.frames)};
    if (*c.startSec) args.insert(args.end(), {"--start-sec", c.startSec});
    JsonLineRun r = runVisionSubcommand("track-object", args);
    ASSERT_EQ(r.status, 0) << r.out.dump();
    ASSERT_EQ(r.out["frame_count"], c.frames);
    for (const TruthAt& t : c.truth) {
      const json& f = r.out["frames"][static_cast<size_t>(t.frame)];
      const double off = std::hypot(f["center_x"].get<double>() - t.centreX, f["center_y"].get<double>() - t.centreY);
      // The reference is itself a few pixels off at times: within a third of the object's width
      // is on it.
      EXPECT_LE(off, c.width / 3) << "frame " << t.frame;
      // Never sure of something else.
      if (off > c.width / 2) {
        EXPECT_LT(f["confidence"].get<double>(), 0.5) << "frame " << t.frame;
      }
    }
  }
}

// A 64 px piece of fruits.jpg gliding 6 px a frame over vtest.avi, and in frames 40-49 a crop of
// the same footage with the group of people by the sign laid over it, moving with it: the
// people in front must not be taken for the patch.
TEST(TrackObjectRealClip, APatchCoveredByRealPeopleIsNotTakenForThem) {
  const std::optional<std::filesystem::path> vtest = findRealMedia("vtest.avi");
  const std::optional<std::filesystem::path> fruits = findRealMedia("fruits.jpg");
  if (!vtest || !fruits) GTEST_SKIP() << "vtest.avi or fruits.jpg (opencv-doc) is not installed";
  constexpr int kFrames = 70, kFirst = 40, kLast = 49;
  auto truthX = [](int n) { return std::round(120 + 6.0 * n); };
  auto truthY = [](int n) { return std::round(300 + 60 * std::sin(0.08 * n)); };
  TempDir dir;
  const std::filesystem::path clip = dir / "covered.mp4";
  const std::string x = "round(120+60*t)", y = "round(300+60*sin(0.8*t))";
  runFfmpeg({"-i", vtest->string(), "-loop", "1", "-framerate", "10", "-i", fruits->string(), "-filter_complex",
             "[0]split[v][w];[w]crop=100:100:320:150[c];[1]crop=200:200:250:150,scale=64:64[p];[v][p]overlay=x='" + x +
                 "':y='" + y + "':shortest=1[a];[a][c]overlay=x='" + x + "-18':y='" + y + "-18':enable='between(t," +
                 std::to_string((kFirst - 0.5) / 10) + "," + std::to_string((kLast + 0.5) / 10) + ")',format=yuv420p",
             "-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-crf", "16", "-pix_fmt", "yuv420p",
             clip.string()});
  JsonLineRun r = runVisionSubcommand("track-object",
                                      {"--input", clip.string(), "--box", "120,300,64,64", "--scale-smoothing", "0"});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  ASSERT_EQ(r.out["frame_count"], kFrames);
  double error = 0;
  int counted = 0;
  for (int n = 0; n < kFrames; ++n) {
    const json& f = r.out["frames"][static_cast<size_t>(n)];
    const double off =
        std::hypot(f["center_x"].get<double>() - truthX(n) - 32, f["center_y"].get<double>() - truthY(n) - 32);
    if (n >= kFirst && n <= kLast) {
      EXPECT_LT(f["confidence"].get<double>(), 0.4) << "covered frame " << n;
    } else if (n < kFirst || n > kLast + 3) {
      EXPECT_GT(f["confidence"].get<double>(), 0.5) << "frame " << n;
      EXPECT_LT(off, 3.0) << "frame " << n;
      error += off;
      ++counted;
    }
  }
  EXPECT_LT(error / counted, 1.0);
}

// The same glide, covered by bare pavement in frames 40-49, and after the cover the patch comes
// back in other colours (its hue turned a third of the way round): the same outline and grey
// look, but not the object seeded.
TEST(TrackObjectRealClip, APatchBackInOtherColoursIsNotTakenForIt) {
  const std::optional<std::filesystem::path> vtest = findRealMedia("vtest.avi");
  const std::optional<std::filesystem::path> fruits = findRealMedia("fruits.jpg");
  if (!vtest || !fruits) GTEST_SKIP() << "vtest.avi or fruits.jpg (opencv-doc) is not installed";
  constexpr int kFrames = 70, kFirst = 40, kLast = 49;
  TempDir dir;
  const std::filesystem::path clip = dir / "recoloured.mp4";
  const std::string x = "round(120+60*t)", y = "round(300+60*sin(0.8*t))";
  const std::string after = std::to_string((kFirst - 0.5) / 10), coverEnd = std::to_string((kLast + 0.5) / 10);
  runFfmpeg({"-i", vtest->string(), "-loop", "1", "-framerate", "10", "-i", fruits->string(), "-filter_complex",
             "[0]split[v][w];[w]crop=100:100:20:480[c];[1]crop=200:200:250:150,scale=64:64,split[p][q];[q]hue=h=120[h];"
             "[v][p]overlay=x='" +
                 x + "':y='" + y + "':enable='lt(t," + after + ")':shortest=1[a];[a][h]overlay=x='" + x + "':y='" + y +
                 "':enable='gte(t," + after + ")'[b];[b][c]overlay=x='" + x + "-18':y='" + y +
                 "-18':enable='between(t," + after + "," + coverEnd + ")',format=yuv420p",
             "-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-crf", "16", "-pix_fmt", "yuv420p",
             clip.string()});
  JsonLineRun r = runVisionSubcommand("track-object",
                                      {"--input", clip.string(), "--box", "120,300,64,64", "--scale-smoothing", "0"});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  ASSERT_EQ(r.out["frame_count"], kFrames);
  for (int n = 0; n < kFrames; ++n) {
    const double confidence = r.out["frames"][static_cast<size_t>(n)]["confidence"].get<double>();
    if (n < kFirst) {
      EXPECT_GT(confidence, 0.5) << "frame " << n;
    } else {
      EXPECT_LT(confidence, 0.5) << "frame " << n;
    }
  }
}

}  // namespace
