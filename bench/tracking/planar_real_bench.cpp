// track-planar on real footage with a truth that no tracker produced, run by hand on two cores:
//
//   taskset -c 6,7 build/bench/tracking/planar_real_bench [work folder] [peer quorvel-vision] [only]
//
// `only` keeps the cases whose name holds it ("mire", "walkers", "blur", "cover").
//
// - visp-images-data's mire-2: a hand-held camera over a printed target (a black square with one
//   large and four small white dots) on the top of a box that moves, tilts and turns in front of a
//   busy background. The truth is the four small dots' centroids, found in the original frames by
//   a threshold and connected components (tests/support/dot_target.h); the tracker reads the
//   frames encoded as H.264 and is given the first frame's dots as its corners. Runs: the whole
//   sequence (figures for its early part, frames 0–239, and its late part, 240–500), and the late
//   part alone from its first frame with the dots found after frame 276.
// - Composites at 1080p over real movies (opencv-doc): a photo pinned under a known homography
//   path with a hand-held sway, over pedestrians (vtest.avi) with the light dipping to half and
//   back, over a feature film (Megamind.avi) with a horizontal blur for twenty frames, and over
//   pedestrians with one corner covered for twenty frames and a bar crossing the photo later.
//
// For each run: the mean, median, 95th percentile and largest corner error (the mean of the four
// corners' distances to the truth, a frame), the frames lost (error above 5 px while the plane is
// fully in view: dots found, or not covered), the held frames, and frames per second (wall clock
// and per second of CPU time). The peer (today's main, say) runs in the same session on the same
// clips, so both see the same load. A contact sheet of mire-2 frames with the truth's dots and the
// quads of both builds is written to the work folder as mire-2-sheet.png.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "planar_runs.h"
#include "support/dot_target.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::bench::Corners;
using quorvel::bench::cornersFlag;
using quorvel::bench::cornersOf;
using quorvel::bench::meanDistance;
using quorvel::bench::PlanarRun;
using quorvel::bench::shellOrExit;
using quorvel::bench::trackPlanar;
using quorvel::testing::DotCorners;

constexpr double kLostPx = 5;

// ---- Truth and figures ----

struct Truth {
  std::vector<std::optional<Corners>> corners;  // nothing where the plane is not fully in view
};

Corners fromDots(const DotCorners& d) {
  Corners c;
  for (size_t i = 0; i < 4; ++i) c[i] = {d[i].x, d[i].y};
  return c;
}

// The homography taking the four corners `from` onto `to` (each upper-left, upper-right,
// lower-left, lower-right), applied to `p`.
std::array<double, 2> mapThrough(const Corners& from, const Corners& to, std::array<double, 2> p) {
  double a[8][9] = {};
  for (size_t i = 0; i < 4; ++i) {
    const double x = from[i][0], y = from[i][1], u = to[i][0], v = to[i][1];
    const double r0[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, u};
    const double r1[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, v};
    for (size_t k = 0; k < 9; ++k) {
      a[2 * i][k] = r0[k];
      a[2 * i + 1][k] = r1[k];
    }
  }
  for (size_t c = 0; c < 8; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < 8; ++r) {
      if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    for (size_t r = 0; r < 8; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < 9; ++k) a[r][k] -= f * a[c][k];
    }
  }
  double h[8];
  for (size_t c = 0; c < 8; ++c) h[c] = a[c][8] / a[c][c];
  const double w = h[6] * p[0] + h[7] * p[1] + 1;
  return {(h[0] * p[0] + h[1] * p[1] + h[2]) / w, (h[3] * p[0] + h[4] * p[1] + h[5]) / w};
}

struct Figures {
  double mean = 0, median = 0, p95 = 0, max = 0;
  int measured = 0, lost = 0, held = 0;
};

// Errors over frames [first, last) of the run with a truth (frame 0 of the run, the user's own
// corners, left out); `inView` says where a large error counts as a lost frame.
Figures figuresOf(const json& frames, const std::vector<std::optional<Corners>>& truth, size_t first, size_t last,
                  const std::vector<bool>& inView) {
  Figures f;
  std::vector<double> errors;
  last = std::min(last, frames.size());
  for (size_t n = std::max<size_t>(first, 1); n < last; ++n) {
    f.held += frames[n]["method"] == "held";
    if (!truth[n]) continue;
    const double e = meanDistance(cornersOf(frames[n]), *truth[n]);
    errors.push_back(e);
    if (e > kLostPx && inView[n]) ++f.lost;
  }
  if (errors.empty()) return f;
  std::sort(errors.begin(), errors.end());
  double sum = 0;
  for (double e : errors) sum += e;
  f.measured = static_cast<int>(errors.size());
  f.mean = sum / f.measured;
  f.median = errors[errors.size() / 2];
  f.p95 = errors[std::min(errors.size() - 1, static_cast<size_t>(std::ceil(0.95 * errors.size())) - 1)];
  f.max = errors.back();
  return f;
}

// Frame, method, confidence and error of every frame, for a closer look.
void writeErrors(const fs::path& file, const json& frames, const std::vector<std::optional<Corners>>& truth) {
  std::ofstream out(file);
  for (size_t n = 0; n < frames.size() && n < truth.size(); ++n) {
    out << n << " " << frames[n]["method"].get<std::string>() << " " << frames[n]["confidence"].get<double>() << " ";
    if (truth[n]) {
      out << meanDistance(cornersOf(frames[n]), *truth[n]) << "\n";
    } else {
      out << "-\n";
    }
  }
}

void printFigures(const std::string& label, const Figures& f) {
  std::printf("  %-30s mean %6.3f  median %6.3f  p95 %7.3f  max %7.2f px  lost %3d of %3d  held %3d\n", label.c_str(),
              f.mean, f.median, f.p95, f.max, f.lost, f.measured, f.held);
}

void printSpeed(const std::string& label, const PlanarRun& r) {
  const double n = static_cast<double>(r.out["frames"].size());
  std::printf("  %-30s %6.1f fps (%6.1f per CPU second), %zu frames\n", label.c_str(), n / r.seconds, n / r.cpuSeconds,
              r.out["frames"].size());
}

// ---- mire-2 ----

const fs::path kVisp = "/usr/share/visp-images-data/ViSP-images";
constexpr int kMireFrames = 501;
constexpr size_t kLateFirst = 240;

fs::path mireFrame(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "image.%04d.pgm", n + 1);
  return kVisp / "mire-2" / name;
}

// Frames [first, first + count) of mire-2 as H.264.
fs::path encodeMire(const fs::path& work, int first, int count) {
  const fs::path out = work / ("mire-2-" + std::to_string(first) + "-" + std::to_string(count) + ".mp4");
  if (fs::exists(out)) return out;
  shellOrExit("ffmpeg -hide_banner -nostdin -loglevel error -y -framerate 25 -start_number " +
              std::to_string(first + 1) + " -i " + (kVisp / "mire-2" / "image.%04d.pgm").string() + " -frames:v " +
              std::to_string(count) + " -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p " + out.string());
  return out;
}

// A colour picture to draw on, written as PPM.
struct Canvas {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  void dot(double x, double y, std::array<uint8_t, 3> c) {
    const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
    if (xi < 0 || yi < 0 || xi >= w || yi >= h) return;
    for (int k = 0; k < 3; ++k) rgb[3 * (static_cast<size_t>(yi) * w + xi) + k] = c[static_cast<size_t>(k)];
  }
  void line(std::array<double, 2> a, std::array<double, 2> b, std::array<uint8_t, 3> c) {
    const int steps = static_cast<int>(std::ceil(std::hypot(b[0] - a[0], b[1] - a[1]) * 2)) + 1;
    for (int s = 0; s <= steps; ++s) {
      const double t = static_cast<double>(s) / steps;
      dot(a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), c);
    }
  }
  void quad(const Corners& q, std::array<uint8_t, 3> c) {
    line(q[0], q[1], c);
    line(q[1], q[3], c);
    line(q[3], q[2], c);
    line(q[2], q[0], c);
  }
  void cross(std::array<double, 2> p, std::array<uint8_t, 3> c) {
    for (int d = -4; d <= 4; ++d) {
      dot(p[0] + d, p[1], c);
      dot(p[0], p[1] + d, c);
    }
  }
  void write(const fs::path& file) const {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
};

void contactSheet(const fs::path& work, const std::vector<std::optional<Corners>>& truth, const json& ours,
                  const json* peer) {
  // Fourteen frames, evenly spread over the sequence.
  constexpr int kEvery = 38;
  std::vector<int> picks;
  for (int n = 0; n < kMireFrames; n += kEvery) picks.push_back(n);
  const fs::path dir = work / "sheet";
  fs::create_directories(dir);
  int k = 0;
  for (int n : picks) {
    const quorvel::testing::GrayImage g = quorvel::testing::readPgm(mireFrame(n));
    Canvas c{g.width, g.height, {}};
    c.rgb.resize(static_cast<size_t>(g.width) * g.height * 3);
    for (size_t i = 0; i < g.pixels.size(); ++i) c.rgb[3 * i] = c.rgb[3 * i + 1] = c.rgb[3 * i + 2] = g.pixels[i];
    if (peer) c.quad(cornersOf((*peer)[static_cast<size_t>(n)]), {255, 40, 40});
    c.quad(cornersOf(ours[static_cast<size_t>(n)]), {40, 255, 40});
    if (truth[static_cast<size_t>(n)]) {
      for (const auto& p : *truth[static_cast<size_t>(n)]) c.cross(p, {60, 140, 255});
    }
    char name[32];
    std::snprintf(name, sizeof name, "%02d.ppm", k++);
    c.write(dir / name);
  }
  const fs::path sheet = work / "mire-2-sheet.png";
  // Each tile is labelled with its frame number (where ffmpeg has a font for it).
  const std::string tiles = " -vf scale=288:216,tile=7x2 -frames:v 1 " + sheet.string();
  const std::string label =
      "drawtext=text='%{eif\\:n*" + std::to_string(kEvery) + "\\:d}':x=4:y=4:fontcolor=yellow:fontsize=14,";
  const std::string input =
      "ffmpeg -hide_banner -nostdin -loglevel error -y -framerate 1 -i " + (dir / "%02d.ppm").string();
  shellOrExit(input + " -vf \"" + label + "scale=288:216,tile=7x2\" -frames:v 1 " + sheet.string() +
              " 2>/dev/null || " + input + tiles);
  std::printf("contact sheet: %s (frames", sheet.c_str());
  for (int n : picks) std::printf(" %d", n);
  std::printf("; blue crosses: the dots, green: this build, red: the peer)\n");
}

void runMire(const fs::path& work, const std::string& bin, const std::string& peer) {
  std::vector<fs::path> files;
  for (int n = 0; n < kMireFrames; ++n) files.push_back(mireFrame(n));
  std::vector<std::optional<Corners>> truth;
  for (const auto& d : quorvel::testing::trackDotTarget(files)) {
    truth.push_back(d ? std::optional<Corners>(fromDots(*d)) : std::nullopt);
  }
  const std::vector<bool> inView(truth.size(), true);  // where the dots are found, all four are in view
  int found = 0;
  for (const auto& t : truth) found += t.has_value();
  std::printf("mire-2: dots found in %d of %d frames\n", found, kMireFrames);
  if (!truth[0]) {
    std::cerr << "mire-2: no dots in the first frame\n";
    std::exit(1);
  }

  const fs::path whole = encodeMire(work, 0, kMireFrames);
  const PlanarRun ours = trackPlanar(bin, whole, cornersFlag(*truth[0]));
  std::optional<PlanarRun> theirs;
  if (!peer.empty()) theirs = trackPlanar(peer, whole, cornersFlag(*truth[0]));
  auto report = [&](const std::string& who, const PlanarRun& r) {
    const json& f = r.out["frames"];
    printFigures(who + " whole, frames 0-239", figuresOf(f, truth, 0, kLateFirst, inView));
    printFigures(who + " whole, frames 240-500", figuresOf(f, truth, kLateFirst, truth.size(), inView));
    printFigures(who + " whole, all", figuresOf(f, truth, 0, truth.size(), inView));
  };
  report("ours", ours);
  writeErrors(work / "mire-2-ours.txt", ours.out["frames"], truth);
  if (theirs) {
    report("peer", *theirs);
    writeErrors(work / "mire-2-peer.txt", theirs->out["frames"], truth);
  }
  contactSheet(work, truth, ours.out["frames"], theirs ? &theirs->out["frames"] : nullptr);

  // The late part on its own, from the first frame after the gaps in the truth.
  size_t start = 277;
  while (start < truth.size() && !truth[start]) ++start;
  const fs::path late = encodeMire(work, static_cast<int>(start), kMireFrames - static_cast<int>(start));
  const std::vector<std::optional<Corners>> lateTruth(truth.begin() + static_cast<ptrdiff_t>(start), truth.end());
  const std::vector<bool> lateInView(lateTruth.size(), true);
  auto lateReport = [&](const std::string& who, const std::string& b) {
    const PlanarRun r = trackPlanar(b, late, cornersFlag(*lateTruth[0]));
    printFigures(who + " late, from frame " + std::to_string(start),
                 figuresOf(r.out["frames"], lateTruth, 0, lateTruth.size(), lateInView));
    writeErrors(work / ("mire-2-late-" + who + ".txt"), r.out["frames"], lateTruth);
  };
  lateReport("ours", bin);
  if (!peer.empty()) lateReport("peer", peer);
}

// ---- Composites over real movies ----

// A photo's corners under a hand-held sway: its centre wanders with a slow swing and a quicker
// shake, it turns a little, and its top and bottom edges change length against each other (a
// tilt of the plane). Frame n of a 1920 × 1080 picture; the same formula is written out for
// ffmpeg's perspective filter. The corners are those of the photo with a transparent margin
// (the filter repeats the edge pixels of its input beyond it), so the photo's own corners are
// those of the inner rectangle carried by the same homography.
// The photo's size before it is warped, and the transparent margin around it.
constexpr double kPhotoW = 1920, kPhotoH = 1080, kMargin = 8;

struct Sway {
  double cx = 960, cy = 540, a = 380, b = 250;  // centre and half-sizes
  double swingX = 180, swingY = 60, shakeX = 14, shakeY = 9;
  double turn = 0.08, tilt = 0.12;
  std::string part(size_t corner, bool y, const std::string& n) const {
    const double sx = (corner % 2) ? 1 : -1, sy = corner < 2 ? -1 : 1;
    char buf[640];
    const std::string cxs = "(" + std::to_string(cx) + "+" + std::to_string(swingX) + "*sin(" + n + "/23)+" +
                            std::to_string(shakeX) + "*sin(" + n + "/2.3))";
    const std::string cys = "(" + std::to_string(cy) + "+" + std::to_string(swingY) + "*sin(" + n + "/17+1)+" +
                            std::to_string(shakeY) + "*sin(" + n + "/1.9+2))";
    const std::string th = "(" + std::to_string(turn) + "*sin(" + n + "/31))";
    const std::string k = "(" + std::to_string(tilt) + "*sin(" + n + "/29+0.5))";
    const std::string lx = "(" + std::to_string(sx * a) + "*(1+" + std::to_string(sy) + "*" + k + "))";
    const std::string ly = std::to_string(sy * b);
    if (!y) {
      std::snprintf(buf, sizeof buf, "%s+%s*cos(%s)-%s*sin(%s)", cxs.c_str(), lx.c_str(), th.c_str(), ly.c_str(),
                    th.c_str());
    } else {
      std::snprintf(buf, sizeof buf, "%s+%s*sin(%s)+%s*cos(%s)", cys.c_str(), lx.c_str(), th.c_str(), ly.c_str(),
                    th.c_str());
    }
    return buf;
  }
  Corners photoAt(int frame) const {
    const Corners padded = {{{0, 0},
                             {kPhotoW + 2 * kMargin, 0},
                             {0, kPhotoH + 2 * kMargin},
                             {kPhotoW + 2 * kMargin, kPhotoH + 2 * kMargin}}};
    const Corners inner = {{{kMargin, kMargin},
                            {kMargin + kPhotoW, kMargin},
                            {kMargin, kMargin + kPhotoH},
                            {kMargin + kPhotoW, kMargin + kPhotoH}}};
    const Corners to = at(frame);
    Corners c;
    for (size_t i = 0; i < 4; ++i) c[i] = mapThrough(padded, to, inner[i]);
    return c;
  }
  Corners at(int frame) const {
    const double n = frame;
    const double x = cx + swingX * std::sin(n / 23) + shakeX * std::sin(n / 2.3);
    const double y = cy + swingY * std::sin(n / 17 + 1) + shakeY * std::sin(n / 1.9 + 2);
    const double th = turn * std::sin(n / 31), k = tilt * std::sin(n / 29 + 0.5);
    Corners c;
    for (size_t i = 0; i < 4; ++i) {
      const double sx = (i % 2) ? 1 : -1, sy = i < 2 ? -1 : 1;
      const double lx = sx * a * (1 + sy * k), ly = sy * b;
      c[i] = {x + lx * std::cos(th) - ly * std::sin(th), y + lx * std::sin(th) + ly * std::cos(th)};
    }
    return c;
  }
};

struct Composite {
  std::string name;
  std::string movie;  // opencv-doc
  std::string photo;
  std::string after;                    // filters on the composite (lighting, blur), frame counter n
  int coverFirst = -1, coverLast = -1;  // one corner covered
  int barFirst = -1, barLast = -1;      // a bar crossing the photo
};

constexpr int kCompositeFrames = 150;

fs::path makeComposite(const fs::path& work, const Composite& c, const Sway& sway) {
  const fs::path out = work / (c.name + ".mp4");
  if (fs::exists(out)) return out;
  const std::string data = QUORVEL_OPENCV_DATA;
  std::string persp = "perspective=sense=destination:eval=frame";
  for (size_t i = 0; i < 4; ++i) {
    // The filter's frame counter `on` is n + 1 for frame n.
    persp += ":x" + std::to_string(i) + "='" + sway.part(i, false, "(on-1)") + "'";
    persp += ":y" + std::to_string(i) + "='" + sway.part(i, true, "(on-1)") + "'";
  }
  // The movie is read as 30 frames a second, the rate of the photo and of the clip.
  std::string inputs = "-r 30 -i " + data + "/" + c.movie + " -loop 1 -framerate 30 -i " + data + "/" + c.photo;
  const std::string margin = std::to_string(static_cast<int>(kMargin));
  std::string graph = "[0]scale=1920:1080,format=rgba[bg];[1]scale=1920:1080,format=rgba,pad=w=iw+2*" + margin +
                      ":h=ih+2*" + margin + ":x=" + margin + ":y=" + margin + ":color=black@0," + persp +
                      "[p];[bg][p]overlay=shortest=1";
  if (c.coverFirst >= 0) {
    // A 240 px square of another photo over the upper-right corner, following it.
    inputs += " -loop 1 -framerate 30 -i " + data + "/fruits.jpg";
    graph += "[v];[2]scale=240:240[c];[v][c]overlay=eval=frame:x='" + sway.part(1, false, "n") + "-120':y='" +
             sway.part(1, true, "n") + "-120':enable='between(n," + std::to_string(c.coverFirst) + "," +
             std::to_string(c.coverLast) + ")'";
  }
  if (c.barFirst >= 0) {
    // A dark bar, 140 px wide, sweeping across the photo from left to right.
    const std::string bar = c.coverFirst >= 0 ? "3" : "2";
    inputs += " -f lavfi -i color=c=0x202020:s=140x1080:r=30";
    graph += "[w];[w][" + bar + "]overlay=eval=frame:x='600+80*(n-" + std::to_string(c.barFirst) +
             ")':y=0:enable='between(n," + std::to_string(c.barFirst) + "," + std::to_string(c.barLast) + ")'";
  }
  if (!c.after.empty()) graph += "," + c.after;
  shellOrExit("ffmpeg -hide_banner -nostdin -loglevel error -y " + inputs + " -filter_complex \"" + graph +
              ",format=yuv420p\" -frames:v " + std::to_string(kCompositeFrames) +
              " -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p " + out.string());
  return out;
}

void runComposite(const fs::path& work, const Composite& c, const std::string& bin, const std::string& peer) {
  const Sway sway;
  const fs::path clip = makeComposite(work, c, sway);
  std::vector<std::optional<Corners>> truth;
  std::vector<bool> inView;
  for (int n = 0; n < kCompositeFrames; ++n) {
    truth.push_back(sway.photoAt(n));
    const bool covered = (n >= c.coverFirst && n <= c.coverLast) || (n >= c.barFirst && n <= c.barLast);
    inView.push_back(!covered);
  }
  std::printf("%s\n", c.name.c_str());
  auto one = [&](const std::string& who, const std::string& b) {
    const PlanarRun r = trackPlanar(b, clip, cornersFlag(*truth[0]));
    printFigures(who, figuresOf(r.out["frames"], truth, 0, truth.size(), inView));
    printSpeed(who, r);
    writeErrors(work / (c.name + "-" + who + ".txt"), r.out["frames"], truth);
  };
  one("ours", bin);
  if (!peer.empty()) one("peer", peer);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvel-planar-real-bench";
  const std::string peer = argc > 2 ? argv[2] : "";
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  fs::create_directories(work);
  const std::string bin = QUORVEL_VISION_BIN;

  if (wanted("mire")) runMire(work, bin, peer);
  // Light falling to half and back over frames 40–100: out = g·in with g from 1 to 0.5.
  const std::string dip =
      "eq=eval=frame:contrast='1-0.5*between(n,40,100)*pow(sin(PI*(n-40)/60),2)':"
      "brightness='-0.25*between(n,40,100)*pow(sin(PI*(n-40)/60),2)'";
  const std::vector<Composite> composites = {
      {"walkers-light-dip", "vtest.avi", "starry_night.jpg", dip, -1, -1, -1, -1},
      {"film-motion-blur", "Megamind.avi", "messi5.jpg", "gblur=sigma=5:sigmaV=0.01:enable='between(n,60,79)'", -1, -1,
       -1, -1},
      {"walkers-covers", "vtest.avi", "building.jpg", "", 50, 69, 100, 114},
  };
  for (const Composite& c : composites) {
    if (wanted(c.name)) runComposite(work, c, bin, peer);
  }
  return 0;
}
