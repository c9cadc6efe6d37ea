// Object tracking benchmark, run by hand on two cores:
//
//   taskset -c 0,1 build/bench/tracking/object_bench [work folder] [repeats]
//
// Makes, at 720p (120 frames) and 1080p (240 frames), H.264 clips from opencv-doc's photos with
// a known truth: a textured patch moving along a known path, the same path with a grey cover
// over the patch for ten frames, and a patch growing and one shrinking in place. Then reports
//   - track-object's wall time on the path clip against `ffmpeg -threads 2 -f null` decoding it
//     (targets: ratio <= 2, stretch <= 1.3), and against decoding through our video source;
//   - for track-object and for every candidate tracker run in this process: the tracker's own
//     time a frame, the mean centre error on the path (target <= 2 px), the highest confidence
//     while the patch is fully covered (target < 0.4), the lowest confidence from three frames
//     after the cover and the centre error there, and the raw scale at the end of the growing
//     and shrinking clips against the truth.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_commands.h"
#include "frame/analysis.h"
#include "frame/video_source.h"
#include "object_candidates.h"

namespace {

namespace fs = std::filesystem;
using quorvel::bench::CandidateAnswer;
using quorvel::bench::CandidateTracker;
using quorvel::bench::Clock;
using quorvel::bench::PixelRect;
using namespace quorvel::vision;

using quorvel::bench::secondsSince;
using quorvel::bench::shellOrExit;

// One frame size and the clips made at it; lengths and positions scale with the height.
struct Size {
  int width, height, frames;
  double k() const { return height / 1080.0; }
  std::string tag() const { return std::to_string(height) + "p"; }
};

constexpr int kCoverFirst = 40, kCoverLast = 49;

// Top-left corner of the patch (side 160 k) in frame n of the path clips.
double pathX(const Size& s, int n) { return std::round(s.k() * (200 + 5.0 * n)); }
double pathY(const Size& s, int n) { return std::round(s.k() * (300 + 200 * std::sin(n * 0.05))); }
double patchSide(const Size& s) { return std::round(160 * s.k()); }

// Side of the growing (from 120 k to 1.5 times) and shrinking (from 240 k to 0.6 times) patches.
double grownSide(const Size& s, int n) { return std::floor(std::round(120 * s.k()) * (1 + 0.5 * n / (s.frames - 1))); }
double shrunkSide(const Size& s, int n) { return std::floor(std::round(240 * s.k()) * (1 - 0.4 * n / (s.frames - 1))); }

struct Clips {
  fs::path path, covered, grow, shrink;
};

Clips makeClips(const fs::path& work, const Size& s) {
  const std::string data = QUORVEL_OPENCV_DATA;
  const std::string ff = "ffmpeg -hide_banner -nostdin -loglevel error -y ";
  const std::string encode = " -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p ";
  const std::string inputs = "-loop 1 -framerate 30 -i " + data + "/graf1.png -loop 1 -framerate 30 -i " + data +
                             "/fruits.jpg -f lavfi -i color=c=gray:size=16x16:rate=30 ";
  const std::string k = std::to_string(s.k());
  const std::string side = std::to_string(static_cast<int>(patchSide(s)));
  const std::string bg = "[0]scale=" + std::to_string(s.width) + ":" + std::to_string(s.height) + "[bg];";
  // t = n / 30 at the overlay (its own frame counter runs one ahead of the output).
  const std::string x = "round(" + k + "*(200+150*t))", y = "round(" + k + "*(300+200*sin(1.5*t)))";
  const std::string patch = "[1]crop=160:160:200:150,scale=" + side + ":" + side + "[p];";
  const std::string frames = " -frames:v " + std::to_string(s.frames);
  Clips c{work / ("path" + s.tag() + ".mp4"), work / ("covered" + s.tag() + ".mp4"), work / ("grow" + s.tag() + ".mp4"),
          work / ("shrink" + s.tag() + ".mp4")};
  if (!fs::exists(c.path)) {
    shellOrExit(ff + inputs + "-filter_complex \"" + bg + patch + "[bg][p]overlay=x='" + x + "':y='" + y +
                "',format=yuv420p\"" + frames + encode + c.path.string());
  }
  if (!fs::exists(c.covered)) {
    const std::string pad = std::to_string(static_cast<int>(std::round(16 * s.k())));
    const std::string cover =
        "[2]scale=" + std::to_string(static_cast<int>(patchSide(s) + 2 * std::round(16 * s.k()))) + ":-1[c];";
    const std::string when =
        "between(t," + std::to_string((kCoverFirst - 0.5) / 30) + "," + std::to_string((kCoverLast + 0.5) / 30) + ")";
    shellOrExit(ff + inputs + "-filter_complex \"" + bg + patch + cover + "[bg][p]overlay=x='" + x + "':y='" + y +
                "'[a];[a][c]overlay=x='" + x + "-" + pad + "':y='" + y + "-" + pad + "':enable='" + when +
                "',format=yuv420p\"" + frames + encode + c.covered.string());
  }
  auto scaling = [&](const fs::path& out, double from, double rate) {
    if (fs::exists(out)) return;
    const std::string f = std::to_string(std::round(from * s.k()));
    const std::string grow = "(1+" + std::to_string(rate) + "*n/" + std::to_string(s.frames - 1) + ")";
    shellOrExit(ff + inputs + "-filter_complex \"" + bg + "[1]crop=240:240:160:110,scale=w='floor(" + f + "*" + grow +
                ")':h='floor(" + f + "*" + grow + ")':eval=frame[p];[bg][p]overlay=x='" + std::to_string(s.width / 2) +
                "-w/2':y='" + std::to_string(s.height / 2) + "-h/2',format=yuv420p\"" + frames + encode + out.string());
  };
  scaling(c.grow, 120, 0.5);
  scaling(c.shrink, 240, -0.4);
  return c;
}

double decodeOnlySeconds(const fs::path& clip) {
  const auto start = Clock::now();
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  while (reader.next()) {
  }
  return secondsSince(start);
}

double ffmpegDecodeSeconds(const fs::path& clip) {
  const auto start = Clock::now();
  shellOrExit("ffmpeg -hide_banner -nostdin -loglevel error -threads 2 -i " + clip.string() + " -f null -");
  return secondsSince(start);
}

// One tracked run: per frame the box (top-left pixels) and confidence, and the tracker's time.
struct Track {
  std::vector<PixelRect> boxes;
  std::vector<double> confidence;
  double trackerSeconds = 0;
};

// Walks a clip as track-object does: weak answers (confidence <= 0.05) never become the seed,
// and a frame without an answer keeps the seed's box at confidence 0.
Track trackClip(const fs::path& clip, const PixelRect& seed, const std::function<CandidateTracker()>& make) {
  CandidateTracker tracker = make();
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  Track t;
  PixelRect current = seed;
  while (std::optional<VideoSample> sample = reader.next()) {
    const auto start = Clock::now();
    std::optional<CandidateAnswer> a = tracker(sample->buffer, current);
    t.trackerSeconds += secondsSince(start);
    PixelRect box = a ? a->box : current;
    double c = a ? a->confidence : 0;
    if (t.boxes.empty()) c = 1;
    if (c > 0.05) current = box;
    t.boxes.push_back(box);
    t.confidence.push_back(c);
  }
  return t;
}

// The product's tracker behind the same calling convention as the candidates.
CandidateTracker productTracker() {
  auto tracker = std::make_shared<ObjectTracker>();
  return [tracker](const PixelBuffer& frame, const PixelRect& seed) -> std::optional<CandidateAnswer> {
    const double W = frame.width(), H = frame.height();
    NormalizedRect n{seed.x / W, 1 - (seed.y + seed.h) / H, seed.w / W, seed.h / H};
    AnalysisAnswer<TrackedObject> a = tracker->track(frame, n);
    if (!a) return std::nullopt;
    const NormalizedRect& b = a.value->boundingBox;
    return CandidateAnswer{{b.x * W, (1 - b.y - b.height) * H, b.width * W, b.height * H}, a.value->confidence};
  };
}

// track-object's own answer on a clip, read back from its JSON line.
Track trackObjectRun(const fs::path& clip, const PixelRect& seed, double& wallSeconds) {
  char box[128];
  std::snprintf(box, sizeof box, "%g,%g,%g,%g", seed.x, seed.y, seed.w, seed.h);
  const auto start = Clock::now();
  const std::string out = shellOrExit(std::string(QUORVEL_VISION_BIN) + " track-object --scale-smoothing 0 --input " +
                                      clip.string() + " --box " + box);
  wallSeconds = secondsSince(start);
  const nlohmann::json j = nlohmann::json::parse(out);
  Track t;
  for (const auto& f : j["frames"]) {
    t.boxes.push_back(
        {f["x"].get<double>(), f["y"].get<double>(), f["width"].get<double>(), f["height"].get<double>()});
    t.confidence.push_back(f["confidence"].get<double>());
  }
  return t;
}

struct Criteria {
  double perFrameMs = 0, centreError = 0, coveredHigh = 0, afterLow = 0, afterError = 0, grow = 0, growTruth = 0,
         shrink = 0, shrinkTruth = 0;
};

double centreErrorAt(const Size& s, const Track& t, int n) {
  const PixelRect& b = t.boxes[static_cast<size_t>(n)];
  const double half = patchSide(s) / 2;
  return std::hypot(b.x + b.w / 2 - (pathX(s, n) + half), b.y + b.h / 2 - (pathY(s, n) + half));
}

Criteria judge(const Size& s, const Track& path, const Track& covered, const Track& grow, const Track& shrink) {
  Criteria c;
  c.perFrameMs = 1000 * path.trackerSeconds / s.frames;
  for (int n = 0; n < s.frames; ++n) c.centreError += centreErrorAt(s, path, n) / s.frames;
  c.afterLow = 1;
  int after = 0;
  for (int n = 0; n < s.frames; ++n) {
    const double conf = covered.confidence[static_cast<size_t>(n)];
    if (n >= kCoverFirst && n <= kCoverLast) c.coveredHigh = std::max(c.coveredHigh, conf);
    if (n >= kCoverLast + 4) {
      c.afterLow = std::min(c.afterLow, conf);
      c.afterError += centreErrorAt(s, covered, n);
      ++after;
    }
  }
  c.afterError /= after;
  const int last = s.frames - 1;
  c.grow = 100 * grow.boxes.back().w / grow.boxes.front().w;
  c.growTruth = 100 * grownSide(s, last) / grownSide(s, 0);
  c.shrink = 100 * shrink.boxes.back().w / shrink.boxes.front().w;
  c.shrinkTruth = 100 * shrunkSide(s, last) / shrunkSide(s, 0);
  return c;
}

void print(const std::string& name, const Criteria& c) {
  std::printf("  %-34s %7.2f ms %7.2f px %6.2f %6.2f %7.2f px %6.1f/%5.1f %6.1f/%5.1f\n", name.c_str(), c.perFrameMs,
              c.centreError, c.coveredHigh, c.afterLow, c.afterError, c.grow, c.growTruth, c.shrink, c.shrinkTruth);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvel-object-bench";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(work);

  for (const Size& s : {Size{1280, 720, 120}, Size{1920, 1080, 240}}) {
    const Clips clips = makeClips(work, s);
    const quorvel::bench::PixelRect pathSeed{pathX(s, 0), pathY(s, 0), patchSide(s), patchSide(s)};
    const double g0 = grownSide(s, 0), s0 = shrunkSide(s, 0);
    const quorvel::bench::PixelRect growSeed{std::floor(s.width / 2 - g0 / 2), std::floor(s.height / 2 - g0 / 2), g0,
                                             g0};
    const quorvel::bench::PixelRect shrinkSeed{std::floor(s.width / 2 - s0 / 2), std::floor(s.height / 2 - s0 / 2), s0,
                                               s0};

    // Wall times, ours and the peer's side by side, repeated; the best of each is kept.
    ffmpegDecodeSeconds(clips.path);
    double peer = 1e9, reader = 1e9, ours = 1e9;
    Track path;
    for (int r = 0; r < repeats; ++r) {
      peer = std::min(peer, ffmpegDecodeSeconds(clips.path));
      reader = std::min(reader, decodeOnlySeconds(clips.path));
      double wall = 0;
      path = trackObjectRun(clips.path, pathSeed, wall);
      ours = std::min(ours, wall);
    }
    std::printf("%s, %d frames\n", s.tag().c_str(), s.frames);
    std::printf("  ffmpeg -threads 2 -f null:          %.3f s\n", peer);
    std::printf("  video source decode to BGRA:        %.3f s (%.2f x ffmpeg)\n", reader, reader / peer);
    std::printf("  track-object:                       %.3f s (%.2f x ffmpeg; target <= 2, stretch <= 1.3)\n", ours,
                ours / peer);
    double unused = 0;
    const Criteria product =
        judge(s, path, trackObjectRun(clips.covered, pathSeed, unused), trackObjectRun(clips.grow, growSeed, unused),
              trackObjectRun(clips.shrink, shrinkSeed, unused));
    std::printf("  %-34s %10s %10s %6s %6s %10s %12s %12s\n", "tracker", "per frame", "centre err", "cover", "after",
                "after err", "grow/truth", "shrink/truth");
    print("track-object (whole run)", product);

    std::vector<quorvel::bench::Candidate> candidates = quorvel::bench::comparedCandidates();
    candidates.insert(candidates.begin(), {"LK features + FB check (product)", productTracker});
    for (const auto& candidate : candidates) {
      Track best = trackClip(clips.path, pathSeed, candidate.make);
      for (int r = 1; r < repeats; ++r) {
        Track again = trackClip(clips.path, pathSeed, candidate.make);
        if (again.trackerSeconds < best.trackerSeconds) best = again;
      }
      print(candidate.name, judge(s, best, trackClip(clips.covered, pathSeed, candidate.make),
                                  trackClip(clips.grow, growSeed, candidate.make),
                                  trackClip(clips.shrink, shrinkSeed, candidate.make)));
    }
  }
  return 0;
}
