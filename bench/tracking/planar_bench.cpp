// track-planar benchmark, run by hand on two cores:
//
//   taskset -c 0,1 build/bench/tracking/planar_bench [work folder] [peer quorvel-vision] [only]
//
// `only` keeps the cases whose name holds it ("720p", "covered", "real").
//
// Makes clips (once, in the work folder) of a poster (building.jpg) under a known per-frame
// homography covering about a fifth of the frame, swaying over graf1.png, which either stands
// still or sways the other way, at 720p and 1080p; and one at 1080p in which another photo covers
// the poster for six frames. For each it prints frames per second, the mean and largest corner
// error against the truth, and, for the cover, how many frames after the cover the corners are
// back within 2 px; frames per second are given by the wall clock and per second of CPU time
// (user and system), the latter steady while other work loads the machine. On two real hand-held clips
// (visp-images-data) without truth it prints the mean patch correlation of the tracked region with the first frame's
// (the tracker's own appearance check, computed here from the output corners), the held frames, and how far the corners
// lie from the peer's. The peer is another build of quorvel-vision (say, the previous commit's) run in the same
// session, so both figures see the same machine load.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/video_source.h"
#include "planar_runs.h"
#include "tracking/patch_correlation.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::bench::Corners;
using quorvel::bench::cornersFlag;
using quorvel::bench::cornersOf;
using quorvel::bench::kCornerKeys;
using quorvel::bench::meanDistance;
using quorvel::bench::PlanarRun;
using quorvel::bench::trackPlanar;

constexpr int kFrames = 150;
constexpr int kCoverFirst = 60, kCoverLast = 65;

using quorvel::bench::shellOrExit;

// The poster's corners in frame n of a w × h clip: a sway left and right (up to 8 px a frame) with
// a bob, and a slowly changing perspective; in 1080p pixels scaled to the clip.
struct CornerPath {
  double x0, y0, vx, vy;  // start as fractions of the frame, extra drift per frame (1080p pixels)
};
constexpr std::array<CornerPath, 4> kPath = {
    {{0.20, 0.25, 0.00, 0.00}, {0.70, 0.27, -0.12, 0.05}, {0.22, 0.65, 0.10, -0.05}, {0.68, 0.63, 0.00, 0.08}}};
constexpr double kSwayPx = 200, kSwayPeriod = 24, kBobPx = 60, kBobPeriod = 15;

Corners truth(int n, int w, int h) {
  const double s = w / 1920.0;
  Corners c;
  for (size_t i = 0; i < 4; ++i) {
    c[i] = {kPath[i].x0 * w + s * (kSwayPx * std::sin(n / kSwayPeriod) + kPath[i].vx * n),
            kPath[i].y0 * h + s * (kBobPx * std::sin(n / kBobPeriod + 1) + kPath[i].vy * n)};
  }
  return c;
}

std::string perspective(int w, int h) {
  const double s = w / 1920.0;
  std::string f = "perspective=sense=destination:eval=frame";
  for (size_t i = 0; i < 4; ++i) {
    char buf[320];
    // The filter's frame counter `on` is n + 1 for frame n.
    std::snprintf(buf, sizeof buf,
                  ":x%zu='%.4f+%.6f*(%g*sin((on-1)/%g)+%g*(on-1))':y%zu='%.4f+%.6f*(%g*sin((on-1)/%g+1)+%g*(on-1))'", i,
                  kPath[i].x0 * w, s, kSwayPx, kSwayPeriod, kPath[i].vx, i, kPath[i].y0 * h, s, kBobPx, kBobPeriod,
                  kPath[i].vy);
    f += buf;
  }
  return f;
}

struct Clip {
  std::string name;
  int w, h;
  bool movingBackground;
  bool covered;
};

fs::path makeClip(const fs::path& work, const Clip& c) {
  const fs::path out = work / (c.name + ".mp4");
  if (fs::exists(out)) return out;
  const std::string data = QUORVEL_OPENCV_DATA;
  const std::string W = std::to_string(c.w), H = std::to_string(c.h);
  // The moving background sways the other way, by whole pixels.
  const double bgSway = c.movingBackground ? kSwayPx * c.w / 1920 : 0;
  std::string graph = "[0]scale=" + std::to_string(c.w * 3 / 2) + ":" + H + ",format=rgba,crop=" + W + ":" + H +
                      ":x='" + std::to_string(c.w / 4) + "+round(" + std::to_string(bgSway) + "*sin(n/" +
                      std::to_string(kSwayPeriod) + "))':y=0[bg];[1]scale=" + W + ":" + H + ",format=rgba," +
                      perspective(c.w, c.h) + "[p];[bg][p]overlay";
  std::string inputs =
      "-loop 1 -framerate 30 -i " + data + "/graf1.png -loop 1 -framerate 30 -i " + data + "/building.jpg";
  if (c.covered) {
    // Another photo over the whole poster (with a margin) for six frames.
    double x0 = 1e9, y0 = 1e9, x1 = 0, y1 = 0;
    for (int n = kCoverFirst; n <= kCoverLast; ++n) {
      for (const auto& p : truth(n, c.w, c.h)) {
        x0 = std::min(x0, p[0]);
        y0 = std::min(y0, p[1]);
        x1 = std::max(x1, p[0]);
        y1 = std::max(y1, p[1]);
      }
    }
    const int m = c.w / 40;
    const int cx = std::max(0, static_cast<int>(x0) - m), cy = std::max(0, static_cast<int>(y0) - m);
    const int cw = std::min(c.w - cx, static_cast<int>(x1 - x0) + 2 * m),
              ch = std::min(c.h - cy, static_cast<int>(y1 - y0) + 2 * m);
    inputs += " -loop 1 -framerate 30 -i " + data + "/fruits.jpg";
    graph += "[v];[2]scale=" + std::to_string(cw) + ":" + std::to_string(ch) +
             "[c];[v][c]overlay=x=" + std::to_string(cx) + ":y=" + std::to_string(cy) + ":enable='between(n," +
             std::to_string(kCoverFirst) + "," + std::to_string(kCoverLast) + ")'";
  }
  shellOrExit("ffmpeg -hide_banner -nostdin -loglevel error -y " + inputs + " -filter_complex \"" + graph +
              ",format=yuv420p\" -frames:v " + std::to_string(kFrames) +
              " -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p " + out.string());
  return out;
}

void reportSynthetic(const std::string& label, const std::string& bin, const fs::path& clip, const Clip& c) {
  const PlanarRun r = trackPlanar(bin, clip, cornersFlag(truth(0, c.w, c.h)));
  double sum = 0, worst = 0;
  int held = 0, counted = 0, backAfter = -1;
  for (int n = 0; n < kFrames; ++n) {
    const json& f = r.out["frames"][static_cast<size_t>(n)];
    held += f["method"] == "held";
    const double e = meanDistance(cornersOf(f), truth(n, c.w, c.h));
    if (c.covered && n >= kCoverFirst && n <= kCoverLast) continue;
    if (c.covered && n > kCoverLast && backAfter < 0 && e <= 2.0) backAfter = n - kCoverLast;
    sum += e;
    worst = std::max(worst, e);
    ++counted;
  }
  std::printf("%-5s %-24s %5.1f fps (%5.1f per CPU second)  mean %.3f px  worst %.2f px  held %d", label.c_str(),
              c.name.c_str(), kFrames / r.seconds, kFrames / r.cpuSeconds, sum / counted, worst, held);
  if (c.covered) std::printf("  back within 2 px %d frame(s) after", backAfter);
  std::printf("\n");
}

// The tracker's own appearance check on its output: the first frame's 28 × 28 luma grid against
// the same grid inside each later frame's corners.
double meanCorrelation(const fs::path& clip, const json& frames) {
  using namespace quorvel::vision;
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  const double H = video.info.height;
  QuadPatchTemplate first;
  double sum = 0;
  int count = 0;
  for (size_t n = 0; n < frames.size(); ++n) {
    std::optional<VideoSample> sample = reader.next();
    if (!sample) break;
    Quad q;
    for (const char* k : kCornerKeys) q.push_back({frames[n][k][0].get<double>(), H - frames[n][k][1].get<double>()});
    if (n == 0) {
      first = sampleQuadLumaGrid(sample->buffer, q, 28);
      continue;
    }
    std::optional<double> ncc = computeQuadNCC(first, sample->buffer, q);
    sum += ncc.value_or(0);
    ++count;
  }
  return count ? sum / count : 0;
}

void reportReal(const std::string& name, const fs::path& clip, const std::string& corners, const std::string& bin,
                const std::string& peer) {
  const PlanarRun ours = trackPlanar(bin, clip, corners);
  std::optional<PlanarRun> theirs;
  if (!peer.empty()) theirs = trackPlanar(peer, clip, corners);
  auto held = [](const json& out) {
    int h = 0;
    for (const json& f : out["frames"]) h += f["method"] == "held";
    return h;
  };
  std::printf("%-14s ours: correlation %.4f, held %d, mean confidence %.3f", name.c_str(),
              meanCorrelation(clip, ours.out["frames"]), held(ours.out), ours.out["mean_confidence"].get<double>());
  if (theirs) {
    double apart = 0;
    for (size_t n = 0; n < ours.out["frames"].size(); ++n) {
      apart += meanDistance(cornersOf(ours.out["frames"][n]), cornersOf(theirs->out["frames"][n]));
    }
    std::printf(" | peer: correlation %.4f, held %d, mean confidence %.3f | corners apart %.2f px on average",
                meanCorrelation(clip, theirs->out["frames"]), held(theirs->out),
                theirs->out["mean_confidence"].get<double>(), apart / ours.out["frames"].size());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvel-planar-bench";
  const std::string peer = argc > 2 ? argv[2] : "";
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  fs::create_directories(work);
  const std::string bin = QUORVEL_VISION_BIN;

  const std::vector<Clip> clips = {{"720p-static-background", 1280, 720, false, false},
                                   {"720p-moving-background", 1280, 720, true, false},
                                   {"1080p-static-background", 1920, 1080, false, false},
                                   {"1080p-moving-background", 1920, 1080, true, false},
                                   {"1080p-covered-6-frames", 1920, 1080, true, true}};
  for (const Clip& c : clips) {
    if (!wanted(c.name)) continue;
    const fs::path clip = makeClip(work, c);
    reportSynthetic("ours", bin, clip, c);
    if (!peer.empty()) reportSynthetic("peer", peer, clip, c);
  }

  if (!wanted("real")) return 0;
  const fs::path visp = "/usr/share/visp-images-data/ViSP-images";
  const fs::path mire = work / "mire-2.mp4";
  if (!fs::exists(mire)) {
    shellOrExit("ffmpeg -hide_banner -nostdin -loglevel error -y -framerate 25 -start_number 1 -i " +
                (visp / "mire-2" / "image.%04d.pgm").string() +
                " -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p " + mire.string());
  }
  // The region of the end-to-end test, which takes in the target box standing in front of the
  // poster, and the poster alone above the box.
  reportReal("mire-2", mire, "100,60,280,60,100,220,280,220", bin, peer);
  reportReal("mire-2 poster", mire, "60,75,205,72,60,135,205,128", bin, peer);
  reportReal("cube.mpeg", visp / "video" / "cube.mpeg", "215,30,365,25,215,140,370,140", bin, peer);
  return 0;
}
