// Tracking benchmark, run by hand on two cores:
//
//   taskset -c 0,1 build/bench/tracking/tracking_bench [work folder]
//
// Makes two 1080p H.264 clips from opencv-doc's photos (a textured patch moving along a known
// path; a poster under a known per-frame homography), then reports
//   - track-object's wall time against decoding the same clip alone (target ratio ≤ 2, stretch
//     ≤ 1.3) and its mean centre error against the path (target ≤ 2 px);
//   - track-planar's frames per second (target ≥ 30) and mean corner error (target ≤ 1 px).
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_commands.h"
#include "frame/video_source.h"

namespace {

namespace fs = std::filesystem;
using quorvel::bench::Clock;
using quorvel::bench::runOrExit;
using quorvel::bench::secondsSince;

constexpr int kFrames = 240;
constexpr double kFps = 30;

using Args = std::vector<std::string>;

Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

double decodeOnlySeconds(const fs::path& clip) {
  using namespace quorvel::vision;
  const auto start = Clock::now();
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  int frames = 0;
  while (reader.next()) ++frames;
  if (frames != kFrames) std::cerr << "decoded " << frames << " frames\n";
  return secondsSince(start);
}

// Patch path in the object clip: top-left corner of the 160 × 160 patch in frame n.
double patchX(int n) { return 200 + 5 * n; }
double patchY(int n) { return 300 + std::round(200 * std::sin(n * 0.05)); }

// Poster corners in the planar clip (top-left pixels), upper-left, upper-right, lower-left, lower-right.
std::array<std::array<double, 2>, 4> posterCorners(int n) {
  return {{{400 + 1.5 * n, 200 + 0.5 * n},
           {1400 + 1.2 * n, 240 + 0.3 * n},
           {360 + 1.5 * n, 900 + 0.2 * n},
           {1450 + 1.1 * n, 860 + 0.1 * n}}};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvel-tracking-bench";
  fs::create_directories(work);
  const std::string data = QUORVEL_OPENCV_DATA;
  const Args ff = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  const Args encode = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"};
  const Args frames = {"-frames:v", std::to_string(kFrames)};
  auto still = [&](const std::string& name) { return Args{"-loop", "1", "-framerate", "30", "-i", data + "/" + name}; };

  const fs::path objectClip = work / "object1080.mp4";
  const fs::path planarClip = work / "planar1080.mp4";
  if (!fs::exists(objectClip)) {
    runOrExit(ff + still("graf1.png") + still("fruits.jpg") +
              Args{"-filter_complex",
                   "[0]scale=1920:1080[bg];[1]crop=160:160:200:150,scale=160:160[p];"
                   "[bg][p]overlay=x='200+150*t':y='300+round(200*sin(1.5*t))',format=yuv420p"} +
              frames + encode + Args{objectClip.string()});
  }
  if (!fs::exists(planarClip)) {
    runOrExit(
        ff + still("building.jpg") + still("graf1.png") +
        Args{"-filter_complex",
             "[0]scale=1920:1080,format=rgba[bg];[1]scale=1920:1080,format=rgba,"
             "perspective=sense=destination:eval=frame:x0='400+1.5*(on-1)':y0='200+0.5*(on-1)':x1='1400+1.2*(on-1)':"
             "y1='240+0.3*(on-1)':x2='360+1.5*(on-1)':y2='900+0.2*(on-1)':x3='1450+1.1*(on-1)':y3='860+0.1*(on-1)'[p];"
             "[bg][p]overlay,format=yuv420p"} +
        frames + encode + Args{planarClip.string()});
  }

  // Decode alone, twice, keeping the faster, so the file cache is warm for both tools.
  decodeOnlySeconds(objectClip);
  const double decode = decodeOnlySeconds(objectClip);

  auto start = Clock::now();
  const std::string objectOut =
      runOrExit({QUORVEL_VISION_BIN, "track-object", "--input", objectClip.string(), "--box", "200,300,160,160"});
  const double objectSeconds = secondsSince(start);
  const nlohmann::json obj = nlohmann::json::parse(objectOut);
  double centreError = 0;
  for (int n = 0; n < kFrames; ++n) {
    const auto& f = obj["frames"][static_cast<size_t>(n)];
    centreError +=
        std::hypot(f["center_x"].get<double>() - (patchX(n) + 80), f["center_y"].get<double>() - (patchY(n) + 80));
  }
  centreError /= kFrames;

  start = Clock::now();
  const std::string planarOut = runOrExit({QUORVEL_VISION_BIN, "track-planar", "--input", planarClip.string(),
                                           "--corners", "400,200,1400,240,360,900,1450,860"});
  const double planarSeconds = secondsSince(start);
  const nlohmann::json planar = nlohmann::json::parse(planarOut);
  double cornerError = 0;
  const char* keys[4] = {"upper_left", "upper_right", "lower_left", "lower_right"};
  int held = 0;
  for (int n = 0; n < kFrames; ++n) {
    const auto& f = planar["frames"][static_cast<size_t>(n)];
    const auto truth = posterCorners(n);
    for (size_t i = 0; i < 4; ++i) {
      cornerError += std::hypot(f[keys[i]][0].get<double>() - truth[i][0], f[keys[i]][1].get<double>() - truth[i][1]);
    }
    held += f["method"] == "held";
  }
  cornerError /= 4.0 * kFrames;

  std::printf("decode only (%d frames 1080p):   %.2f s (%.1f fps)\n", kFrames, decode, kFrames / decode);
  std::printf("track-object:                   %.2f s, ratio to decode %.2f (target <= 2, stretch <= 1.3)\n",
              objectSeconds, objectSeconds / decode);
  std::printf("track-object mean centre error: %.3f px (target <= 2)\n", centreError);
  std::printf("track-planar:                   %.2f s, %.1f fps (target >= 30)\n", planarSeconds,
              kFrames / planarSeconds);
  std::printf("track-planar mean corner error: %.3f px (target <= 1), held frames %d\n", cornerError, held);
  return 0;
}
