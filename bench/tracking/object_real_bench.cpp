// track-object on real footage, run by hand on two cores:
//
//   taskset -c 6,7 build/bench/tracking/object_real_bench <peer quorvel-vision> [work folder] [only]
//
// `only` keeps the cases whose name holds it ("vtest", "demo", "composite", "1080p").
//
// Real cases: walkers of opencv-doc's vtest.avi (small and larger, alone and crossing others),
// Megamind.avi and visp-images-data's cube.mpeg. Their truth is OpenCV's CSRT tracker run here
// on the same frames at full resolution, trusted only over the frames where the contact sheets
// (written to the work folder, green = ours, red = the peer, blue = the reference) show it on
// the object; each case names that stretch. Per case and per program: the share of the trusted
// frames whose centre lies within a quarter of the reference box's width of the reference's
// centre, the frames at confidence >= 0.5 whose centre lies more than half a box width off (a
// confident frame on something else), and the mean confidence.
//
// Composites with an exact truth: a photo patch moving along a known path over vtest.avi, once
// in the open and once with a crop of the footage's own walkers laid over it for ten frames:
// mean centre error, the highest confidence while covered and how many frames after the cover
// the box is back within 2 px at confidence >= 0.5.
//
// Speed: vtest.avi scaled to 1080p, track-object (ours and the peer) against ffmpeg's decode
// alone with two threads, best of three.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

#include "bench_commands.h"
#include "frame/video_source.h"
#include "platform/imaging/cv_bridge.h"

namespace {

namespace fs = std::filesystem;
using quorvel::bench::Clock;
using quorvel::bench::runOrExit;
using quorvel::bench::secondsSince;
using quorvel::bench::shellOrExit;
using namespace quorvel::vision;

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  double cx() const { return x + w / 2; }
  double cy() const { return y + h / 2; }
};

// One real case: the clip, the first frame (its index; the clip's rate gives the start time),
// the number of frames, the seed and the stretches over which the reference is trusted
// (half-open frame ranges of the case). Where the reference lost the object and the sheets
// show it again, the reference starts afresh from a box read off that frame by hand, tight
// around the person (CSRT holds a narrow walker better without the ground beside him); from
// there its boxes are reported in the seed's proportions about their centre, so that "on"
// allows as much as before the restart.
struct RealCase {
  std::string name;
  fs::path clip;
  int first = 0;
  int frames = 0;
  Box seed;
  std::vector<std::pair<int, int>> trusted;
  std::vector<std::pair<int, Box>> restarts = {};
};

struct Run {
  std::vector<Box> boxes;
  std::vector<double> confidence;
  double seconds = 0;
};

// The frames of a case as BGR copies, decoded through the video source from the start time
// track-object is given, so both see the same frames.
std::vector<cv::Mat> caseFrames(const fs::path& clip, double startSec, int frames) {
  LoadedVideo video = loadVideoTrackAndInfo(clip.string());
  VideoReader reader = makeVideoReader(video.asset, startSec, std::nullopt);
  std::vector<cv::Mat> out;
  while (static_cast<int>(out.size()) < frames) {
    std::optional<VideoSample> s = reader.next();
    if (!s) break;
    if (s->buffer.empty()) continue;
    cv::Mat bgr;
    cv::cvtColor(matView(s->buffer), bgr, cv::COLOR_BGRA2BGR);
    out.push_back(bgr);
  }
  return out;
}

cv::Rect roundedRect(const Box& b) {
  return {static_cast<int>(std::lround(b.x)), static_cast<int>(std::lround(b.y)), static_cast<int>(std::lround(b.w)),
          static_cast<int>(std::lround(b.h))};
}

Run referenceRun(const std::vector<cv::Mat>& frames, const Box& seed,
                 const std::vector<std::pair<int, Box>>& restarts) {
  cv::Ptr<cv::TrackerCSRT> csrt = cv::TrackerCSRT::create();
  Run r;
  cv::Rect roi = roundedRect(seed);
  csrt->init(frames[0], roi);
  r.boxes.push_back(seed);
  r.confidence.push_back(1);
  bool restarted = false;
  auto reported = [&](const cv::Rect& b) {
    if (!restarted) return Box{double(b.x), double(b.y), double(b.width), double(b.height)};
    const double w = b.height * seed.w / seed.h;
    return Box{b.x + b.width / 2.0 - w / 2, double(b.y), w, double(b.height)};
  };
  for (size_t i = 1; i < frames.size(); ++i) {
    const auto restart = std::find_if(restarts.begin(), restarts.end(),
                                      [&](const std::pair<int, Box>& s) { return s.first == static_cast<int>(i); });
    if (restart != restarts.end()) {
      csrt = cv::TrackerCSRT::create();
      roi = roundedRect(restart->second);
      csrt->init(frames[i], roi);
      restarted = true;
      r.boxes.push_back(reported(roi));
      r.confidence.push_back(1);
      continue;
    }
    const bool ok = csrt->update(frames[i], roi);
    r.boxes.push_back(ok ? reported(roi) : r.boxes.back());
    r.confidence.push_back(ok ? 1 : 0);
  }
  return r;
}

std::string secondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", s);
  return text;
}

Run programRun(const std::string& program, const fs::path& clip, std::optional<double> startSec, int frames,
               const Box& seed) {
  char box[128];
  std::snprintf(box, sizeof box, "%g,%g,%g,%g", seed.x, seed.y, seed.w, seed.h);
  std::vector<std::string> argv{program, "track-object", "--scale-smoothing",   "0", "--input", clip.string(), "--box",
                                box,     "--max-frames", std::to_string(frames)};
  if (startSec) {
    argv.push_back("--start-sec");
    argv.push_back(secondsText(*startSec));
  }
  const auto start = Clock::now();
  const std::string out = runOrExit(argv);
  Run r;
  r.seconds = secondsSince(start);
  const nlohmann::json j = nlohmann::json::parse(out);
  for (const auto& f : j["frames"]) {
    r.boxes.push_back(
        {f["x"].get<double>(), f["y"].get<double>(), f["width"].get<double>(), f["height"].get<double>()});
    r.confidence.push_back(f["confidence"].get<double>());
  }
  return r;
}

struct RealScore {
  double onShare = 0;
  int confidentOff = 0;
  double meanConfidence = 0;
  int firstLost = -1;  // first trusted frame off the object
};

RealScore scoreAgainst(const Run& run, const Run& reference, const std::vector<std::pair<int, int>>& trusted) {
  RealScore s;
  const int frames = std::min(static_cast<int>(run.boxes.size()), static_cast<int>(reference.boxes.size()));
  std::vector<int> judged;
  for (const auto& [from, to] : trusted) {
    for (int i = from; i < std::min(to, frames); ++i) judged.push_back(i);
  }
  const int n = static_cast<int>(judged.size());
  int on = 0;
  for (int i : judged) {
    const Box& b = run.boxes[size_t(i)];
    const Box& t = reference.boxes[size_t(i)];
    const double d = std::hypot(b.cx() - t.cx(), b.cy() - t.cy());
    if (d <= t.w / 4) {
      ++on;
    } else if (s.firstLost < 0) {
      s.firstLost = i;
    }
    if (d > t.w / 2 && run.confidence[size_t(i)] >= 0.5) ++s.confidentOff;
    s.meanConfidence += run.confidence[size_t(i)] / n;
  }
  s.onShare = n > 0 ? double(on) / n : 0;
  return s;
}

void drawBox(cv::Mat& image, const Box& b, const cv::Scalar& colour, double scale, cv::Point2d origin) {
  cv::rectangle(
      image,
      cv::Rect(cv::Point(int(std::lround((b.x - origin.x) * scale)), int(std::lround((b.y - origin.y) * scale))),
               cv::Point(int(std::lround((b.x + b.w - origin.x) * scale)),
                         int(std::lround((b.y + b.h - origin.y) * scale)))),
      colour, 2);
}

// Every `step`-th frame cropped around the reference (five box widths and three heights), boxes
// drawn, the frame index and our confidence written, tiled eight to a row.
void writeContactSheet(const fs::path& file, const std::vector<cv::Mat>& frames, const Run& reference, const Run& ours,
                       const Run& peer, int step) {
  const int tileW = 200, tileH = 200;
  std::vector<cv::Mat> tiles;
  for (size_t i = 0; i < frames.size(); i += size_t(step)) {
    const Box& t = reference.boxes[i];
    const double side = std::max({t.w * 3, t.h * 2, 120.0});
    const cv::Point2d origin(t.cx() - side / 2, t.cy() - side / 2);
    const double scale = tileW / side;
    cv::Mat affine = (cv::Mat_<double>(2, 3) << scale, 0, -origin.x * scale, 0, scale, -origin.y * scale);
    cv::Mat tile;
    cv::warpAffine(frames[i], tile, affine, cv::Size(tileW, tileH), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    drawBox(tile, t, {255, 80, 0}, scale, origin);
    if (i < peer.boxes.size()) drawBox(tile, peer.boxes[i], {0, 0, 255}, scale, origin);
    if (i < ours.boxes.size()) drawBox(tile, ours.boxes[i], {0, 220, 0}, scale, origin);
    char label[64];
    std::snprintf(label, sizeof label, "%zu  %.2f / %.2f", i, i < ours.confidence.size() ? ours.confidence[i] : 0.0,
                  i < peer.confidence.size() ? peer.confidence[i] : 0.0);
    cv::putText(tile, label, {4, 16}, cv::FONT_HERSHEY_SIMPLEX, 0.45, {0, 0, 0}, 3);
    cv::putText(tile, label, {4, 16}, cv::FONT_HERSHEY_SIMPLEX, 0.45, {255, 255, 255}, 1);
    tiles.push_back(tile);
  }
  const int perRow = 8;
  const int rows = (int(tiles.size()) + perRow - 1) / perRow;
  cv::Mat sheet(rows * tileH, perRow * tileW, CV_8UC3, cv::Scalar(40, 40, 40));
  for (size_t k = 0; k < tiles.size(); ++k) {
    tiles[k].copyTo(sheet(cv::Rect(int(k % perRow) * tileW, int(k / perRow) * tileH, tileW, tileH)));
  }
  cv::imwrite(file.string(), sheet);
}

// Per frame the reference's, our and the peer's box and the two confidences, for a closer look.
void writeBoxes(const fs::path& file, const Run& reference, const Run& ours, const Run& peer) {
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) return;
  std::fprintf(
      out,
      "frame,ref_x,ref_y,ref_w,ref_h,ours_x,ours_y,ours_w,ours_h,ours_conf,peer_x,peer_y,peer_w,peer_h,peer_conf\n");
  for (size_t i = 0; i < reference.boxes.size() && i < ours.boxes.size() && i < peer.boxes.size(); ++i) {
    const Box &r = reference.boxes[i], &a = ours.boxes[i], &b = peer.boxes[i];
    std::fprintf(out, "%zu,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.3f,%.1f,%.1f,%.1f,%.1f,%.3f\n", i, r.x, r.y, r.w,
                 r.h, a.x, a.y, a.w, a.h, ours.confidence[i], b.x, b.y, b.w, b.h, peer.confidence[i]);
  }
  std::fclose(out);
}

// Composites over vtest.avi (10 fps): a 64 px crop of fruits.jpg with its top-left corner at
// (120 + 6 n, 300 + 60 sin(0.08 n)) in frame n, and the same with a 100 px crop of the footage's
// own pavement and walkers (the group standing by the sign, at the same time) over it in frames
// 40-49.
constexpr int kCompositeFrames = 100, kCoverFirst = 40, kCoverLast = 49;
constexpr double kPatch = 64, kCoverPad = 18;
double compositeX(int n) { return std::round(120 + 6.0 * n); }
double compositeY(int n) { return std::round(300 + 60 * std::sin(0.08 * n)); }

void makeComposites(const fs::path& vtest, const fs::path& fruits, const fs::path& open, const fs::path& covered) {
  const std::string ff = "ffmpeg -hide_banner -nostdin -loglevel error -y ";
  const std::string encode =
      " -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p -frames:v " + std::to_string(kCompositeFrames) + " ";
  // t = n / 10 at the overlay.
  const std::string x = "round(120+60*t)", y = "round(300+60*sin(0.8*t))";
  const std::string patch = "[1]crop=200:200:250:150,scale=64:64[p];";
  if (!fs::exists(open)) {
    shellOrExit(ff + "-i " + vtest.string() + " -loop 1 -framerate 10 -i " + fruits.string() + " -filter_complex \"" +
                patch + "[0][p]overlay=x='" + x + "':y='" + y + "':shortest=1,format=yuv420p\"" + encode +
                open.string());
  }
  if (!fs::exists(covered)) {
    const std::string pad = std::to_string(int(kCoverPad));
    const std::string side = std::to_string(int(kPatch + 2 * kCoverPad));
    const std::string when =
        "between(t," + std::to_string((kCoverFirst - 0.5) / 10) + "," + std::to_string((kCoverLast + 0.5) / 10) + ")";
    shellOrExit(ff + "-i " + vtest.string() + " -loop 1 -framerate 10 -i " + fruits.string() + " -filter_complex \"" +
                "[0]split[v][w];[w]crop=" + side + ":" + side + ":320:150[c];" + patch + "[v][p]overlay=x='" + x +
                "':y='" + y + "':shortest=1[a];[a][c]overlay=x='" + x + "-" + pad + "':y='" + y + "-" + pad +
                "':enable='" + when + "',format=yuv420p\"" + encode + covered.string());
  }
}

struct CompositeScore {
  double meanError = 0;
  double coveredHigh = 0;
  int backAfter = -1;  // frames after the cover until within 2 px at confidence >= 0.5
};

CompositeScore scoreComposite(const Run& run, bool withCover) {
  CompositeScore s;
  int counted = 0;
  for (int n = 0; n < int(run.boxes.size()); ++n) {
    const Box& b = run.boxes[size_t(n)];
    const double error = std::hypot(b.cx() - compositeX(n) - kPatch / 2, b.cy() - compositeY(n) - kPatch / 2);
    const bool covered = withCover && n >= kCoverFirst && n <= kCoverLast;
    if (covered) {
      s.coveredHigh = std::max(s.coveredHigh, run.confidence[size_t(n)]);
      continue;
    }
    if (withCover && n > kCoverLast && s.backAfter < 0 && error <= 2 && run.confidence[size_t(n)] >= 0.5) {
      s.backAfter = n - kCoverLast - 1;
    }
    // After a cover the first three frames may still be searching.
    if (withCover && n > kCoverLast && n <= kCoverLast + 3) continue;
    s.meanError += error;
    ++counted;
  }
  s.meanError /= std::max(counted, 1);
  return s;
}

double ffmpegDecodeSeconds(const fs::path& clip) {
  const auto start = Clock::now();
  shellOrExit("ffmpeg -hide_banner -nostdin -loglevel error -threads 2 -i " + clip.string() + " -f null -");
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ours = QUORVEL_VISION_BIN;
  if (argc < 2) {
    std::cerr << "usage: object_real_bench <peer quorvel-vision> [work folder] [only]\n";
    return 2;
  }
  const std::string peer = argv[1];
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "quorvel-object-real-bench";
  fs::create_directories(work);
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  const fs::path data = QUORVEL_OPENCV_DATA;
  const fs::path visp = QUORVEL_VISP_DATA;
  const fs::path vtest = data / "vtest.avi", megamind = data / "Megamind.avi", cube = visp / "video/cube.mpeg";

  const std::vector<RealCase> cases = {
      // He meets two others by the sign from frame 26; the reference then takes the man in jeans.
      {"vtest small walker", vtest, 0, 60, {252, 218, 34, 90}, {{0, 26}}},
      // The man in jeans: lost among the others in frames 18-35, the reference is back on him
      // (the left one of the group, in jeans) from 36.
      {"vtest walker crossing", vtest, 0, 120, {500, 156, 32, 78}, {{0, 18}, {36, 120}}},
      // The man in the long black coat passes the group; the reference takes the man in jeans from 22.
      {"vtest walker right", vtest, 0, 80, {638, 240, 48, 82}, {{0, 22}}},
      // The same man from the demo's box: he rounds the lamp post as the man in the coat passes
      // (22-36), stands right of the sign (40-48), goes behind it and the group (49-59), walks off
      // to the left, turns and comes back down behind the post (108-111) and on (to 119). The
      // reference holds him to 36, then takes the group; it starts again on him at 40, 60 and 112.
      // The demo's own 60 frames, then the same run to frame 120.
      {"vtest demo walker", vtest, 0, 60, {638, 238, 50, 86}, {{0, 37}, {40, 49}}, {{40, {434, 190, 30, 84}}}},
      {"vtest demo walker to 120",
       vtest,
       0,
       120,
       {638, 238, 50, 86},
       {{0, 37}, {40, 49}, {60, 108}, {112, 120}},
       {{40, {434, 190, 30, 84}}, {60, {363, 167, 26, 72}}, {112, {444, 206, 24, 80}}}},
      // From frame 120 on: a man in a black coat, crossed by a man in stripes, who leaves the
      // picture on the right at frame 146 (the reference stays on the kerb).
      {"vtest coat 120", vtest, 120, 80, {508, 214, 40, 84}, {{0, 26}}},
      // A woman in a light jacket walking the whole width, behind the lamp post and a group.
      {"vtest light jacket 120", vtest, 120, 80, {690, 206, 30, 94}, {{0, 80}}},
      // From frame 200 on: a man in jeans walking to the group by the sign.
      {"vtest jeans 200", vtest, 200, 80, {614, 263, 38, 106}, {{0, 80}}},
      // A man in black who leaves the picture on the right at frame 208.
      {"vtest dark 200", vtest, 200, 80, {703, 250, 42, 104}, {{0, 8}}},
      // A man in a striped top walking to the left edge and standing there.
      {"vtest striped 200", vtest, 200, 80, {220, 190, 30, 78}, {{0, 80}}},
      // A man walking down past the lamp post and the sign.
      {"vtest far 200", vtest, 200, 80, {486, 143, 30, 80}, {{0, 80}}},
      // A dotted cube on a busy poster, the hand-held camera turning around it.
      {"cube.mpeg cube", cube, 0, 80, {186, 78, 64, 62}, {{0, 80}}},
      // A face that turns and talks, frames 20-98 of one shot (the cut comes at frame 99).
      {"Megamind face", megamind, 20, 79, {265, 190, 130, 150}, {{0, 79}}},
  };

  std::printf("ours %s\npeer %s\n\n", ours.c_str(), peer.c_str());
  int judgedAll = 0, onOurs = 0, onPeer = 0, offOurs = 0, offPeer = 0;
  std::printf("%-26s %6s | %-26s | %-26s\n", "case", "frames", "ours: on, conf. off, mean",
              "peer: on, conf. off, mean");
  for (const RealCase& c : cases) {
    if (!wanted(c.name)) continue;
    // The case's first frame by its index: the start time lies half a frame before it.
    const double rate = loadVideoTrackAndInfo(c.clip.string()).info.fps;
    const std::optional<double> startSec =
        c.first > 0 ? std::optional<double>((c.first - 0.5) / rate) : std::optional<double>();
    const std::vector<cv::Mat> frames = caseFrames(c.clip, startSec.value_or(0), c.frames);
    const Run reference = referenceRun(frames, c.seed, c.restarts);
    const Run a = programRun(ours, c.clip, startSec, c.frames, c.seed);
    const Run b = programRun(peer, c.clip, startSec, c.frames, c.seed);
    const RealScore sa = scoreAgainst(a, reference, c.trusted), sb = scoreAgainst(b, reference, c.trusted);
    int judged = 0;
    for (const auto& [from, to] : c.trusted) judged += to - from;
    judgedAll += judged;
    onOurs += static_cast<int>(std::lround(sa.onShare * judged));
    onPeer += static_cast<int>(std::lround(sb.onShare * judged));
    offOurs += sa.confidentOff;
    offPeer += sb.confidentOff;
    std::printf("%-26s %6d | %5.1f %% %4d %5.2f (lost %3d) | %5.1f %% %4d %5.2f (lost %3d)\n", c.name.c_str(), judged,
                100 * sa.onShare, sa.confidentOff, sa.meanConfidence, sa.firstLost, 100 * sb.onShare, sb.confidentOff,
                sb.meanConfidence, sb.firstLost);
    std::string file = c.name;
    std::replace(file.begin(), file.end(), ' ', '-');
    writeContactSheet(work / (file + ".png"), frames, reference, a, b, std::max(1, c.frames / 40));
    writeBoxes(work / (file + ".csv"), reference, a, b);
  }

  std::printf("%-26s %6d | %5.1f %% %4d            | %5.1f %% %4d\n", "all", judgedAll,
              100.0 * onOurs / std::max(judgedAll, 1), offOurs, 100.0 * onPeer / std::max(judgedAll, 1), offPeer);

  const fs::path open = work / "composite-open.mp4", covered = work / "composite-covered.mp4";
  makeComposites(vtest, data / "fruits.jpg", open, covered);
  const Box compositeSeed{compositeX(0), compositeY(0), kPatch, kPatch};
  std::printf("\n%-26s | %-30s | %-30s\n", "composite", "ours: error, covered max, back", "peer");
  for (const auto& [name, clip, withCover] :
       {std::tuple{"open", open, false}, std::tuple{"covered by walkers", covered, true}}) {
    if (!wanted(std::string("composite ") + name)) continue;
    const CompositeScore sa =
        scoreComposite(programRun(ours, clip, std::nullopt, kCompositeFrames, compositeSeed), withCover);
    const CompositeScore sb =
        scoreComposite(programRun(peer, clip, std::nullopt, kCompositeFrames, compositeSeed), withCover);
    std::printf("%-26s | %6.2f px %5.2f %3d            | %6.2f px %5.2f %3d\n", name, sa.meanError, sa.coveredHigh,
                sa.backAfter, sb.meanError, sb.coveredHigh, sb.backAfter);
  }

  if (!wanted("1080p")) {
    std::printf("contact sheets in %s\n", work.c_str());
    return 0;
  }
  const fs::path big = work / "vtest1080.mp4";
  if (!fs::exists(big)) {
    shellOrExit("ffmpeg -hide_banner -nostdin -loglevel error -y -i " + vtest.string() +
                " -vf scale=1920:1080 -frames:v 300 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p " +
                big.string());
  }
  const Box bigSeed{252 * 2.5, 218 * 1.875, 34 * 2.5, 90 * 1.875};
  double decode = 1e9, tOurs = 1e9, tPeer = 1e9;
  ffmpegDecodeSeconds(big);
  for (int r = 0; r < 3; ++r) {
    decode = std::min(decode, ffmpegDecodeSeconds(big));
    tOurs = std::min(tOurs, programRun(ours, big, std::nullopt, 300, bigSeed).seconds);
    tPeer = std::min(tPeer, programRun(peer, big, std::nullopt, 300, bigSeed).seconds);
  }
  std::printf("\n1080p vtest, 300 frames: ffmpeg decode %.3f s; ours %.3f s (%.2f x); peer %.3f s (%.2f x)\n", decode,
              tOurs, tOurs / decode, tPeer, tPeer / decode);
  std::printf("contact sheets in %s\n", work.c_str());
  return 0;
}
