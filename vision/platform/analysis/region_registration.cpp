// Region registration: inverse-compositional Gauss-Newton on the pixels inside the region's
// quad, coarse to fine over a shared luma pyramid, with the current pixels' gain and offset
// matched to the reference at every step (lighting may change between the two frames).
//
// The reference side is fixed for the whole alignment, so its gradients are computed once per
// level; each step then samples the current level at the warped points only and solves the
// normal equations with robust weights, so pixels that do not move with the plane (another
// object inside the quad, a passing hand) lose their say. An optional search first places the
// region by normalised cross-correlation of its predicted appearance over a window of a coarse
// level. With a surround, every level also judges the ring around the quad cell by cell and
// aligns the region again together with the cells that move with it.
//
// Coordinates inside: "frame" coordinates are pixels of the full frame with the origin at the
// top-left corner of the top-left pixel (y down). Each halving centres its pixel i on pixel 2i of
// the level below, so frame point p lies at (p − 0.5) / 2^k on level k.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/analysis_support.h"
#include "frame/region_registration.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace {
struct RegionTemplate;
// What a region's template on one level depends on.
struct TemplateKey {
  std::array<cv::Point2d, 4> corners;  // on the level
  int level = 0;
  bool translationOnly = false;
  double surround = 1;  // above 1: the ring around the region out to the quad grown by this factor
  bool operator==(const TemplateKey& o) const {
    return corners == o.corners && level == o.level && translationOnly == o.translationOnly && surround == o.surround;
  }
};
}  // namespace

struct LumaPyramid::Levels {
  std::vector<cv::Mat> gray;  // CV_8U; level k is the frame halved k times
  int width = 0;
  int height = 0;
  // Templates of regions already registered from this frame: the first frame's region is
  // registered from every later frame. A few at most; the tool works on one thread.
  mutable std::vector<std::pair<TemplateKey, std::shared_ptr<const RegionTemplate>>> templates;
};

namespace {

// Levels stop halving once the shorter side would drop below this.
constexpr int kMinLevelSide = 24;
// The finest level worked at is the first on which the region's longer side is at most this:
// finer levels cost more than they add to an answer already well under a pixel. A shift only
// predicts where the region went, for the homography to refine, so it stops coarser.
constexpr double kFineSide = 300;
constexpr double kShiftFineSide = 150;
// The coarsest level worked at keeps at least this many pixels on the region's shorter side.
constexpr double kCoarseSide = 20;
// Fewest region pixels a level needs to be worth a step, and most it samples (a grid stride
// thins larger sets).
constexpr int kMinPoints = 48;
constexpr int kMaxPoints = 40000;
// Region pixels closer than this to the quad's outline are left out: their gradients mix in
// the background.
constexpr int kInset = 2;
// Below this standard deviation (0…255) there is nothing to register.
constexpr double kFlatStdDev = 2.0;
constexpr double kMinCorrelation = 0.5;
// Residuals beyond this many robust spreads (1.4826 × the median residual) get no weight. The
// spread is never taken below the floor (grey levels): compression noise and resampling leave
// residuals of that size on an aligned region, and cutting them slows the steps to a crawl.
constexpr double kTukeyCutoff = 4.685;
constexpr double kNoiseFloor = 20.0;
// A step is done when no corner of the region moves by more than this (pixels of the level).
constexpr double kStepDone = 0.01;
constexpr int kCoarseSteps = 40;
constexpr int kFineSteps = 15;
// More than this fraction of the region outside the current frame leaves too little to align.
constexpr double kMinInside = 0.4;
// The search works on the first level where the region's longer side is at most this.
constexpr double kSearchSide = 48;
// The surround (the ring around the region, options.surround) is judged in square cells, about
// this many across its bounding box and never smaller than this side. It starts this many pixels
// of the level outside the region's outline, so that where the region's edge is all there is to
// see (a picture pasted on another) the edge alone does not speak for the surround.
constexpr double kCellsAcross = 10;
constexpr int kMinCellSide = 6;
constexpr int kOutlineBand = 2;
// A cell is judged when it holds this many points inside the current frame and varies by this
// much (grey levels) in both frames; it agrees with an alignment when it then correlates at least
// this well, and better by this margin than where it stood in the reference frame.
constexpr int kMinCellPoints = 16;
constexpr double kCellTexture = 5.0;
constexpr double kCellAgreement = 0.7;
constexpr double kStillMargin = 0.05;
// Cells are judged on at most this many of the surround's points, and a joint alignment samples
// at most this many of them (a grid stride thins larger sets).
constexpr size_t kJudgedPoints = 8000;
constexpr int kMaxSurroundPoints = 20000;
// A joint alignment of the region and its agreeing cells is kept only when at least this share
// of the judged cells agree with its answer: a surround that mostly moves otherwise is not the
// region's surface, and the few cells that happen to agree would only pull. It is repeated at
// most this many times while more cells come to agree.
constexpr double kMinAgreeingShare = 0.3;
constexpr int kSurroundRounds = 2;
// The region's own pixels may leave their starting point for a fit elsewhere that the surround
// does not share; the surround then starts from where it agreed best, provided the region's
// misfit there (1 − correlation) is at most this many times its misfit where it went.
constexpr double kStartSlack = 1.5;

using Mat3 = cv::Matx33d;

Mat3 levelMap(int level) {
  const double s = std::ldexp(1.0, -level);
  return {s, 0, -0.5 * s, 0, s, -0.5 * s, 0, 0, 1};
}

cv::Point2d apply(const Mat3& m, cv::Point2d p) {
  const double w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
  return {(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)) / w, (m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)) / w};
}

bool finite(const Mat3& m) {
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(m.val[i])) return false;
  }
  return true;
}

using Corners = std::array<cv::Point2d, 4>;

// Frame coordinates of bottom-left corners.
Corners frameCorners(const RegionCorners& c, int height) {
  Corners out;
  for (size_t i = 0; i < 4; ++i) out[i] = {c[i].x, height - c[i].y};
  return out;
}

bool finiteCorners(const RegionCorners& c) {
  return std::all_of(c.begin(), c.end(), [](RegionPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}

// Corners within a few frame sizes of the frame: farther ones leave nothing to register (and
// would overflow the pixel arithmetic).
bool nearFrame(const RegionCorners& c, const LumaPyramid& frame) {
  const double reach = 4.0 * std::max(frame.width(), frame.height());
  return std::all_of(c.begin(), c.end(),
                     [&](RegionPoint p) { return std::abs(p.x) <= reach && std::abs(p.y) <= reach; });
}

// The homography taking four points onto four others; nothing when they are degenerate.
std::optional<Mat3> homographyBetween(const Corners& from, const Corners& to) {
  cv::Mat a(8, 8, CV_64F), b(8, 1, CV_64F), h;
  for (int i = 0; i < 4; ++i) {
    const double x = from[static_cast<size_t>(i)].x, y = from[static_cast<size_t>(i)].y;
    const double u = to[static_cast<size_t>(i)].x, v = to[static_cast<size_t>(i)].y;
    const double r0[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
    const double r1[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
    for (int k = 0; k < 8; ++k) {
      a.at<double>(2 * i, k) = r0[k];
      a.at<double>(2 * i + 1, k) = r1[k];
    }
    b.at<double>(2 * i) = u;
    b.at<double>(2 * i + 1) = v;
  }
  if (!cv::solve(a, b, h, cv::DECOMP_LU)) return std::nullopt;
  const double* v = h.ptr<double>();
  Mat3 m(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], 1);
  if (!finite(m)) return std::nullopt;
  return m;
}

cv::Rect2d boundsOf(const Corners& c) {
  double x0 = c[0].x, x1 = c[0].x, y0 = c[0].y, y1 = c[0].y;
  for (const cv::Point2d& p : c) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// The region's pixels on one level of the reference pyramid, with what every step needs.
struct RegionTemplate {
  std::vector<cv::Point2f> points;  // level pixel coordinates
  std::vector<float> values;
  std::vector<std::array<float, 8>> steepest;  // d(value)/d(parameter) for the eight parameters
  cv::Point2d centre;
  double scale = 1;  // parameters act on (p − centre) / scale, which keeps the system well conditioned
  double stdDev = 0;
  // A surround's points fall in square cells of the level, each judged on its own; empty for a
  // region's own template.
  std::vector<int> cell;
  int cellCount = 0;
  // A thinned copy of a surround's points for judging its cells, which needs far fewer than an
  // alignment; null when the points are few enough as they are.
  std::shared_ptr<const RegionTemplate> sparse;
};

// Pixel centres strictly inside the quad (outline p0, p1, p3, p2) by at least kInset, inside
// the image by one pixel for the gradient.
cv::Mat filledQuad(const Corners& q, const cv::Rect& box) {
  cv::Mat mask = cv::Mat::zeros(box.size(), CV_8U);
  constexpr int kShift = 4;
  std::array<cv::Point, 4> outline;
  const size_t order[4] = {0, 1, 3, 2};
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2d p = q[order[i]] - cv::Point2d(box.x, box.y);
    outline[i] = cv::Point(static_cast<int>(std::lround(p.x * (1 << kShift))),
                           static_cast<int>(std::lround(p.y * (1 << kShift))));
  }
  const cv::Point* pts = outline.data();
  const int n = 4;
  cv::fillPoly(mask, &pts, &n, 1, cv::Scalar(255), cv::LINE_8, kShift);
  return mask;
}

cv::Mat regionMask(const Corners& q, const cv::Size& image, cv::Rect& box) {
  const cv::Rect2d b = boundsOf(q);
  const cv::Rect whole(1, 1, image.width - 2, image.height - 2);
  box = cv::Rect(cv::Point(static_cast<int>(std::floor(b.x)) - 1, static_cast<int>(std::floor(b.y)) - 1),
                 cv::Point(static_cast<int>(std::ceil(b.x + b.width)) + 2,
                           static_cast<int>(std::ceil(b.y + b.height)) + 2)) &
        whole;
  if (box.width <= 0 || box.height <= 0) return {};
  cv::Mat mask = filledQuad(q, box);
  cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kInset + 1, 2 * kInset + 1)));
  return mask;
}

// The pixels of `mask` (over `box` of the level) with their steepest-descent rows, the
// parameters acting about `centre` and `scale` when given, else about the points' own centre.
// With `cellSide`, each point is also given the square cell of the box it falls in.
std::optional<RegionTemplate> templateOfMask(const cv::Mat& level, const cv::Mat& mask, const cv::Rect& box,
                                             bool translationOnly, const RegionTemplate* frameOf, int cellSide,
                                             int maxPoints) {
  const int count = cv::countNonZero(mask);
  if (count < kMinPoints) return std::nullopt;
  const int stride = count > maxPoints ? static_cast<int>(std::ceil(std::sqrt(count / double(maxPoints)))) : 1;

  RegionTemplate t;
  const int cellsAcross = cellSide > 0 ? (mask.cols + cellSide - 1) / cellSide : 0;
  if (cellSide > 0) t.cellCount = cellsAcross * ((mask.rows + cellSide - 1) / cellSide);
  t.points.reserve(static_cast<size_t>(count / (stride * stride) + box.width));
  double sum = 0, sumSq = 0, cx = 0, cy = 0;
  for (int r = 0; r < mask.rows; r += stride) {
    const uint8_t* m = mask.ptr<uint8_t>(r);
    const int y = box.y + r;
    const uint8_t* row = level.ptr<uint8_t>(y);
    for (int c = 0; c < mask.cols; c += stride) {
      if (!m[c]) continue;
      const int x = box.x + c;
      t.points.emplace_back(static_cast<float>(x), static_cast<float>(y));
      const float v = row[x];
      t.values.push_back(v);
      if (cellSide > 0) t.cell.push_back((r / cellSide) * cellsAcross + c / cellSide);
      sum += v;
      sumSq += double(v) * v;
      cx += x;
      cy += y;
    }
  }
  const double n = static_cast<double>(t.points.size());
  if (n < kMinPoints) return std::nullopt;
  const double mean = sum / n;
  t.stdDev = std::sqrt(std::max(0.0, sumSq / n - mean * mean));
  t.centre = frameOf ? frameOf->centre : cv::Point2d(cx / n, cy / n);
  t.scale = frameOf ? frameOf->scale : std::max(box.width, box.height) / 2.0;

  t.steepest.resize(t.points.size());
  const size_t step = level.step1();
  for (size_t i = 0; i < t.points.size(); ++i) {
    const int x = static_cast<int>(t.points[i].x), y = static_cast<int>(t.points[i].y);
    const uint8_t* p = level.ptr<uint8_t>(y) + x;
    const double gx = 0.5 * (double(p[1]) - double(p[-1]));
    const double gy = 0.5 * (double(p[step]) - double(p[-static_cast<ptrdiff_t>(step)]));
    const double xn = (x - t.centre.x) / t.scale, yn = (y - t.centre.y) / t.scale;
    const double radial = gx * xn + gy * yn;
    std::array<double, 8> sd{gx * xn, gy * xn, gx * yn, gy * yn, gx, gy, -xn * radial, -yn * radial};
    if (translationOnly) sd = {0, 0, 0, 0, gx, gy, 0, 0};
    for (size_t k = 0; k < 8; ++k) {
      sd[k] *= t.scale;
      t.steepest[i][k] = static_cast<float>(sd[k]);
    }
  }
  return t;
}

std::optional<RegionTemplate> makeTemplate(const cv::Mat& level, const Corners& q, bool translationOnly) {
  cv::Rect box;
  const cv::Mat mask = regionMask(q, level.size(), box);
  if (mask.empty()) return std::nullopt;
  return templateOfMask(level, mask, box, translationOnly, nullptr, 0, kMaxPoints);
}

// Every k-th point of `t`, k chosen to leave at most `count`.
std::shared_ptr<const RegionTemplate> thinned(const RegionTemplate& t, size_t count) {
  const size_t k = (t.points.size() + count - 1) / count;
  auto out = std::make_shared<RegionTemplate>();
  out->centre = t.centre;
  out->scale = t.scale;
  out->stdDev = t.stdDev;
  out->cellCount = t.cellCount;
  for (size_t i = 0; i < t.points.size(); i += k) {
    out->points.push_back(t.points[i]);
    out->values.push_back(t.values[i]);
    out->steepest.push_back(t.steepest[i]);
    out->cell.push_back(t.cell[i]);
  }
  return out;
}

// The ring between the region's own pixels and the quad grown by `grow` about its centroid, in
// cells, with its parameters acting in the frame of the region's template `core`.
std::optional<RegionTemplate> makeSurroundTemplate(const cv::Mat& level, const Corners& q, double grow,
                                                   const RegionTemplate& core) {
  cv::Point2d c(0, 0);
  for (const cv::Point2d& p : q) c += p * 0.25;
  Corners grown;
  for (size_t i = 0; i < 4; ++i) grown[i] = c + (q[i] - c) * grow;
  cv::Rect box;
  cv::Mat mask = regionMask(grown, level.size(), box);
  if (mask.empty()) return std::nullopt;
  // Neither the region's own pixels nor a band along its outline: where the region's edge is all
  // there is to see, as a picture pasted on another, the edge alone would speak for the surround.
  cv::Mat own = filledQuad(q, box);
  const int band = 2 * (kInset + kOutlineBand) + 1;
  cv::dilate(own, own, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(band, band)));
  mask.setTo(0, own);
  const int side = std::max(kMinCellSide, static_cast<int>(std::ceil(std::max(box.width, box.height) / kCellsAcross)));
  return templateOfMask(level, mask, box, false, &core, side, kMaxSurroundPoints);
}

struct Sampled {
  std::vector<float> values;
  std::vector<uint8_t> inside;
  size_t count = 0;
  double correlation = 0;
  double gain = 1;
  double offset = 0;
  bool flat = false;
};

// The current level at the warped template points, bilinearly; with the gain and offset that
// bring its mean and spread onto the template's over the same points.
Sampled sample(const RegionTemplate& t, const cv::Mat& level, const Mat3& w) {
  Sampled s;
  const size_t n = t.points.size();
  s.values.resize(n);
  s.inside.assign(n, 0);
  const float maxX = static_cast<float>(level.cols - 1), maxY = static_cast<float>(level.rows - 1);
  const size_t step = level.step1();
  const uint8_t* base = level.data;
  double st = 0, sc = 0, stt = 0, scc = 0, stc = 0;
  const float w00 = static_cast<float>(w(0, 0)), w01 = static_cast<float>(w(0, 1)), w02 = static_cast<float>(w(0, 2));
  const float w10 = static_cast<float>(w(1, 0)), w11 = static_cast<float>(w(1, 1)), w12 = static_cast<float>(w(1, 2));
  const double w20 = w(2, 0), w21 = w(2, 1), w22 = w(2, 2);
  for (size_t i = 0; i < n; ++i) {
    const float px = t.points[i].x, py = t.points[i].y;
    const float inv = static_cast<float>(1.0 / (w20 * px + w21 * py + w22));
    const float x = (w00 * px + w01 * py + w02) * inv;
    const float y = (w10 * px + w11 * py + w12) * inv;
    if (!(x >= 0 && y >= 0 && x < maxX && y < maxY)) continue;
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const float fx = x - x0, fy = y - y0;
    const uint8_t* p = base + static_cast<size_t>(y0) * step + static_cast<size_t>(x0);
    const float top = p[0] + fx * (float(p[1]) - float(p[0]));
    const float bottom = p[step] + fx * (float(p[step + 1]) - float(p[step]));
    const float v = top + fy * (bottom - top);
    s.values[i] = v;
    s.inside[i] = 1;
    ++s.count;
    const double tv = t.values[i];
    st += tv;
    sc += v;
    stt += tv * tv;
    scc += double(v) * v;
    stc += tv * v;
  }
  if (s.count == 0) return s;
  const double k = static_cast<double>(s.count);
  const double mt = st / k, mc = sc / k;
  const double vt = std::max(0.0, stt / k - mt * mt), vc = std::max(0.0, scc / k - mc * mc);
  const double cov = stc / k - mt * mc;
  if (std::sqrt(vc) < kFlatStdDev || std::sqrt(vt) < kFlatStdDev) {
    s.flat = true;
    return s;
  }
  s.correlation = cov / std::sqrt(vt * vc);
  s.gain = std::sqrt(vt / vc);
  s.offset = mt - s.gain * mc;
  return s;
}

// The weighted normal equations of one step over parameters first … first + P − 1: Σ w·sd·sdᵀ
// and (into rhs) Σ w·sd·e, with Tukey weights w of the residuals e.
template <int P>
cv::Matx<double, 8, 8> weightedSystem(const RegionTemplate& t, const Sampled& s, float invCutoff, int first,
                                      std::array<double, 8>& rhs) {
  // Float sums over short runs, gathered in double: fast, and exact enough for a step.
  std::array<double, P * P> total{};
  std::array<double, P> totalRhs{};
  std::array<float, P * P> run{};
  std::array<float, P> runRhs{};
  int inRun = 0;
  auto flush = [&] {
    for (size_t k = 0; k < run.size(); ++k) total[k] += run[k];
    for (size_t k = 0; k < runRhs.size(); ++k) totalRhs[k] += runRhs[k];
    run.fill(0);
    runRhs.fill(0);
    inRun = 0;
  };
  const size_t offset = static_cast<size_t>(first);
  for (size_t i = 0; i < t.points.size(); ++i) {
    if (!s.inside[i]) continue;
    const float e = static_cast<float>(s.gain * s.values[i] + s.offset) - t.values[i];
    const float u = e * invCutoff;
    if (u * u >= 1) continue;
    const float w = (1 - u * u) * (1 - u * u);
    const float* sd = t.steepest[i].data() + offset;
    for (size_t a = 0; a < P; ++a) {
      const float wa = w * sd[a];
      runRhs[a] += wa * e;
      for (size_t b = 0; b < P; ++b) run[a * P + b] += wa * sd[b];
    }
    if (++inRun == 256) flush();
  }
  flush();
  cv::Matx<double, 8, 8> normal = cv::Matx<double, 8, 8>::zeros();
  for (size_t a = 0; a < P; ++a) {
    rhs[offset + a] = totalRhs[a];
    for (size_t b = 0; b < P; ++b)
      normal(static_cast<int>(offset + a), static_cast<int>(offset + b)) = total[a * P + b];
  }
  return normal;
}

enum class StepEnd { converged, flat, outside, diverged };

// Aligns one level: `w` maps the template's level pixels to the current level's and is updated
// in place.
StepEnd alignLevel(const RegionTemplate& t, const cv::Mat& level, Mat3& w, int maxSteps, bool translationOnly,
                   double& correlation) {
  const Mat3 norm(1 / t.scale, 0, -t.centre.x / t.scale, 0, 1 / t.scale, -t.centre.y / t.scale, 0, 0, 1);
  const Mat3 denorm = norm.inv();
  const int first = translationOnly ? 4 : 0;
  const int count = translationOnly ? 2 : 8;
  const size_t n = t.points.size();
  std::vector<float> residuals;
  residuals.reserve(n);
  for (int stepIndex = 0; stepIndex < maxSteps; ++stepIndex) {
    const Sampled s = sample(t, level, w);
    if (s.flat) return StepEnd::flat;
    if (s.count < kMinPoints || s.count < kMinInside * static_cast<double>(t.points.size())) return StepEnd::outside;
    correlation = s.correlation;
    // Tukey weights on the residuals, scaled by their median: pixels that do not follow the
    // plane (a corner of another object, a passing hand) stop pulling the answer.
    residuals.clear();
    for (size_t i = 0; i < n; ++i) {
      if (s.inside[i]) residuals.push_back(std::abs(static_cast<float>(s.gain * s.values[i] + s.offset) - t.values[i]));
    }
    std::nth_element(residuals.begin(), residuals.begin() + static_cast<ptrdiff_t>(residuals.size() / 2),
                     residuals.end());
    const double spread = std::max(kNoiseFloor, 1.4826 * residuals[residuals.size() / 2]);
    const float invCutoff = static_cast<float>(1.0 / (kTukeyCutoff * spread));
    std::array<double, 8> rhs{};
    const cv::Matx<double, 8, 8> normal = translationOnly ? weightedSystem<2>(t, s, invCutoff, first, rhs)
                                                          : weightedSystem<8>(t, s, invCutoff, first, rhs);
    cv::Mat a(count, count, CV_64F), b(count, 1, CV_64F), p;
    for (int r = 0; r < count; ++r) {
      b.at<double>(r) = rhs[static_cast<size_t>(first + r)];
      for (int c = 0; c < count; ++c) a.at<double>(r, c) = normal(first + r, first + c);
    }
    if (!cv::solve(a, b, p, cv::DECOMP_CHOLESKY)) return StepEnd::diverged;
    std::array<double, 8> d{};
    for (int r = 0; r < count; ++r) d[static_cast<size_t>(first + r)] = p.at<double>(r);
    const Mat3 inc(1 + d[0], d[2], d[4], d[1], 1 + d[3], d[5], d[6], d[7], 1);
    const Mat3 incPixels = denorm * inc * norm;
    w = w * incPixels.inv();
    if (!finite(w)) return StepEnd::diverged;
    // Largest move of the region's extremes under this step.
    double moved = 0;
    for (cv::Point2d corner : {cv::Point2d(-1, -1), cv::Point2d(1, -1), cv::Point2d(-1, 1), cv::Point2d(1, 1)}) {
      const cv::Point2d p0 = apply(denorm, corner);
      moved = std::max(moved, cv::norm(apply(incPixels, p0) - p0));
    }
    if (!std::isfinite(moved)) return StepEnd::diverged;
    if (moved < kStepDone) break;
  }
  const Sampled last = sample(t, level, w);
  if (last.flat) return StepEnd::flat;
  if (last.count < kMinPoints || last.count < kMinInside * static_cast<double>(t.points.size()))
    return StepEnd::outside;
  correlation = last.correlation;
  return StepEnd::converged;
}

// The template of `key` on the reference, made once and kept with the reference's levels.
std::shared_ptr<const RegionTemplate> templateFor(const LumaPyramid::Levels& ref, const TemplateKey& key) {
  constexpr size_t kKept = 12;
  for (const auto& [k, t] : ref.templates) {
    if (k == key) return t;
  }
  const cv::Mat& level = ref.gray[static_cast<size_t>(key.level)];
  std::optional<RegionTemplate> made;
  if (key.surround > 1) {
    TemplateKey own = key;
    own.surround = 1;
    if (const std::shared_ptr<const RegionTemplate> core = templateFor(ref, own)) {
      made = makeSurroundTemplate(level, key.corners, key.surround, *core);
      if (made && made->points.size() > kJudgedPoints) made->sparse = thinned(*made, kJudgedPoints);
    }
  } else {
    made = makeTemplate(level, key.corners, key.translationOnly);
  }
  std::shared_ptr<const RegionTemplate> t = made ? std::make_shared<const RegionTemplate>(std::move(*made)) : nullptr;
  if (ref.templates.size() >= kKept) ref.templates.erase(ref.templates.begin());
  ref.templates.emplace_back(key, t);
  return t;
}

// Which cells of a surround agree with an alignment, and of how many that could be judged.
struct CellVerdict {
  std::vector<uint8_t> agree;
  size_t agreeing = 0;
  size_t judged = 0;
};

// Zero-mean normalised correlation of each cell of a surround with the current level through `w`;
// NaN for cells with too few points inside the frame or too little texture to judge by.
std::vector<double> cellCorrelations(const RegionTemplate& dense, const cv::Mat& level, const Mat3& w) {
  const RegionTemplate& ring = dense.sparse ? *dense.sparse : dense;
  struct CellSums {
    double t = 0, c = 0, tt = 0, cc = 0, tc = 0;
    int n = 0;
  };
  std::vector<CellSums> sums(static_cast<size_t>(ring.cellCount));
  const Sampled s = sample(ring, level, w);
  for (size_t i = 0; i < ring.points.size(); ++i) {
    if (!s.inside[i]) continue;
    CellSums& c = sums[static_cast<size_t>(ring.cell[i])];
    const double tv = ring.values[i], cv = s.values[i];
    c.t += tv;
    c.c += cv;
    c.tt += tv * tv;
    c.cc += cv * cv;
    c.tc += tv * cv;
    ++c.n;
  }
  std::vector<double> ncc(sums.size(), std::nan(""));
  for (size_t k = 0; k < sums.size(); ++k) {
    const CellSums& c = sums[k];
    if (c.n < kMinCellPoints) continue;
    const double vt = c.tt / c.n - (c.t / c.n) * (c.t / c.n), vc = c.cc / c.n - (c.c / c.n) * (c.c / c.n);
    if (vt < kCellTexture * kCellTexture || vc < kCellTexture * kCellTexture) continue;
    ncc[k] = (c.tc / c.n - (c.t / c.n) * (c.c / c.n)) / std::sqrt(vt * vc);
  }
  return ncc;
}

// The cells of a surround that `w` carries onto the current level with the same look, better than
// they match where they stood in the reference frame: a surface that stays put while the region
// moves (the scene behind a card moved by hand) looks alike wherever the region moved little, and
// says nothing about the region. `still` caches those correlations for the level.
CellVerdict agreeingCells(const RegionTemplate& ring, const cv::Mat& level, const Mat3& w,
                          std::optional<std::vector<double>>& still) {
  const std::vector<double> moved = cellCorrelations(ring, level, w);
  CellVerdict v;
  v.agree.assign(moved.size(), 0);
  for (size_t k = 0; k < moved.size(); ++k) {
    if (std::isnan(moved[k])) continue;
    ++v.judged;
    if (moved[k] < kCellAgreement) continue;
    if (!still) still = cellCorrelations(ring, level, Mat3::eye());
    if ((*still)[k] > moved[k] - kStillMargin) continue;
    v.agree[k] = 1;
    ++v.agreeing;
  }
  return v;
}

// The region's template with the surround's points of the agreeing cells added.
RegionTemplate joined(const RegionTemplate& core, const RegionTemplate& ring, const std::vector<uint8_t>& agree) {
  RegionTemplate t = core;
  for (size_t i = 0; i < ring.points.size(); ++i) {
    if (!agree[static_cast<size_t>(ring.cell[i])]) continue;
    t.points.push_back(ring.points[i]);
    t.values.push_back(ring.values[i]);
    t.steepest.push_back(ring.steepest[i]);
  }
  return t;
}

int levelFor(const LumaPyramid::Levels& levels, double side, double target, bool atMost) {
  const int last = static_cast<int>(levels.gray.size()) - 1;
  if (atMost) {
    int level = 0;
    while (level < last && side / std::ldexp(1.0, level) > target) ++level;
    return level;
  }
  int level = last;
  while (level > 0 && side / std::ldexp(1.0, level) < target) --level;
  return level;
}

// Moves `g` (reference frame → current frame) by the shift at which the region's appearance, as
// `g` predicts it, correlates best with a window of the current frame around the prediction.
Mat3 searchForRegion(const LumaPyramid::Levels& ref, const LumaPyramid::Levels& cur, const Corners& region,
                     const Mat3& g, double reach) {
  Corners predicted;
  for (size_t i = 0; i < 4; ++i) predicted[i] = apply(g, region[i]);
  const cv::Rect2d b = boundsOf(predicted);
  const int level = levelFor(cur, std::max(b.width, b.height), kSearchSide, true);
  const cv::Mat& curLevel = cur.gray[static_cast<size_t>(level)];
  const Mat3 map = levelMap(level);
  Corners atLevel;
  for (size_t i = 0; i < 4; ++i) atLevel[i] = apply(map, predicted[i]);
  cv::Rect box;
  const cv::Mat mask = regionMask(atLevel, curLevel.size(), box);
  if (mask.empty() || cv::countNonZero(mask) < kMinPoints) return g;

  // The reference region drawn where `g` puts it, the rest of the patch at the region's mean.
  const Mat3 toPatch = Mat3(1, 0, -box.x, 0, 1, -box.y, 0, 0, 1) * map * g * levelMap(level).inv();
  cv::Mat patch;
  cv::warpPerspective(ref.gray[static_cast<size_t>(level)], patch, cv::Mat(toPatch), box.size(), cv::INTER_LINEAR,
                      cv::BORDER_REPLICATE);
  const cv::Scalar mean = cv::mean(patch, mask);
  patch.setTo(cv::Scalar(std::lround(mean[0])), mask == 0);
  cv::Scalar m, sd;
  cv::meanStdDev(patch, m, sd, mask);
  if (sd[0] < kFlatStdDev) return g;

  const int margin = static_cast<int>(std::ceil(reach * std::max(box.width, box.height)));
  const cv::Rect window = cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
                          cv::Rect(0, 0, curLevel.cols, curLevel.rows);
  if (window.width < box.width || window.height < box.height) return g;
  cv::Mat score;
  cv::matchTemplate(curLevel(window), patch, score, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
  if (!std::isfinite(best)) return g;
  const double k = std::ldexp(1.0, level);
  const double dx = (window.x + at.x - box.x) * k, dy = (window.y + at.y - box.y) * k;
  return Mat3(1, 0, dx, 0, 1, dy, 0, 0, 1) * g;
}

struct Alignment {
  std::optional<Mat3> g;
  AnalysisOutcome outcome = AnalysisOutcome::failed;
  double correlation = 0;
  std::string detail;
};

// The region aligned together with the cells of its surround that agree with `w` (`verdict`),
// repeated while more cells come to agree with the answer; nothing when no cell agrees, the
// alignment fails, or too few of the judged cells agree with its answer.
std::optional<Mat3> alignWithSurround(const RegionTemplate& core, const RegionTemplate& ring, const cv::Mat& level,
                                      Mat3 w, CellVerdict verdict, std::optional<std::vector<double>>& still) {
  std::optional<Mat3> out;
  for (int round = 0; round < kSurroundRounds && verdict.agreeing > 0; ++round) {
    double ignored = 0;
    if (alignLevel(joined(core, ring, verdict.agree), level, w, kFineSteps, false, ignored) != StepEnd::converged)
      break;
    CellVerdict after = agreeingCells(ring, level, w, still);
    if (after.agreeing < kMinAgreeingShare * static_cast<double>(after.judged)) break;
    out = w;
    if (after.agreeing <= verdict.agreeing) break;
    verdict = std::move(after);
  }
  return out;
}

// The region aligned again on this level together with the cells of its surround that agree,
// from `w` (where the region's own alignment went) or from `start` (where it began) when more
// cells agree there and the region fits it nearly as well. A region whose own pixels are nearly
// flat (a dark card with a few dots) is then held by the print and edges around it. Nothing when
// the surround does not hold (see alignWithSurround).
std::optional<Mat3> refineWithSurround(const RegionTemplate& core, const RegionTemplate& ring, const cv::Mat& level,
                                       const Mat3& start, const Mat3& w) {
  std::optional<std::vector<double>> still;
  CellVerdict verdict = agreeingCells(ring, level, w, still);
  // Where the region's alignment stayed within a pixel of its start, the start has nothing else
  // to offer.
  double wandered = 0;
  for (const cv::Point2d& p : {cv::Point2d(-1, -1), cv::Point2d(1, -1), cv::Point2d(-1, 1), cv::Point2d(1, 1)}) {
    const cv::Point2d q = core.centre + p * core.scale;
    wandered = std::max(wandered, cv::norm(apply(w, q) - apply(start, q)));
  }
  if (wandered > 1) {
    CellVerdict fromStart = agreeingCells(ring, level, start, still);
    if (fromStart.agreeing > verdict.agreeing) {
      const double misfitStart = 1 - sample(core, level, start).correlation;
      const double misfit = 1 - sample(core, level, w).correlation;
      if (misfitStart <= kStartSlack * misfit) return alignWithSurround(core, ring, level, start, fromStart, still);
    }
  }
  return alignWithSurround(core, ring, level, w, verdict, still);
}

// Coarse to fine from `g` (reference frame → current frame, frame coordinates).
Alignment alignRegion(const LumaPyramid::Levels& ref, const LumaPyramid::Levels& cur, const Corners& region, Mat3 g,
                      bool translationOnly, double surround = 1) {
  Alignment out;
  const cv::Rect2d b = boundsOf(region);
  const int fine = levelFor(ref, std::max(b.width, b.height), translationOnly ? kShiftFineSide : kFineSide, true);
  const int coarse = std::max(fine, levelFor(ref, std::min(b.width, b.height), kCoarseSide, false));
  bool any = false;
  bool surroundHeld = false;
  for (int level = coarse; level >= fine; --level) {
    const Mat3 map = levelMap(level);
    Corners atLevel;
    for (size_t i = 0; i < 4; ++i) atLevel[i] = apply(map, region[i]);
    const std::shared_ptr<const RegionTemplate> t = templateFor(ref, {atLevel, level, translationOnly});
    if (!t) continue;
    if (t->stdDev < kFlatStdDev) {
      out.outcome = AnalysisOutcome::nothingFound;
      out.detail = "flat region";
      return out;
    }
    any = true;
    const cv::Mat& curLevel = cur.gray[static_cast<size_t>(level)];
    Mat3 w = map * g * map.inv();
    const Mat3 start = w;
    const std::shared_ptr<const RegionTemplate> ring =
        surround > 1 && !translationOnly ? templateFor(ref, {atLevel, level, false, surround}) : nullptr;
    // Once the surround has held on a coarser level, this one starts aligning with it at once.
    std::optional<Mat3> joint;
    if (ring && surroundHeld) {
      std::optional<std::vector<double>> still;
      joint = alignWithSurround(*t, *ring, curLevel, w, agreeingCells(*ring, curLevel, w, still), still);
    }
    if (!joint) {
      const StepEnd end =
          alignLevel(*t, curLevel, w, level == coarse ? kCoarseSteps : kFineSteps, translationOnly, out.correlation);
      switch (end) {
        case StepEnd::converged: break;
        case StepEnd::flat:
          out.outcome = AnalysisOutcome::nothingFound;
          out.detail = "flat current image";
          return out;
        case StepEnd::outside:
          out.outcome = AnalysisOutcome::notConverged;
          out.detail = "region left the frame";
          return out;
        case StepEnd::diverged:
          out.outcome = AnalysisOutcome::notConverged;
          out.detail = "diverged";
          return out;
      }
      if (ring) joint = refineWithSurround(*t, *ring, curLevel, start, w);
    }
    surroundHeld = joint.has_value();
    if (joint) {
      w = *joint;
      // The region's own correlation, as without the surround.
      const Sampled s = sample(*t, curLevel, w);
      if (!s.flat) out.correlation = s.correlation;
    }
    g = map.inv() * w * map;
  }
  if (!any) {
    out.outcome = AnalysisOutcome::emptyImage;
    out.detail = "region too small";
    return out;
  }
  if (!(out.correlation >= kMinCorrelation)) {
    out.outcome = AnalysisOutcome::notConverged;
    out.detail = "correlation " + std::to_string(out.correlation);
    return out;
  }
  if (!finite(g) || std::abs(g(2, 2)) < 1e-12) {
    out.outcome = AnalysisOutcome::nonFinite;
    return out;
  }
  out.g = g * (1.0 / g(2, 2));
  out.outcome = AnalysisOutcome::ok;
  return out;
}

bool usable(const LumaPyramid& reference, const LumaPyramid& current) {
  return !reference.empty() && !current.empty() && reference.width() == current.width() &&
         reference.height() == current.height();
}

}  // namespace

LumaPyramid::LumaPyramid(const PixelBuffer& frame) {
  if (!hasPixels(frame, 2)) return;
  prepareOpenCv();
  auto levels = std::make_shared<Levels>();
  levels->width = frame.width();
  levels->height = frame.height();
  cv::Mat gray;
  cv::cvtColor(matView(frame), gray, cv::COLOR_BGRA2GRAY);
  levels->gray.push_back(gray);
  while (std::min(levels->gray.back().cols, levels->gray.back().rows) >= 2 * kMinLevelSide) {
    cv::Mat half;
    cv::pyrDown(levels->gray.back(), half);
    levels->gray.push_back(half);
  }
  levels_ = std::move(levels);
}

int LumaPyramid::width() const { return levels_ ? levels_->width : 0; }
int LumaPyramid::height() const { return levels_ ? levels_->height : 0; }

AnalysisAnswer<RegionHomography> registerRegionHomography(const LumaPyramid& reference, const RegionCorners& region,
                                                          const LumaPyramid& current, const RegionCorners& guess,
                                                          const RegionRegistrationOptions& options) {
  if (!usable(reference, current)) return unanswered<RegionHomography>(AnalysisOutcome::emptyImage);
  if (!finiteCorners(region) || !finiteCorners(guess)) return unanswered<RegionHomography>(AnalysisOutcome::nonFinite);
  if (!nearFrame(region, reference))
    return unanswered<RegionHomography>(AnalysisOutcome::emptyImage, "region outside the frame");
  if (!nearFrame(guess, current))
    return unanswered<RegionHomography>(AnalysisOutcome::notConverged, "guess outside the frame");
  try {
    const int h = reference.height();
    const Corners from = frameCorners(region, h);
    std::optional<Mat3> g = homographyBetween(from, frameCorners(guess, h));
    if (!g) return unanswered<RegionHomography>(AnalysisOutcome::nonFinite, "degenerate guess");
    if (options.search) *g = searchForRegion(*reference.levels(), *current.levels(), from, *g, options.searchReach);
    Alignment a = alignRegion(*reference.levels(), *current.levels(), from, *g, false, options.surround);
    if (!a.g) return unanswered<RegionHomography>(a.outcome, a.detail);
    // Frame coordinates (y down) to the layer's bottom-left ones.
    const Mat3 flip(1, 0, 0, 0, -1, h, 0, 0, 1);
    Mat3 bl = flip * *a.g * flip;
    bl *= 1.0 / bl(2, 2);
    RegionHomography out;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        out.homography.at(r, c) = static_cast<float>(bl(r, c));
        if (!std::isfinite(out.homography.at(r, c))) return unanswered<RegionHomography>(AnalysisOutcome::nonFinite);
      }
    }
    out.correlation = a.correlation;
    return answered(out);
  } catch (const cv::Exception& e) {
    return unanswered<RegionHomography>(AnalysisOutcome::failed, e.err);
  }
}

AnalysisAnswer<TranslationAlignment> registerRegionTranslation(const LumaPyramid& reference,
                                                               const RegionCorners& region,
                                                               const LumaPyramid& current) {
  if (!usable(reference, current)) return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage);
  if (!finiteCorners(region)) return unanswered<TranslationAlignment>(AnalysisOutcome::nonFinite);
  if (!nearFrame(region, reference)) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::emptyImage, "region outside the frame");
  }
  try {
    const Corners from = frameCorners(region, reference.height());
    Alignment a = alignRegion(*reference.levels(), *current.levels(), from, Mat3::eye(), true);
    if (!a.g) return unanswered<TranslationAlignment>(a.outcome, a.detail);
    return answered(TranslationAlignment{(*a.g)(0, 2), -(*a.g)(1, 2)});
  } catch (const cv::Exception& e) {
    return unanswered<TranslationAlignment>(AnalysisOutcome::failed, e.err);
  }
}

}  // namespace quorvel::vision
