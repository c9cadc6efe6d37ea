// track-planar run as the automation host runs it: a real planar image under a known per-frame
// homography, the same with the region covered for a few frames, and real clips.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "support/dot_target.h"
#include "support/json_line.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

using nlohmann::json;
using quorvel::testing::findRealMedia;
using quorvel::testing::JsonLineRun;
using quorvel::testing::runFfmpeg;
using quorvel::testing::runVisionSubcommand;
using quorvel::testing::TempDir;

// The poster's corners in frame n (top-left pixels of the 320 × 240 frame), in the order
// upper-left, upper-right, lower-left, lower-right: a drift with a slowly changing perspective.
constexpr int kFrames = 40;
constexpr int kCoverFirst = 20, kCoverLast = 23;
struct CornerPath {
  const char* x;
  const char* y;
};
constexpr std::array<CornerPath, 4> kPath = {
    {{"60+1.5*N", "40+0.5*N"}, {"250+1.2*N", "48+0.3*N"}, {"52+1.5*N", "196+0.2*N"}, {"262+1.1*N", "188+0.1*N"}}};
std::array<std::array<double, 2>, 4> truth(int n) {
  return {{{60 + 1.5 * n, 40 + 0.5 * n},
           {250 + 1.2 * n, 48 + 0.3 * n},
           {52 + 1.5 * n, 196 + 0.2 * n},
           {262 + 1.1 * n, 188 + 0.1 * n}}};
}

std::string perspectiveFilter() {
  std::string f = "perspective=sense=destination:eval=frame";
  const char* names[4][2] = {{"x0", "y0"}, {"x1", "y1"}, {"x2", "y2"}, {"x3", "y3"}};
  for (size_t i = 0; i < 4; ++i) {
    // The filter's frame counter `on` is n + 1 for frame n.
    for (int axis = 0; axis < 2; ++axis) {
      std::string expr = axis == 0 ? kPath[i].x : kPath[i].y;
      std::string withFrame;
      for (char ch : expr) withFrame += ch == 'N' ? std::string("(on-1)") : std::string(1, ch);
      f += std::string(":") + names[i][axis] + "='" + withFrame + "'";
    }
  }
  return f;
}

class TrackPlanarClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    auto graf = findRealMedia("graf1.png");
    auto building = findRealMedia("building.jpg");
    if (!graf || !building) return;
    const std::vector<std::string> encode = {"-c:v", "libx264", "-preset",  "veryfast",
                                             "-crf", "16",      "-pix_fmt", "yuv420p"};
    auto make = [&](const std::string& name, const std::string& tail, int frames) {
      std::vector<std::string> args = {"-loop",
                                       "1",
                                       "-framerate",
                                       "30",
                                       "-i",
                                       building->string(),
                                       "-loop",
                                       "1",
                                       "-framerate",
                                       "30",
                                       "-i",
                                       graf->string(),
                                       "-filter_complex",
                                       "[0]scale=320:240,format=rgba[bg];[1]scale=320:240,format=rgba," +
                                           perspectiveFilter() + "[poster];[bg][poster]overlay" + tail +
                                           ",format=yuv420p",
                                       "-frames:v",
                                       std::to_string(frames)};
      args.insert(args.end(), encode.begin(), encode.end());
      args.push_back((dir_->path() / name).string());
      runFfmpeg(args);
      return dir_->path() / name;
    };
    clean_ = make("poster.mp4", "", kFrames);
    covered_ = make("covered.mp4",
                    ",drawbox=x=40:y=25:w=260:h=200:color=gray:t=fill:enable='between(n," +
                        std::to_string(kCoverFirst) + "," + std::to_string(kCoverLast) + ")'",
                    kFrames);
    single_ = make("single.mp4", "", 1);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (clean_.empty()) GTEST_SKIP() << "graf1.png or building.jpg (opencv-doc) is not installed";
  }

  static std::string firstCorners() {
    std::string s;
    for (const auto& c : truth(0)) s += (s.empty() ? "" : ",") + std::to_string(c[0]) + "," + std::to_string(c[1]);
    return s;
  }
  // Mean and largest corner error of frame n.
  static std::pair<double, double> cornerError(const json& frame, int n) {
    const auto t = truth(n);
    const char* keys[4] = {"upper_left", "upper_right", "lower_left", "lower_right"};
    double sum = 0, worst = 0;
    for (size_t i = 0; i < 4; ++i) {
      double e = std::hypot(frame[keys[i]][0].get<double>() - t[i][0], frame[keys[i]][1].get<double>() - t[i][1]);
      sum += e;
      worst = std::max(worst, e);
    }
    return {sum / 4, worst};
  }

  static std::unique_ptr<TempDir> dir_;
  static std::filesystem::path clean_, covered_, single_;
};

std::unique_ptr<TempDir> TrackPlanarClips::dir_;
std::filesystem::path TrackPlanarClips::clean_, TrackPlanarClips::covered_, TrackPlanarClips::single_;

TEST_F(TrackPlanarClips, FollowsAKnownHomography) {
  JsonLineRun r = runVisionSubcommand("track-planar", {"--input", clean_.string(), "--corners", firstCorners()});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  const json& j = r.out;
  EXPECT_EQ(j["width"], 320);
  EXPECT_EQ(j["height"], 240);
  EXPECT_EQ(j["fps"], 30);
  ASSERT_EQ(j["frame_count"], kFrames);
  EXPECT_EQ(j["frames"][0]["method"], "anchor");
  EXPECT_EQ(j["frames"][0]["confidence"], 1);
  EXPECT_EQ(j["frames"][0]["max_corner_step_px"], 0);
  double sum = 0, worst = 0;
  for (int n = 0; n < kFrames; ++n) {
    const json& f = j["frames"][static_cast<size_t>(n)];
    auto [mean, largest] = cornerError(f, n);
    sum += mean;
    worst = std::max(worst, largest);
    EXPECT_NE(f["method"], "held") << n;
    EXPECT_GE(f["confidence"].get<double>(), 0.1);
    EXPECT_LE(f["confidence"].get<double>(), 1.0);
    EXPECT_NEAR(f["time_sec"].get<double>(), n / 30.0, 0.0001);
  }
  EXPECT_LE(sum / kFrames, 1.0) << j.dump();
  EXPECT_LE(worst, 3.0);
  EXPECT_EQ(j["outlier_frames_corrected"], 0);
  EXPECT_EQ(j["warnings"], json::array());
  EXPECT_GE(j["min_confidence"].get<double>(), 0.55);
  // The step of a later frame is about the drift of its fastest corner, 1.5 px a frame.
  EXPECT_NEAR(j["frames"][10]["max_corner_step_px"].get<double>(), 1.6, 0.6);
}

TEST_F(TrackPlanarClips, HoldsWhileTheRegionIsCovered) {
  JsonLineRun r = runVisionSubcommand("track-planar", {"--input", covered_.string(), "--corners", firstCorners()});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  const json& j = r.out;
  ASSERT_EQ(j["frame_count"], kFrames);
  int held = 0;
  for (int n = 0; n < kFrames; ++n) {
    const json& f = j["frames"][static_cast<size_t>(n)];
    if (f["method"] == "held") {
      held += 1;
      EXPECT_GE(n, kCoverFirst);
      EXPECT_LE(n, kCoverLast);
      EXPECT_EQ(f["upper_left"], j["frames"][static_cast<size_t>(n - 1)]["upper_left"]);
      EXPECT_EQ(f["max_corner_step_px"], 0);
    }
  }
  EXPECT_GT(held, 0) << j.dump();
  EXPECT_EQ(j["outlier_frames_corrected"], held);
  ASSERT_GE(j["warnings"].size(), 1u);
  EXPECT_EQ(j["warnings"][0],
            "Corrected " + std::to_string(held) +
                " planar outlier/occlusion frame(s) via geometric validation and rigid/held fallback.");
  ASSERT_GE(j["low_confidence_spans"].size(), 1u);
  EXPECT_EQ(j["warnings"][1], "Detected " + std::to_string(j["low_confidence_spans"].size()) +
                                  " low-confidence planar tracking span(s) (confidence < 0.55); inspect Corner Pin "
                                  "keyframes across those timestamps.");
  // After the cover the region is found again against the first frame.
  const json& after = j["frames"][static_cast<size_t>(kCoverLast + 1)];
  EXPECT_EQ(after["method"], "reanchored") << after.dump();
  EXPECT_LE(cornerError(j["frames"][static_cast<size_t>(kFrames - 1)], kFrames - 1).second, 3.0);
}

TEST_F(TrackPlanarClips, OneFrameClip) {
  JsonLineRun r = runVisionSubcommand("track-planar", {"--input", single_.string(), "--corners", firstCorners()});
  ASSERT_EQ(r.status, 0) << r.out.dump();
  ASSERT_EQ(r.out["frame_count"], 1);
  const json& f = r.out["frames"][0];
  EXPECT_EQ(f["method"], "anchor");
  EXPECT_EQ(f["confidence"], 1);
  EXPECT_EQ(f["upper_left"], json({60, 40}));
  EXPECT_EQ(f["lower_right"], json({262, 188}));
  EXPECT_EQ(r.out["low_confidence_spans"], json::array());
  EXPECT_EQ(r.out["warnings"], json::array());
  EXPECT_EQ(r.out["outlier_frames_corrected"], 0);

  JsonLineRun none = runVisionSubcommand(
      "track-planar", {"--input", single_.string(), "--corners", firstCorners(), "--max-frames", "0"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, json({{"ok", false}, {"error", "No frames decoded for track-planar."}}));
}

// A poster (building.jpg) over a different photo (graf1.png) filling most of the frame: the poster
// covers about a fifth of the frame and sways left and right (up to 4 px a frame) with a bob and a
// slowly changing perspective, while the photo behind stands still or sways the other way. The
// registration must follow the poster, not the photo around it.
constexpr int kSwayW = 480, kSwayH = 270, kSwayFrames = 60;
constexpr int kSwayCoverFirst = 25, kSwayCoverLast = 30;  // six frames under another photo
struct SwayCorner {
  double x0, y0, vx, vy;  // start in pixels, extra drift per frame
};
constexpr std::array<SwayCorner, 4> kSway = {
    {{96, 68, 0, 0}, {336, 73, -0.03, 0.012}, {106, 176, 0.025, -0.012}, {326, 170, 0, 0.02}}};

std::array<std::array<double, 2>, 4> swayTruth(int n) {
  std::array<std::array<double, 2>, 4> c;
  for (size_t i = 0; i < 4; ++i) {
    c[i] = {kSway[i].x0 + 50 * std::sin(n / 12.0) + kSway[i].vx * n,
            kSway[i].y0 + 15 * std::sin(n / 8.0 + 1) + kSway[i].vy * n};
  }
  return c;
}

std::string swayFilter() {
  std::string f = "perspective=sense=destination:eval=frame";
  for (size_t i = 0; i < 4; ++i) {
    char buf[200];
    // The filter's frame counter `on` is n + 1 for frame n.
    std::snprintf(buf, sizeof buf, ":x%zu='%g+50*sin((on-1)/12)+%g*(on-1)':y%zu='%g+15*sin((on-1)/8+1)+%g*(on-1)'", i,
                  kSway[i].x0, kSway[i].vx, i, kSway[i].y0, kSway[i].vy);
    f += buf;
  }
  return f;
}

class TrackPlanarOverAPhoto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    auto poster = findRealMedia("building.jpg");
    auto photo = findRealMedia("graf1.png");
    auto cover = findRealMedia("fruits.jpg");
    if (!poster || !photo || !cover) return;
    auto make = [&](const std::string& name, bool photoMoves, bool covered) {
      // The photo behind is half again as wide as the frame; a moving one sways against the poster.
      std::string graph = "[0]scale=720:270,format=rgba,crop=480:270:x='120" +
                          std::string(photoMoves ? "+round(50*sin(n/12))" : "") +
                          "':y=0[bg];[1]scale=480:270,format=rgba," + swayFilter() + "[p];[bg][p]overlay";
      std::vector<std::string> args = {"-loop", "1", "-framerate", "30", "-i", photo->string(),
                                       "-loop", "1", "-framerate", "30", "-i", poster->string()};
      if (covered) {
        args.insert(args.end(), {"-loop", "1", "-framerate", "30", "-i", cover->string()});
        graph += "[v];[2]scale=300:175[c];[v][c]overlay=x=100:y=30:enable='between(n," +
                 std::to_string(kSwayCoverFirst) + "," + std::to_string(kSwayCoverLast) + ")'";
      }
      args.insert(args.end(), {"-filter_complex", graph + ",format=yuv420p", "-frames:v", std::to_string(kSwayFrames),
                               "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p"});
      args.push_back((dir_->path() / name).string());
      runFfmpeg(args);
      return dir_->path() / name;
    };
    still_ = make("still.mp4", false, false);
    moving_ = make("moving.mp4", true, false);
    covered_ = make("covered.mp4", true, true);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    if (still_.empty()) GTEST_SKIP() << "building.jpg, graf1.png or fruits.jpg (opencv-doc) is not installed";
  }

  static json track(const std::filesystem::path& clip) {
    std::string corners;
    for (const auto& c : swayTruth(0))
      corners += (corners.empty() ? "" : ",") + std::to_string(c[0]) + "," + std::to_string(c[1]);
    JsonLineRun r = runVisionSubcommand("track-planar", {"--input", clip.string(), "--corners", corners});
    EXPECT_EQ(r.status, 0) << r.out.dump();
    EXPECT_EQ(r.out["frame_count"], kSwayFrames) << r.out.dump();
    return r.out;
  }
  // Mean corner distance from the truth in frame n.
  static double error(const json& frame, int n) {
    const auto t = swayTruth(n);
    const char* keys[4] = {"upper_left", "upper_right", "lower_left", "lower_right"};
    double sum = 0;
    for (size_t i = 0; i < 4; ++i) {
      sum += std::hypot(frame[keys[i]][0].get<double>() - t[i][0], frame[keys[i]][1].get<double>() - t[i][1]);
    }
    return sum / 4;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::filesystem::path still_, moving_, covered_;
};

std::unique_ptr<TempDir> TrackPlanarOverAPhoto::dir_;
std::filesystem::path TrackPlanarOverAPhoto::still_, TrackPlanarOverAPhoto::moving_, TrackPlanarOverAPhoto::covered_;

TEST_F(TrackPlanarOverAPhoto, FollowsThePosterOverAStillOrMovingPhoto) {
  for (const auto& clip : {still_, moving_}) {
    SCOPED_TRACE(clip.filename().string());
    const json j = track(clip);
    if (j["frames"].size() != static_cast<size_t>(kSwayFrames)) continue;
    double sum = 0, worst = 0;
    for (int n = 0; n < kSwayFrames; ++n) {
      const json& f = j["frames"][static_cast<size_t>(n)];
      const double e = error(f, n);
      sum += e;
      worst = std::max(worst, e);
      EXPECT_NE(f["method"], "held") << n;
    }
    EXPECT_LE(sum / kSwayFrames, 1.0) << j.dump();
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(j["outlier_frames_corrected"], 0);
    EXPECT_GE(j["min_confidence"].get<double>(), 0.55);
  }
}

TEST_F(TrackPlanarOverAPhoto, FindsThePosterAgainAfterASixFrameCover) {
  const json j = track(covered_);
  ASSERT_EQ(j["frames"].size(), static_cast<size_t>(kSwayFrames));
  for (int n = 0; n < kSwayFrames; ++n) {
    const json& f = j["frames"][static_cast<size_t>(n)];
    const bool underCover = n >= kSwayCoverFirst && n <= kSwayCoverLast;
    // While covered the last good quad is held; it is found again within three frames of the
    // cover's end and followed to the truth from then on.
    if (underCover) {
      EXPECT_EQ(f["method"], "held") << n;
      EXPECT_EQ(f["upper_left"], j["frames"][static_cast<size_t>(n - 1)]["upper_left"]) << n;
    } else if (n < kSwayCoverFirst || n >= kSwayCoverLast + 3) {
      EXPECT_LE(error(f, n), 2.0) << n << " " << f.dump();
      EXPECT_NE(f["method"], "held") << n;
    }
  }
  EXPECT_EQ(j["frames"][static_cast<size_t>(kSwayCoverLast + 1)]["method"], "reanchored");
  EXPECT_EQ(j["outlier_frames_corrected"], kSwayCoverLast - kSwayCoverFirst + 1);
  ASSERT_GE(j["warnings"].size(), 1u);
  EXPECT_EQ(j["warnings"][0],
            "Corrected 6 planar outlier/occlusion frame(s) via geometric validation and rigid/held "
            "fallback.");
  ASSERT_GE(j["low_confidence_spans"].size(), 1u);
  EXPECT_EQ(j["low_confidence_spans"][0]["start_frame"], kSwayCoverFirst);
  EXPECT_EQ(j["low_confidence_spans"][0]["end_frame"], kSwayCoverLast);
}

TEST(TrackPlanarFlags, Messages) {
  const std::string missingInput = "Missing required --input <videoPath>";
  const std::string invalid = "Invalid --corners; expected 8 comma-separated numbers: ulx,uly,urx,ury,llx,lly,lrx,lry.";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--corners", "1,2,3,4,5,6,7,8"}, missingInput},
      {{"--input", "", "--corners", "1,2,3,4,5,6,7,8"}, missingInput},
      {{"--input", "clip.mp4"}, invalid},
      {{"--input", "clip.mp4", "--corners", "1,2,3,4,5,6,7"}, invalid},
      {{"--input", "clip.mp4", "--corners", "1,2,3,4,5,6,7,8,9"}, invalid},
      // Pieces that are not numbers are dropped before counting: eight numbers remain here...
      {{"--input", "clip.mp4", "--corners", "1,2,x,3,4,5,6,7"}, invalid},
      {{"--input", "clip.mp4", "--corners", "1,2,3,4,5,6,7,inf"}, invalid},
  };
  for (const auto& c : cases) {
    JsonLineRun r = runVisionSubcommand("track-planar", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, json({{"ok", false}, {"error", c.error}}));
  }
  // ...and here the dropped pieces leave exactly eight, so the corners are accepted and the run
  // goes on to open the (missing) movie.
  TempDir dir;
  JsonLineRun r = runVisionSubcommand("track-planar",
                                      {"--input", (dir / "absent.mp4").string(), "--corners", "1,2,,x,3,4, 5 ,6,7,8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out["error"], "track-planar failed: Failed to load video metadata for: " + (dir / "absent.mp4").string() +
                                " (no such file)");
}

void expectCompleteRun(const JsonLineRun& r, int frames) {
  ASSERT_EQ(r.status, 0) << r.out.dump();
  EXPECT_EQ(r.out["frame_count"], frames);
  ASSERT_EQ(r.out["frames"].size(), static_cast<size_t>(frames));
  // The first frame is the user's own corners, confidence 1; every later one is scored.
  EXPECT_EQ(r.out["frames"][0]["confidence"], 1);
  for (size_t k = 1; k < r.out["frames"].size(); ++k) {
    const json& f = r.out["frames"][k];
    EXPECT_GE(f["confidence"].get<double>(), 0.1) << f.dump();
    EXPECT_LE(f["confidence"].get<double>(), 0.99) << f.dump();
  }
}

TEST(TrackPlanarRealClips, CubeVideoOverAPoster) {
  QUORVEL_REAL_MEDIA_OR_SKIP(movie, "video/cube.mpeg");
  // A poster panel in the upper right of the first frame.
  JsonLineRun r =
      runVisionSubcommand("track-planar", {"--input", movie.string(), "--corners", "215,30,365,25,215,140,370,140"});
  expectCompleteRun(r, 79);
}

TEST(TrackPlanarRealClips, HandHeldFramesOfAPlanarTarget) {
  QUORVEL_REAL_MEDIA_OR_SKIP(frames, "mire-2");
  TempDir dir;
  const auto clip = dir / "mire.mp4";
  runFfmpeg({"-framerate", "25", "-start_number", "1", "-i", (frames / "image.%04d.pgm").string(), "-frames:v", "60",
             "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p", clip.string()});
  JsonLineRun r =
      runVisionSubcommand("track-planar", {"--input", clip.string(), "--corners", "100,60,280,60,100,220,280,220"});
  expectCompleteRun(r, 60);
}

// The hand-held printed target on the top of a moving box, the whole sequence, against the truth
// its own dots give (their centroids, found in the original frames): the tracker reads the frames
// encoded as H.264 and is given the first frame's dots as its corners. The region inside the dots
// is nearly flat black, so the print around it has to hold the corners.
TEST(TrackPlanarRealClips, FollowsAHandHeldTargetToItsDots) {
  QUORVEL_REAL_MEDIA_OR_SKIP(frames, "mire-2");
  std::vector<std::filesystem::path> files;
  for (int n = 1; n <= 501; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "image.%04d.pgm", n);
    files.push_back(frames / name);
  }
  const std::vector<std::optional<quorvel::testing::DotCorners>> truth = quorvel::testing::trackDotTarget(files);
  ASSERT_TRUE(truth[0]);
  TempDir dir;
  const auto clip = dir / "mire.mp4";
  runFfmpeg({"-framerate", "25", "-start_number", "1", "-i", (frames / "image.%04d.pgm").string(), "-c:v", "libx264",
             "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p", clip.string()});
  std::string corners;
  for (const auto& p : *truth[0])
    corners += (corners.empty() ? "" : ",") + std::to_string(p.x) + "," + std::to_string(p.y);
  JsonLineRun r = runVisionSubcommand("track-planar", {"--input", clip.string(), "--corners", corners});
  expectCompleteRun(r, 501);

  // Early (the box turns and tilts toward the light) and late (it turns in front of a busy
  // background that moves otherwise): the mean corner error over the frames with the dots found.
  const char* keys[4] = {"upper_left", "upper_right", "lower_left", "lower_right"};
  struct Part {
    size_t first, last;
    double sum = 0;
    int count = 0;
  };
  Part parts[2] = {{1, 240}, {240, 501}};
  for (Part& part : parts) {
    for (size_t n = part.first; n < part.last; ++n) {
      if (!truth[n]) continue;
      const json& f = r.out["frames"][n];
      double e = 0;
      for (size_t i = 0; i < 4; ++i) {
        e += std::hypot(f[keys[i]][0].get<double>() - (*truth[n])[i].x, f[keys[i]][1].get<double>() - (*truth[n])[i].y);
      }
      e /= 4;
      // While every dot is in view, the plane is never lost.
      EXPECT_LE(e, 5.0) << "frame " << n << ": " << f.dump();
      part.sum += e;
      ++part.count;
    }
    ASSERT_GT(part.count, 100);
    EXPECT_LE(part.sum / part.count, 1.0) << "frames " << part.first << " to " << part.last - 1;
  }
}

}  // namespace
