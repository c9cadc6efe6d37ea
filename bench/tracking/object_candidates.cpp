/*
 * Puts three box trackers behind one call signature so that a benchmark can drive them alike. An
 * engine does the tracking through init and update, and wrap turns it into a callable that keeps
 * the frames and boxes needed to learn again and scores each found box against the seed patch. The
 * first call on a callable learns the seed. Later calls compare the box passed in with the last
 * answer to decide between going on and relearning, then update on the new frame. Boxes cross
 * these interfaces in full-frame pixels, and each engine converts to its own reduced scale and
 * back.
 */
#include "object_candidates.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

#include "analysis/seed_likeness.h"

namespace quorvel::bench {
namespace {

using vision::PixelBuffer;
using vision::analysis_detail::seedLikeness;
using vision::analysis_detail::seedPatchOf;

// Wraps the frame's pixels without copying them, so the view must not outlive the frame. The
// const_cast only satisfies cv::Mat's constructor; callers must only read through the view.
cv::Mat viewOf(const PixelBuffer& frame) {
  return cv::Mat(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());
}

// Floors the corner, rounds the size and cuts the result to the image: x = -3.4 with w = 10 spans
// -4 to 6 and keeps columns 0 to 5. Fewer than 2 pixels left on either side gives an empty
// rectangle, which callers read as nothing visible.
cv::Rect clipped(const PixelRect& r, cv::Size size) {
  cv::Rect box(static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y)), static_cast<int>(std::lround(r.w)),
               static_cast<int>(std::lround(r.h)));
  box &= cv::Rect(0, 0, size.width, size.height);
  return box.width < 2 || box.height < 2 ? cv::Rect() : box;
}

bool same(const PixelRect& a, const PixelRect& b) {
  return std::abs(a.x - b.x) < 1e-6 && std::abs(a.y - b.y) < 1e-6 && std::abs(a.w - b.w) < 1e-6 &&
         std::abs(a.h - b.h) < 1e-6;
}

// What every candidate shares: the seed-likeness confidence, and learning the object again on
// the frame its seed was found on when the caller kept an older box than the latest answer.
struct Engine {
  virtual ~Engine() = default;
  // May be called again at any time to relearn, so an implementation must replace whatever it
  // learned before.
  virtual void init(const PixelBuffer& frame, const PixelRect& box) = 0;
  virtual std::optional<PixelRect> update(const PixelBuffer& frame) = 0;
};

// The state sits behind a shared_ptr, so copies of the returned callable continue one track.
// Example: seed A on frame 0 gives B on frame 1. Passing B on frame 2 goes on without relearning;
// passing A again relearns A on frame 0 first, then searches frame 2.
CandidateTracker wrap(std::shared_ptr<Engine> engine) {
  struct State {
    cv::Mat seedPatch;
    PixelBuffer previous;
    std::optional<std::pair<PixelRect, PixelBuffer>> last, trusted;
  };
  auto s = std::make_shared<State>();
  return [engine, s](const PixelBuffer& frame, const PixelRect& seed) -> std::optional<CandidateAnswer> {
    const cv::Size size(frame.width(), frame.height());
    if (s->previous.empty()) {
      s->seedPatch = seedPatchOf(frame, clipped(seed, size));
      engine->init(frame, seed);
      s->previous = frame;
      s->last = s->trusted = std::make_pair(seed, frame);
      return CandidateAnswer{seed, 1};
    }
    if (s->last && same(s->last->first, seed)) {
      s->trusted = s->last;
    } else {
      // A box that is neither the last answer nor the trusted one has no known frame, so it is
      // paired with the frame of the call before.
      if (!(s->trusted && same(s->trusted->first, seed))) s->trusted = std::make_pair(seed, s->previous);
      engine->init(s->trusted->second, seed);
    }
    // Must follow the branch above, which still needs the earlier frame here.
    s->previous = frame;
    std::optional<PixelRect> box = engine->update(frame);
    cv::Rect visible = box ? clipped(*box, size) : cv::Rect();
    if (visible.empty()) {
      // With no last answer, the next call takes the relearning branch whatever box it is given.
      s->last.reset();
      return std::nullopt;
    }
    // Keeps the unclipped box, the same one that is returned, so that same() recognises it when
    // the caller passes it back.
    s->last = std::make_pair(*box, frame);
    return CandidateAnswer{*box, seedLikeness(seedPatchOf(frame, visible), s->seedPatch)};
  };
}

cv::Ptr<cv::TrackerCSRT> makeCsrt(int templateSize) {
  // The settings the product used before: fewer scales and iterations, HOG and grey only.
  cv::TrackerCSRT::Params params;
  params.psr_threshold = 0.035f;
  params.number_of_scales = 17;
  params.admm_iterations = 2;
  params.use_color_names = false;
  params.use_segmentation = false;
  params.template_size = static_cast<float>(templateSize);
  return cv::TrackerCSRT::create(params);
}

// CSRT on the whole frame, reduced by a whole factor to at most 960 pixels a side.
struct CsrtWholeFrame : Engine {
  cv::Ptr<cv::TrackerCSRT> tracker;
  double scale = 1;

  cv::Mat working(const PixelBuffer& frame) {
    cv::Mat reduced, bgr;
    // Rounding the divisor up keeps the factor whole: 1920 gives 1/2, 1000 also gives 1/2, and 960
    // or less stays at 1.
    scale = 1.0 / std::ceil(std::max(frame.width(), frame.height()) / 960.0);
    if (scale < 1) {
      cv::resize(viewOf(frame), reduced, cv::Size(), scale, scale, cv::INTER_AREA);
    } else {
      reduced = viewOf(frame);
    }
    cv::cvtColor(reduced, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
  }
  void init(const PixelBuffer& frame, const PixelRect& box) override {
    // Has to come first, because working() sets the scale that converts the box below.
    cv::Mat image = working(frame);
    tracker = makeCsrt(200);
    tracker->init(image, clipped({box.x * scale, box.y * scale, box.w * scale, box.h * scale}, image.size()));
  }
  std::optional<PixelRect> update(const PixelBuffer& frame) override {
    cv::Rect found;
    if (!tracker->update(working(frame), found)) return std::nullopt;
    // The tracker answers in whole reduced pixels, so at scale 1/2 the box moves in steps of 2
    // frame pixels.
    return PixelRect{found.x / scale, found.y / scale, found.width / scale, found.height / scale};
  }
};

// CSRT on a crop around the box, reduced so the box is at most 64 pixels a side; the crop is
// taken again (and the tracker restarted on it) when the box nears the crop's edge.
struct CsrtCrop : Engine {
  cv::Ptr<cv::TrackerCSRT> tracker;
  cv::Rect region;
  double scale = 1;
  PixelBuffer lastFrame;
  PixelRect lastBox;

  cv::Mat working(const PixelBuffer& frame) {
    cv::Mat reduced, bgr;
    cv::resize(viewOf(frame)(region), reduced, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::cvtColor(reduced, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
  }
  void init(const PixelBuffer& frame, const PixelRect& box) override {
    const double side = std::max(box.w, box.h);
    // A longer side of 128 gives 0.5; boxes of 64 or less are not enlarged.
    scale = std::min(1.0, 64.0 / side);
    // Leaves 1.5 box sides of margin all round. At the frame's border the region is cut, so its
    // centre can differ from the box's even right after init.
    region = clipped({box.x - 1.5 * side, box.y - 1.5 * side, box.w + 3 * side, box.h + 3 * side},
                     cv::Size(frame.width(), frame.height()));
    cv::Mat image = working(frame);
    tracker = makeCsrt(96);
    tracker->init(image, clipped({(box.x - region.x) * scale, (box.y - region.y) * scale, box.w * scale, box.h * scale},
                                 image.size()));
    lastFrame = frame;
    lastBox = box;
  }
  std::optional<PixelRect> update(const PixelBuffer& frame) override {
    const double side = std::max(lastBox.w, lastBox.h);
    const double cx = lastBox.x + lastBox.w / 2 - (region.x + region.width / 2.0);
    const double cy = lastBox.y + lastBox.h / 2 - (region.y + region.height / 2.0);
    // For a 100 px square box in an uncut 400 px region, this restarts once the centre is over 75
    // px off, with under 75 px left to the edge. It relearns on the last frame, where lastBox was
    // found, before the new frame is searched in the new region.
    if (std::abs(cx) > 0.75 * side || std::abs(cy) > 0.75 * side) init(lastFrame, lastBox);
    cv::Rect found;
    // A miss leaves lastFrame and lastBox at the last success, so a later restart learns from a
    // matching pair.
    if (!tracker->update(working(frame), found)) return std::nullopt;
    lastFrame = frame;
    lastBox = {region.x + found.x / scale, region.y + found.y / scale, found.width / scale, found.height / scale};
    return lastBox;
  }
};

// A correlation filter (minimum output sum of squared error) on a fixed 64 × 64 grey window of
// twice the box, trained on the frame it tracks, with a search over three scales.
struct OwnCorrelationFilter : Engine {
  static constexpr int kSide = 64;
  cv::Mat target;     // spectrum of the wanted Gaussian response
  cv::Mat numerator;  // running filter, split into numerator and denominator
  cv::Mat denominator;
  cv::Mat window;
  cv::Point2d centre;
  double boxW = 0, boxH = 0;

  // Returns the spectrum of the normalised window, or an empty Mat when too little of it lies in
  // the frame. Needs the window made by init.
  cv::Mat spectrumAt(const PixelBuffer& frame, cv::Point2d at, double w, double h) {
    cv::Mat patch;
    const cv::Size2f extent(static_cast<float>(2 * w), static_cast<float>(2 * h));
    cv::Mat bgra = viewOf(frame);
    // The window of twice the box, resampled to kSide × kSide.
    const cv::Mat m = (cv::Mat_<double>(2, 3) << kSide / extent.width, 0, kSide / 2.0 - at.x * kSide / extent.width, 0,
                       kSide / extent.height, kSide / 2.0 - at.y * kSide / extent.height);
    const cv::Rect source = clipped({at.x - w, at.y - h, 2 * w, 2 * h}, bgra.size());
    if (source.empty()) return {};
    cv::Mat gray;
    cv::cvtColor(bgra(source), gray, cv::COLOR_BGRA2GRAY);
    // The matrix maps frame pixels, but gray starts at source's corner, so the offset is moved to
    // match. With at.x = 100 and w = 32 the factor is 1, the offset 32 - 100 = -68 and source.x =
    // 68, giving 0: frame column 100 is gray column 32 and lands in the patch's middle.
    cv::Mat shifted = m.clone();
    shifted.at<double>(0, 2) += source.x * m.at<double>(0, 0);
    shifted.at<double>(1, 2) += source.y * m.at<double>(1, 1);
    cv::warpAffine(gray, patch, shifted, cv::Size(kSide, kSide), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    patch.convertTo(patch, CV_32F);
    cv::log(patch + 1.0f, patch);
    cv::Scalar mean, sd;
    cv::meanStdDev(patch, mean, sd);
    // The small term keeps a flat patch from dividing by zero.
    patch = (patch - mean[0]) / (sd[0] + 1e-5);
    // Fades the borders to zero, since the DFT treats the patch as repeating and hard edges would
    // add false frequencies.
    patch = patch.mul(window);
    cv::Mat spectrum;
    cv::dft(patch, spectrum, cv::DFT_COMPLEX_OUTPUT);
    return spectrum;
  }
  // Conjugating the second factor makes num the target times conj(f) and den the energy of f,
  // whose imaginary part is zero. A rate of 1 replaces the filter; a lower one blends it in.
  void learn(const cv::Mat& f, double rate) {
    cv::Mat num, den;
    cv::mulSpectrums(target, f, num, 0, true);
    cv::mulSpectrums(f, f, den, 0, true);
    if (numerator.empty() || rate >= 1) {
      numerator = num;
      denominator = den;
    } else {
      numerator = (1 - rate) * numerator + rate * num;
      denominator = (1 - rate) * denominator + rate * den;
    }
  }
  void init(const PixelBuffer& frame, const PixelRect& box) override {
    cv::createHanningWindow(window, cv::Size(kSide, kSide), CV_32F);
    cv::Mat g(kSide, kSide, CV_32F);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        // The wanted peak sits at (32, 32), not at the origin, so an object that has not moved
        // answers there; update subtracts kSide / 2 for that reason. Two pixels away the value is
        // exp(-0.5), about 0.61.
        const double dx = x - kSide / 2, dy = y - kSide / 2;
        g.at<float>(y, x) = static_cast<float>(std::exp(-(dx * dx + dy * dy) / (2 * 2.0 * 2.0)));
      }
    }
    cv::dft(g, target, cv::DFT_COMPLEX_OUTPUT);
    centre = {box.x + box.w / 2, box.y + box.h / 2};
    boxW = box.w;
    boxH = box.h;
    // If the box gives no spectrum, the filter stays empty and update reports a loss instead of
    // using an older object.
    numerator.release();
    cv::Mat f = spectrumAt(frame, centre, boxW, boxH);
    if (!f.empty()) learn(f, 1);
  }
  std::optional<PixelRect> update(const PixelBuffer& frame) override {
    if (numerator.empty()) return std::nullopt;
    // The filter H* = numerator / denominator, as one complex division per frequency.
    std::vector<cv::Mat> n(2), d(2);
    cv::split(numerator, n);
    cv::split(denominator, d);
    // The denominator is real, so dividing both parts by it suffices; the added constant bounds
    // frequencies with little energy.
    cv::Mat den = d[0] + 0.01f;
    std::vector<cv::Mat> h{n[0] / den, n[1] / den};
    cv::Mat filter;
    cv::merge(h, filter);
    double bestPeak = -1, bestScale = 1;
    cv::Point2d bestShift;
    for (double scale : {0.97, 1.0, 1.03}) {
      cv::Mat f = spectrumAt(frame, centre, boxW * scale, boxH * scale);
      if (f.empty()) continue;
      cv::Mat product, response;
      cv::mulSpectrums(f, filter, product, 0, false);
      cv::idft(product, response, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
      double peak;
      cv::Point at;
      cv::minMaxLoc(response, nullptr, &peak, nullptr, &at);
      // Offset of the top of a parabola through three samples: 0.6, 1.0, 0.8 gives 0.5 * -0.2 /
      // -0.6, about 0.17 towards the higher neighbour. Without a downward curve it is 0.
      auto sub = [](float lo, float mid, float hi) {
        const float den2 = lo - 2 * mid + hi;
        return den2 < 0 ? 0.5 * (lo - hi) / den2 : 0.0;
      };
      cv::Point2d shift(at.x - kSide / 2, at.y - kSide / 2);
      if (at.x > 0 && at.x < kSide - 1) {
        shift.x +=
            sub(response.at<float>(at.y, at.x - 1), response.at<float>(at.y, at.x), response.at<float>(at.y, at.x + 1));
      }
      if (at.y > 0 && at.y < kSide - 1) {
        shift.y +=
            sub(response.at<float>(at.y - 1, at.x), response.at<float>(at.y, at.x), response.at<float>(at.y + 1, at.x));
      }
      if (scale != 1.0) peak *= 0.98;  // a small preference for no scale change
      if (peak > bestPeak) {
        bestPeak = peak;
        bestScale = scale;
        // Patch pixels back to frame pixels: a shift of 4 with boxW = 48 at scale 1 is 4 * 96 / 64
        // = 6.
        bestShift = {shift.x * 2 * boxW * scale / kSide, shift.y * 2 * boxH * scale / kSide};
      }
    }
    // Also catches the case where no scale gave a spectrum, as bestPeak is then still -1.
    // Position, size and filter stay unchanged.
    if (bestPeak < 0.1) return std::nullopt;
    centre += bestShift;
    boxW *= bestScale;
    boxH *= bestScale;
    // Samples again at the new place and size, so the filter learns the object centred.
    cv::Mat f = spectrumAt(frame, centre, boxW, boxH);
    if (!f.empty()) learn(f, 0.125);
    return PixelRect{centre.x - boxW / 2, centre.y - boxH / 2, boxW, boxH};
  }
};

}  // namespace

// Every make call builds a fresh engine and state, so runs do not affect one another.
std::vector<Candidate> comparedCandidates() {
  return {
      {"CSRT, whole frame at <= 960 px", [] { return wrap(std::make_shared<CsrtWholeFrame>()); }},
      {"CSRT, reduced crop", [] { return wrap(std::make_shared<CsrtCrop>()); }},
      {"own correlation filter + scales", [] { return wrap(std::make_shared<OwnCorrelationFilter>()); }},
  };
}

}  // namespace quorvel::bench
