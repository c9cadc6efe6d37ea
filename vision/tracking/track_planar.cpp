#include "tracking/track_planar.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "frame/exit.h"
#include "frame/frame_budget.h"
#include "frame/frame_memory.h"
#include "frame/region_registration.h"
#include "frame/timing.h"
#include "frame/video_source.h"
#include "preview/preview.h"
#include "tracking/patch_correlation.h"
#include "tracking/quad_geometry.h"
#include "tracking/quad_registration.h"

namespace quorvel::vision {
namespace {

constexpr int kTemplateGridSize = 28;
constexpr double kLowConfidenceThreshold = 0.55;
constexpr double kAnchorBaseScore = 0.95;
constexpr double kRecentredAnchorBaseScore = 0.92;
constexpr double kTranslationBaseScore = 0.6;
constexpr double kHeldConfidence = 0.2;
// How far the second look for the region reaches around its previous position, in region sizes.
constexpr double kWideSearchReach = 1.5;
// A candidate that passes the geometry but correlates no better than this with the first frame's
// region (where the confidence factor bottoms out) is looking at something else, an occluder or
// a reflection, and is not believed.
constexpr double kMinAppearanceCorrelation = 0.25;
// Every homography also weighs the surface around the region, out to the quad grown by this
// factor, where it moves with the region.
constexpr double kSurround = 1.6;

struct PlanarOptions {
  std::string input;
  std::vector<double> corners;  // eight numbers, top-left pixels
  std::optional<double> startSec;
  std::optional<double> endSec;
  int64_t maxFrames = 3600;
};

PlanarOptions readOptions(const Flags& flags) {
  PlanarOptions o;
  std::optional<std::string> input = readText(flags, "input");
  if (!input || input->empty()) throw failure("Missing required --input <videoPath>");
  o.input = *input;
  o.corners = readNumberList(flags, "corners").value_or(std::vector<double>{});
  // Non-finite numbers, and numbers beyond ±1e7 px (on no picture, and past what the geometry
  // can square without overflowing), count like a wrong count: no corner can be placed there.
  const bool finite =
      std::all_of(o.corners.begin(), o.corners.end(), [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e7; });
  if (o.corners.size() != 8 || !finite) {
    throw failure("Invalid --corners; expected 8 comma-separated numbers: ulx,uly,urx,ury,llx,lly,lrx,lry.");
  }
  o.startSec = readNumber(flags, "start-sec");
  o.endSec = readNumber(flags, "end-sec");
  o.maxFrames = readInteger(flags, "max-frames").value_or(3600);
  return o;
}

// Flips between top-left pixels (the flags and output) and the bottom-left convention used inside.
QuadPoint flipped(QuadPoint p, double H) { return {p.x, H - p.y}; }

struct FrameChoice {
  Quad quad;
  double confidence = 0;
  std::string method;
};

struct PlanarTracker {
  double W = 0, H = 0, maxDim = 0, maxStepPx = 0;
  LumaPyramid anchorPyr;
  Quad anchorQuad;
  QuadPatchTemplate tmpl;
  PlanarReference ref;
  LumaPyramid prevPyr;
  Quad prev;
  std::string prevMethod;
  int incrementalRun = 0;

  struct Stage {
    double maxFrameAngleJumpDeg;
    double maxTotalAngleDriftDeg;
  };

  // The candidate's confidence when it passes the gate and looks like the region; nothing otherwise.
  std::optional<double> judge(const std::optional<Quad>& cand, const PixelBuffer& curr,
                              const std::optional<Quad>& trans, Stage stage, double baseScore) const {
    if (!cand) return std::nullopt;
    if (!validatePlanarCandidate(*cand, prev, ref.area, ref.angles, ref.edges, W, H, maxStepPx,
                                 stage.maxFrameAngleJumpDeg, stage.maxTotalAngleDriftDeg)) {
      return std::nullopt;
    }
    std::optional<double> ncc = computeQuadNCC(tmpl, curr, *cand);
    if (ncc && *ncc <= kMinAppearanceCorrelation) return std::nullopt;
    return scorePlanarConfidence(*cand, prev, trans, ncc, baseScore, maxDim);
  }

  FrameChoice choose(const PixelBuffer& curr, const LumaPyramid& currPyr) {
    const std::optional<Quad> trans = runRegionTranslation(prevPyr, prev, currPyr);
    // After a held frame the region was not seen in the previous frame, so a shift measured from
    // there says nothing about where it is now.
    const Quad& predicted = trans && prevMethod != "held" ? *trans : prev;
    const bool afterFallback = prevMethod == "held" || prevMethod == "translation";
    const std::string anchorMethod = afterFallback ? "reanchored" : "anchor";

    // After frames in which the region was not registered its position is uncertain, so the
    // registration first looks for it around the prediction.
    RegionRegistrationOptions fromPrediction;
    fromPrediction.search = afterFallback;
    fromPrediction.surround = kSurround;
    std::optional<Quad> cand = runRegionHomography(anchorPyr, anchorQuad, currPyr, predicted, fromPrediction);
    if (auto c = judge(cand, curr, trans, {7, 22}, kAnchorBaseScore)) return accept(*cand, *c, anchorMethod);

    // Looked for afresh around the previous position, further afield: recovers when the
    // prediction misled the first attempt.
    RegionRegistrationOptions wide;
    wide.search = true;
    wide.searchReach = kWideSearchReach;
    wide.surround = kSurround;
    cand = runRegionHomography(anchorPyr, anchorQuad, currPyr, prev, wide);
    if (auto c = judge(cand, curr, trans, {7, 22}, kRecentredAnchorBaseScore)) return accept(*cand, *c, anchorMethod);

    RegionRegistrationOptions incremental;
    incremental.surround = kSurround;
    cand = runRegionHomography(prevPyr, prev, currPyr, predicted, incremental);
    const double incrementalBase = 0.78 - std::min(incrementalRun * 0.025, 0.14);
    if (auto c = judge(cand, curr, trans, {4.5, 18}, incrementalBase)) return accept(*cand, *c, "incremental");

    // A translation after a registered frame is a one-off; one after a fallback continues a drift.
    const bool afterRegistered = prevMethod == "anchor" || prevMethod == "reanchored" || prevMethod == "incremental";
    if (auto c = judge(trans, curr, trans, {4, 14}, kTranslationBaseScore)) {
      return accept(*trans, *c, afterRegistered ? "translated" : "translation");
    }
    return accept(prev, kHeldConfidence, "held");
  }

  FrameChoice accept(const Quad& quad, double confidence, const std::string& method) {
    incrementalRun = method == "incremental" ? incrementalRun + 1 : 0;
    return {quad, confidence, method};
  }
};

TrackPlanarFrame makeFrame(double timeSec, const Quad& quadBL, double H, double confidence, const std::string& method,
                           double step) {
  auto corner = [&](size_t i) {
    QuadPoint p = flipped(quadBL[i], H);
    return std::vector<double>{round2(p.x), round2(p.y)};
  };
  return {round4(timeSec), corner(0), corner(1), corner(2), corner(3), round4(confidence), method, round2(step)};
}

struct PlanarRun {
  VideoInfo info;
  std::vector<TrackPlanarFrame> frames;
  std::vector<double> confidences;
  std::vector<double> times;
  int corrected = 0;
  std::optional<std::string> framesLeft;  // the warning that --max-frames stopped the read short
  VideoDamage damage;                     // frames the reader skipped
};

PlanarRun trackThroughVideo(const PlanarOptions& o, VideoPreview* preview) {
  PlanarRun run;
  LoadedVideo video = loadVideoTrackAndInfo(o.input);
  run.info = video.info;
  if (preview) preview->info = video.info;
  VideoReader reader = makeVideoReader(video.asset, o.startSec, o.endSec);

  PlanarTracker tracker;
  tracker.W = video.info.width;
  tracker.H = video.info.height;
  tracker.maxDim = std::max(tracker.W, tracker.H);
  // Corners of a region followed frame to frame move by at most a tenth of the frame.
  tracker.maxStepPx = std::max(32.0, 0.1 * tracker.maxDim);
  Quad initial;
  for (size_t i = 0; i < 4; ++i) initial.push_back(flipped({o.corners[2 * i], o.corners[2 * i + 1]}, tracker.H));
  double t0 = 0;

  while (static_cast<int64_t>(run.frames.size()) < o.maxFrames) {
    std::optional<VideoSample> sample = reader.next();
    if (!sample) break;
    if (sample->buffer.empty()) continue;
    if (preview) preview->offer(static_cast<int64_t>(run.frames.size()), sample->buffer);
    // One pyramid a frame, shared by every registration that reads this frame.
    LumaPyramid pyramid(sample->buffer);
    FrameChoice choice;
    double step = 0;
    if (run.frames.empty()) {
      t0 = sample->presentation_sec;
      // The first frame is kept as its luma pyramid; the template holds what the appearance check needs.
      tracker.anchorPyr = pyramid;
      tracker.anchorQuad = initial;
      tracker.tmpl = sampleQuadLumaGrid(sample->buffer, initial, kTemplateGridSize);
      tracker.ref = makePlanarReference(initial);
      choice = {initial, 1.0, "anchor"};
    } else {
      choice = tracker.choose(sample->buffer, pyramid);
      step = quadMaxCornerStep(choice.quad, tracker.prev);
      if (choice.method == "held") run.corrected += 1;
    }
    const double t = sample->presentation_sec - t0;
    run.frames.push_back(makeFrame(t, choice.quad, tracker.H, choice.confidence, choice.method, step));
    run.confidences.push_back(choice.confidence);
    run.times.push_back(t);
    tracker.prev = choice.quad;
    tracker.prevMethod = choice.method;
    tracker.prevPyr = std::move(pyramid);
  }
  run.framesLeft =
      framesLeftWarning(reader, static_cast<int64_t>(run.frames.size()), o.maxFrames, run.info, o.startSec, o.endSec);
  run.damage = reader.damage();
  return run;
}

// The frames with the spans, warnings and statistics; elapsed_ms is left to the caller.
TrackPlanarResult buildTrackPlanarResult(PlanarRun run) {
  TrackPlanarResult result;
  const size_t n = run.frames.size();
  double minimum = run.confidences[0];
  double sum = 0;
  for (double c : run.confidences) {
    minimum = std::min(minimum, c);
    sum += c;
  }
  result.low_confidence_spans = buildLowConfidenceSpans(run.confidences, run.times, kLowConfidenceThreshold);
  if (run.corrected > 0) {
    result.warnings.push_back("Corrected " + std::to_string(run.corrected) +
                              " planar outlier/occlusion frame(s) via geometric validation and rigid/held fallback.");
  }
  if (!result.low_confidence_spans.empty()) {
    result.warnings.push_back("Detected " + std::to_string(result.low_confidence_spans.size()) +
                              " low-confidence planar tracking span(s) (confidence < 0.55); inspect Corner Pin "
                              "keyframes across those timestamps.");
  }
  if (auto w = damagedFramesWarning(run.damage)) result.warnings.push_back(*w);
  result.width = run.info.width;
  result.height = run.info.height;
  result.fps = round4(run.info.fps);
  result.frame_count = static_cast<int>(n);
  result.min_confidence = round4(minimum);
  result.mean_confidence = round4(sum / static_cast<double>(n));
  result.outlier_frames_corrected = run.corrected;
  result.frames = std::move(run.frames);
  return result;
}

}  // namespace

void runTrackPlanar(const Flags& flags) {
  const RunClock clock;
  const PlanarOptions o = readOptions(flags);
  keepFreedFrameMemory();
  std::optional<VideoPreview> preview = claimVideoPreview(flags, o.input);
  PlanarRun run;
  try {
    run = trackThroughVideo(o, preview ? &*preview : nullptr);
  } catch (const std::exception& error) {
    throw failure(std::string("track-planar failed: ") + describeFailure(error));
  }
  if (run.frames.empty()) throw failure("No frames decoded for track-planar.");
  std::optional<std::string> framesLeft = run.framesLeft;
  TrackPlanarResult result = buildTrackPlanarResult(std::move(run));
  if (framesLeft) result.warnings.push_back(*framesLeft);
  if (auto w = unreadFlagsWarning(flags)) result.warnings.push_back(*w);
  if (preview) {
    std::vector<PreviewQuad> quads;
    auto point = [](const std::vector<double>& xy) { return PreviewPoint{xy[0], xy[1]}; };
    for (const TrackPlanarFrame& f : result.frames) {
      quads.push_back({point(f.upper_left), point(f.upper_right), point(f.lower_right), point(f.lower_left)});
    }
    result.preview_path = writeQuadSheet(*preview, quads);
  }
  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
