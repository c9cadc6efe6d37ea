#include "support/dot_target.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>

namespace quorvel::testing {
namespace {

// White print is far above this, the black square far below it, whatever the exposure.
constexpr int kBright = 160;
// A dot's blurred rim reaches this far past its thresholded pixels; the ring around it that must
// be dark starts beyond, at least this wide: its pixels this dark on average, and at most this
// fraction of them as bright as print (glare, or the edge of the square seen at a slant).
constexpr int kRim = 2;
constexpr int kMinRing = 3;
constexpr double kDarkRingMean = 110;
constexpr double kMaxBrightInRing = 0.03;
// A dot fills this much of its bounding box at least (a disc fills π/4).
constexpr double kMinFill = 0.55;
// Sizes: the smallest speck that is a dot, and the small dots' area against the large one's.
constexpr int kMinDotArea = 6;
constexpr double kMinSmallRatio = 0.03;
constexpr double kMaxSmallRatio = 0.25;
// The small dots lie this many of the large dot's radii from its centre, at least and at most.
constexpr double kMinReach = 1.5;
constexpr double kMaxReach = 6;
// At most this many candidates for the small dots are weighed, and the four chosen differ in
// area by less than this factor.
constexpr size_t kMaxCandidates = 12;
constexpr double kMaxSizeSpread = 3;
// The large dot covers this share of the small dots' quad at least and at most, and its centroid
// lies within this fraction of the quad's diagonal from where the diagonals cross.
constexpr double kMinLargeShare = 0.06;
constexpr double kMaxLargeShare = 0.45;
constexpr double kMaxCentreOffset = 0.08;

std::string readToken(std::istream& in) {
  std::string token;
  while (in >> token) {
    if (token[0] != '#') return token;
    std::string rest;
    std::getline(in, rest);
  }
  return {};
}

struct Blob {
  int area = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive bounds
  DotPoint centre;
};

// Bright components that are round and sit on dark print, with intensity-weighted centroids.
std::vector<Blob> darkRimmedBlobs(const GrayImage& img) {
  const int w = img.width, h = img.height;
  std::vector<int> label(static_cast<size_t>(w) * static_cast<size_t>(h), -1);
  std::vector<Blob> found;
  std::vector<int> stack;
  auto at = [&](int x, int y) {
    return img.pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
  };
  int next = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t start = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      if (at(x, y) < kBright || label[start] >= 0) continue;
      Blob b{0, x, y, x, y, {}};
      const int id = next++;
      label[start] = id;
      stack.assign(1, static_cast<int>(start));
      bool touchesEdge = false;
      while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        const int px = i % w, py = i / w;
        ++b.area;
        b.x0 = std::min(b.x0, px);
        b.x1 = std::max(b.x1, px);
        b.y0 = std::min(b.y0, py);
        b.y1 = std::max(b.y1, py);
        if (px == 0 || py == 0 || px == w - 1 || py == h - 1) touchesEdge = true;
        const int nx[4] = {px - 1, px + 1, px, px};
        const int ny[4] = {py, py, py - 1, py + 1};
        for (int k = 0; k < 4; ++k) {
          if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
          const size_t j = static_cast<size_t>(ny[k]) * static_cast<size_t>(w) + static_cast<size_t>(nx[k]);
          if (label[j] >= 0 || at(nx[k], ny[k]) < kBright) continue;
          label[j] = id;
          stack.push_back(static_cast<int>(j));
        }
      }
      if (touchesEdge || b.area < kMinDotArea) continue;
      const int bw = b.x1 - b.x0 + 1, bh = b.y1 - b.y0 + 1;
      if (b.area < kMinFill * bw * bh || std::max(bw, bh) > 3 * std::min(bw, bh)) continue;
      // The ring: past the dot's blurred rim (two pixels out), a band a fifth of the dot's size
      // wide (at least kMinRing).
      const int ring = std::max(kMinRing, std::max(bw, bh) / 5);
      const int rx0 = b.x0 - kRim - ring, rx1 = b.x1 + kRim + ring, ry0 = b.y0 - kRim - ring, ry1 = b.y1 + kRim + ring;
      if (rx0 < 0 || ry0 < 0 || rx1 >= w || ry1 >= h) continue;
      double ringSum = 0;
      int ringCount = 0, ringBright = 0;
      for (int yy = ry0; yy <= ry1; ++yy) {
        for (int xx = rx0; xx <= rx1; ++xx) {
          if (xx >= b.x0 - kRim && xx <= b.x1 + kRim && yy >= b.y0 - kRim && yy <= b.y1 + kRim) continue;
          const int v = at(xx, yy);
          ringSum += v;
          ringBright += v >= kBright;
          ++ringCount;
        }
      }
      const double dark = ringSum / ringCount;
      if (dark > kDarkRingMean || ringBright > kMaxBrightInRing * ringCount) continue;
      // Centroid of the brightness above the dark print over the box grown by the rim, so the
      // dot's blurred rim counts as much as the light it carries.
      double sw = 0, sx = 0, sy = 0;
      for (int yy = b.y0 - kRim; yy <= b.y1 + kRim; ++yy) {
        for (int xx = b.x0 - kRim; xx <= b.x1 + kRim; ++xx) {
          const double v = std::max(0.0, at(xx, yy) - dark);
          sw += v;
          sx += v * (xx + 0.5);
          sy += v * (yy + 0.5);
        }
      }
      if (sw <= 0) continue;
      b.centre = {sx / sw, sy / sw};
      found.push_back(b);
    }
  }
  return found;
}

double cross(DotPoint o, DotPoint a, DotPoint b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// The corners sorted by angle around their centre.
DotCorners aroundCentre(DotCorners c) {
  const double mx = (c[0].x + c[1].x + c[2].x + c[3].x) / 4, my = (c[0].y + c[1].y + c[2].y + c[3].y) / 4;
  std::sort(c.begin(), c.end(),
            [&](DotPoint a, DotPoint b) { return std::atan2(a.y - my, a.x - mx) < std::atan2(b.y - my, b.x - mx); });
  return c;
}

// Convex, and `inside` within it: the same turn at every corner and towards it from every edge.
bool convexAround(const DotCorners& c, DotPoint inside) {
  double sign = 0;
  for (size_t i = 0; i < 4; ++i) {
    const DotPoint a = c[i], b = c[(i + 1) % 4], d = c[(i + 2) % 4];
    const double turn = cross(a, b, d), side = cross(a, b, inside);
    if (sign == 0) sign = turn > 0 ? 1 : -1;
    if (turn * sign <= 0 || side * sign <= 0) return false;
  }
  return true;
}

// Where the diagonals of the quad (corners in outline order) cross.
std::optional<DotPoint> diagonalsCrossing(const DotCorners& q) {
  const double dx1 = q[2].x - q[0].x, dy1 = q[2].y - q[0].y, dx2 = q[3].x - q[1].x, dy2 = q[3].y - q[1].y;
  const double det = dx1 * dy2 - dy1 * dx2;
  if (std::abs(det) < 1e-9) return std::nullopt;
  const double t = ((q[1].x - q[0].x) * dy2 - (q[1].y - q[0].y) * dx2) / det;
  return DotPoint{q[0].x + t * dx1, q[0].y + t * dy1};
}

}  // namespace

GrayImage readPgm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in || readToken(in) != "P5") throw std::runtime_error("not a binary PGM: " + file.string());
  GrayImage img;
  const std::string w = readToken(in), h = readToken(in), maxValue = readToken(in);
  img.width = std::stoi(w);
  img.height = std::stoi(h);
  if (img.width <= 0 || img.height <= 0 || maxValue != "255")
    throw std::runtime_error("unsupported PGM: " + file.string());
  in.get();  // the single white-space character before the pixels
  img.pixels.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height));
  in.read(reinterpret_cast<char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
  if (!in) throw std::runtime_error("truncated PGM: " + file.string());
  return img;
}

std::optional<DotCorners> findDotTargetCorners(const GrayImage& frame) {
  std::vector<Blob> blobs = darkRimmedBlobs(frame);
  if (blobs.size() < 5) return std::nullopt;
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.area > b.area; });
  const Blob& large = blobs[0];
  const double radius = std::sqrt(large.area / M_PI);
  std::vector<Blob> small;
  for (size_t i = 1; i < blobs.size(); ++i) {
    const double ratio = static_cast<double>(blobs[i].area) / large.area;
    const double reach = std::hypot(blobs[i].centre.x - large.centre.x, blobs[i].centre.y - large.centre.y) / radius;
    if (ratio >= kMinSmallRatio && ratio <= kMaxSmallRatio && reach >= kMinReach && reach <= kMaxReach) {
      small.push_back(blobs[i]);
    }
  }
  if (small.size() < 4 || small.size() > kMaxCandidates) return std::nullopt;
  // Of every four candidates that make a convex quad around the large dot, alike in size, the four
  // whose diagonals cross nearest the large dot: it is printed at the target's centre, and the
  // crossing of the diagonals is where the centre lies in any view of the plane.
  std::optional<DotCorners> best;
  double bestOffset = kMaxCentreOffset;
  const size_t n = small.size();
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      for (size_t c = b + 1; c < n; ++c) {
        for (size_t d = c + 1; d < n; ++d) {
          const std::array<const Blob*, 4> four = {&small[a], &small[b], &small[c], &small[d]};
          int lo = four[0]->area, hi = four[0]->area;
          for (const Blob* f : four) {
            lo = std::min(lo, f->area);
            hi = std::max(hi, f->area);
          }
          if (hi > kMaxSizeSpread * lo) continue;
          const DotCorners q = aroundCentre({four[0]->centre, four[1]->centre, four[2]->centre, four[3]->centre});
          if (!convexAround(q, large.centre)) continue;
          const double area = 0.5 * std::abs(cross(q[0], q[1], q[2]) + cross(q[0], q[2], q[3]));
          if (large.area < kMinLargeShare * area || large.area > kMaxLargeShare * area) continue;
          const std::optional<DotPoint> centre = diagonalsCrossing(q);
          if (!centre) continue;
          const double diagonal =
              std::max(std::hypot(q[2].x - q[0].x, q[2].y - q[0].y), std::hypot(q[3].x - q[1].x, q[3].y - q[1].y));
          const double offset = std::hypot(centre->x - large.centre.x, centre->y - large.centre.y) / diagonal;
          if (offset >= bestOffset) continue;
          bestOffset = offset;
          best = q;
        }
      }
    }
  }
  return best;
}

DotCorners orderCornersUpright(const DotCorners& corners) {
  DotCorners c = corners;
  std::sort(c.begin(), c.end(), [](DotPoint a, DotPoint b) { return a.y < b.y; });
  if (c[0].x > c[1].x) std::swap(c[0], c[1]);
  if (c[2].x > c[3].x) std::swap(c[2], c[3]);
  return c;
}

DotCorners orderCornersLike(const DotCorners& corners, const DotCorners& previous) {
  // Outline order of upper-left, upper-right, lower-left, lower-right is 0, 1, 3, 2.
  constexpr size_t kOutline[4] = {0, 1, 3, 2};
  const DotCorners around = aroundCentre(corners);
  DotCorners best{};
  double bestCost = INFINITY;
  for (int dir : {1, -1}) {
    for (size_t shift = 0; shift < 4; ++shift) {
      DotCorners c{};
      double cost = 0;
      for (size_t k = 0; k < 4; ++k) {
        const size_t j = (shift + static_cast<size_t>(4 + dir * static_cast<int>(k))) % 4;
        c[kOutline[k]] = around[j];
        cost += std::hypot(around[j].x - previous[kOutline[k]].x, around[j].y - previous[kOutline[k]].y);
      }
      if (cost < bestCost) {
        bestCost = cost;
        best = c;
      }
    }
  }
  return best;
}

std::vector<std::optional<DotCorners>> trackDotTarget(const std::vector<std::filesystem::path>& frames) {
  std::vector<std::optional<DotCorners>> truth;
  std::optional<DotCorners> last;
  for (const std::filesystem::path& f : frames) {
    std::optional<DotCorners> c = findDotTargetCorners(readPgm(f));
    if (c) {
      c = last ? orderCornersLike(*c, *last) : orderCornersUpright(*c);
      last = c;
    }
    truth.push_back(c);
  }
  return truth;
}

}  // namespace quorvel::testing
