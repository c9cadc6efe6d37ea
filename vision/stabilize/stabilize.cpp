#include "stabilize/stabilize.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>

#include "frame/analysis.h"
#include "frame/exit.h"
#include "frame/frame_memory.h"
#include "frame/read_ahead.h"
#include "frame/text.h"
#include "frame/timing.h"
#include "frame/video_source.h"
#include "preview/preview.h"
#include "stabilize/residual.h"
#include "stabilize/trajectory.h"

namespace quorvel::vision {

namespace {

// These two switches are on unless their text is exactly "false".
bool onUnlessFalse(const Flags& flags, const std::string& name) { return readText(flags, name) != "false"; }

// The stages after decoding (registration against the previous frame, the path), each on a thread.
constexpr int kRegistrationStages = 2;

struct PreparedSample {
  VideoSample sample;
  RegistrationFrame prepared;
};

struct MeasuredSample {
  PreparedSample frame;
  FrameIncrement increment;  // against the previous frame with a picture
};

struct CorrectionSolve {
  StabilizeCorrections corrections;
  double maxAbsDx = 0;
  double maxAbsDy = 0;
  double neededScalePct = 100;
};

CorrectionSolve solveCorrections(const StabilizeMotionState& state, const StabilizeTargetPaths& paths,
                                 const StabilizeSettings& settings, double w, double h) {
  CorrectionSolve solve;
  size_t n = state.times.size();
  // While the anchor has stayed on the first frame the raw offset is turned into the target's
  // orientation first and the shift is what remains; otherwise the path difference is turned.
  bool keepRotatedOffset = settings.method == StabilizeMethod::noMotion && !state.anchorWasReset;
  for (size_t i = 0; i < n; ++i) {
    double v = settings.rotationEnabled ? paths.rot[i] - state.rawRot[i] : 0;
    double s = std::sin(v * std::numbers::pi / 180.0);
    double c = std::cos(v * std::numbers::pi / 180.0);
    double dx;
    double dy;
    if (keepRotatedOffset) {
      dx = paths.x[i] - (c * state.rawX[i] - s * state.rawY[i]);
      dy = paths.y[i] - (s * state.rawX[i] + c * state.rawY[i]);
    } else {
      double ex = paths.x[i] - state.rawX[i];
      double ey = paths.y[i] - state.rawY[i];
      dx = c * ex - s * ey;
      dy = s * ex + c * ey;
    }
    solve.corrections.dx.push_back(dx);
    solve.corrections.dy.push_back(dy);
    solve.corrections.rotDeg.push_back(v);
    solve.maxAbsDx = std::max(solve.maxAbsDx, std::abs(dx));
    solve.maxAbsDy = std::max(solve.maxAbsDy, std::abs(dy));

    // The zoom about the centre that keeps the turned and shifted frame covering the view.
    double a = std::abs(v) * std::numbers::pi / 180.0;
    double needX = (w / 2) / std::max(w / 2 * std::cos(a) - h / 2 * std::sin(a) - std::abs(dx), 1.0);
    double needY = (h / 2) / std::max(h / 2 * std::cos(a) - w / 2 * std::sin(a) - std::abs(dy), 1.0);
    solve.neededScalePct = std::max(solve.neededScalePct, 100 * std::max(needX, needY));
  }
  return solve;
}

double shakeReductionPct(double raw, double residual) {
  if (raw <= 0.0001) return 0;
  return std::clamp((1 - residual / raw) * 100, 0.0, 100.0);
}

}  // namespace

StabilizeSettings readStabilizeSettings(const Flags& flags) {
  StabilizeSettings s;
  s.input = readText(flags, "input").value_or("");
  // NaN reads as a number but would smooth nothing and cannot be reported: it counts as absent.
  s.smoothness = readClampedNumber(flags, "smoothness", 50, 1, 100);
  const std::string method = asciiLowercase(readText(flags, "method").value_or("smooth_motion"));
  s.method = method == "no_motion" ? StabilizeMethod::noMotion : StabilizeMethod::smoothMotion;
  s.rotationEnabled = onUnlessFalse(flags, "stabilize-rotation");
  s.autoScale = onUnlessFalse(flags, "auto-scale");
  double maxScale = readNumber(flags, "max-scale-pct").value_or(125);
  s.maxScalePct = (maxScale >= 160 || std::isnan(maxScale)) ? 160 : std::max(maxScale, 100.0);
  s.startSec = readNumber(flags, "start-sec");
  s.endSec = readNumber(flags, "end-sec");
  s.maxFrames = readInteger(flags, "max-frames").value_or(3600);
  return s;
}

int keyframeStrideFor(double fps, double durationSec, const std::optional<double>& startSec,
                      const std::optional<double>& endSec, int64_t maxFrames) {
  double window;
  if (!startSec) {
    window = (endSec && *endSec < durationSec) ? std::min(durationSec, *endSec) : durationSec;
  } else {
    window = (endSec && *startSec < *endSec) ? *endSec - *startSec : std::max(durationSec - *startSec, 0.0);
  }
  double expected = std::round(fps * window);
  // Also catches a NaN window (a NaN start or end): one frame expected.
  if (!(expected >= 1)) expected = 1;
  expected = std::min(expected, static_cast<double>(maxFrames));
  if (expected < 30) return 1;
  // A window of absurd length must not overflow the stride.
  return static_cast<int>(
      std::min(std::floor(expected / 30), static_cast<double>(std::numeric_limits<int>::max() / 2)));
}

ScaleRecommendation recommendStabilizeScale(double neededPct, bool autoScale, double maxScalePct) {
  if (!(neededPct > 100.05) || !autoScale) return {100, false};
  double wanted = neededPct + 0.35;
  if (maxScalePct < wanted) return {maxScalePct, true};
  return {std::max(wanted, 100.0), false};
}

namespace {

struct MeasuredClip {
  VideoInfo info;
  StabilizeMotionState state;
};

// Reads the window's frames (at most --max-frames) and measures the camera's motion through them;
// the last frame read is always a keyframe. No frame at all is the run's failure.
MeasuredClip measureCameraMotion(const StabilizeSettings& settings, VideoPreview* preview) {
  LoadedVideo video = loadVideoTrackAndInfo(settings.input);
  if (preview) preview->info = video.info;
  // Registration looks at brightness alone: the frames are read as luma. The registration and
  // path stages below each keep a core busy; the reading stage decodes on what is left.
  VideoReader reader = makeVideoReader(video.asset, settings.startSec, settings.endSec,
                                       {.pixels = VideoPixels::luma, .busyCores = kRegistrationStages});
  MeasuredClip clip{video.info, {}};
  StabilizeMotionState& state = clip.state;
  const double w = video.info.width;
  const double h = video.info.height;
  state.keyframeStride =
      keyframeStrideFor(video.info.fps, video.info.durationSec, settings.startSec, settings.endSec, settings.maxFrames);
  StabilizeMotionParams params{w, h, settings.rotationEnabled, settings.method};
  if (settings.maxFrames > 0) {
    // Three stages, each on a thread of its own: the next frames are decoded; each is prepared for
    // registration and registered against the one before it, which needs nothing from the path;
    // and this thread folds the increments into the path against the anchor. Preparing a frame
    // goes with its registration rather than its decoding: a large frame's decoding alone takes
    // as long as the registration of its working-scale pyramid.
    ReadAhead<VideoSample> frames([&reader]() -> std::optional<VideoSample> { return reader.next(); }, 2);
    std::optional<RegistrationFrame> previous;  // the last frame with a picture
    ReadAhead<MeasuredSample> measured(
        [&frames, &previous, &params]() -> std::optional<MeasuredSample> {
          std::optional<VideoSample> sample = frames.next();
          if (!sample) return std::nullopt;
          RegistrationFrame prepared = prepareSampleForRegistration(*sample);
          MeasuredSample out{PreparedSample{std::move(*sample), std::move(prepared)}, {}};
          if (hasPicture(out.frame.sample)) {
            if (previous) out.increment = estimateFrameIncrement(*previous, out.frame.prepared, params);
            previous = out.frame.prepared;
          }
          return out;
        },
        2);
    while (std::optional<MeasuredSample> item = measured.next()) {
      if (preview && hasPicture(item->frame.sample)) {
        preview->offer(static_cast<int64_t>(state.times.size()), item->frame.sample.luma);
      }
      processStabilizeFrame(item->frame.sample, item->frame.prepared, item->increment, state, params);
      if (static_cast<int64_t>(state.times.size()) >= settings.maxFrames) break;
    }
  }
  const size_t n = state.times.size();
  if (n == 0) throw failure("No frames decoded for stabilize.");

  const int last = static_cast<int>(n - 1);
  if (state.prevFrame && (state.keyframes.empty() || state.keyframes.back().frameIdx != last)) {
    state.keyframes.push_back(makeKeyframe(last, state.prevFrame->buffer, state.prevPrepared));
  }
  return clip;
}

// Smooths the camera path, solves each frame's correction and the zoom, and measures the
// shake that remains; elapsed_ms is left to the caller.
StabilizeResult solveStabilization(const StabilizeSettings& settings, MeasuredClip& clip) {
  StabilizeMotionState& state = clip.state;
  const char* methodName = stabilizeMethodName(settings.method);
  const double w = clip.info.width;
  const double h = clip.info.height;
  const double fps = clip.info.fps;
  const size_t n = state.times.size();

  StabilizeTargetPaths paths;
  paths.x = smoothCameraTrajectory(state.rawX, fps, settings.smoothness, methodName);
  paths.y = smoothCameraTrajectory(state.rawY, fps, settings.smoothness, methodName);
  paths.rot = settings.rotationEnabled ? smoothCameraTrajectory(state.rawRot, fps, settings.smoothness, methodName)
                                       : state.rawRot;

  CorrectionSolve solve = solveCorrections(state, paths, settings, w, h);
  ScaleRecommendation scale = recommendStabilizeScale(solve.neededScalePct, settings.autoScale, settings.maxScalePct);
  KeyframeResidual residual = measureKeyframeResidual(state.keyframes, solve.corrections, paths, w, h, settings.method);
  state.keyframes.clear();

  double raw = computeDetrendedRms(state.rawX, state.rawY);
  double pathRms = computeDetrendedRms(paths.x, paths.y);
  double jitter =
      settings.method == StabilizeMethod::noMotion ? residual.measured : std::max(residual.measured, pathRms);

  StabilizeResult result;
  result.width = clip.info.width;
  result.height = clip.info.height;
  result.fps = round4(fps);
  result.frame_count = static_cast<int>(n);
  result.smoothness = settings.smoothness;
  result.method = methodName;
  result.recommended_scale_pct = round2(scale.scalePct);
  result.scale_clamped = scale.clamped;
  result.max_shift_px = round2(std::hypot(solve.maxAbsDx, solve.maxAbsDy));
  result.raw_shake_rms_px = round2(raw);
  result.residual_jitter_rms_px = round2(jitter);
  result.shake_reduction_pct = round2(shakeReductionPct(raw, jitter));
  result.homography_refined_frames = state.homographyRefinedFrames;
  result.anchor_refined_frames = state.anchorRefinedFrames;
  result.measured_residual_rms_px = round2(residual.measured);
  result.residual_roll_rms_deg = round4(residual.roll);
  for (size_t i = 0; i < n; ++i) {
    result.frames.push_back({state.times[i], round2(solve.corrections.dx[i]), round2(solve.corrections.dy[i]),
                             round2(solve.corrections.rotDeg[i]), round2(scale.scalePct)});
  }
  return result;
}

}  // namespace

void runStabilize(const Flags& flags) {
  RunClock clock;
  keepFreedFrameMemory();
  const StabilizeSettings settings = readStabilizeSettings(flags);
  if (settings.input.empty()) throw failure("Missing required --input <videoPath>");
  std::optional<VideoPreview> preview = claimVideoPreview(flags, settings.input);
  StabilizeResult result;
  try {
    MeasuredClip clip = measureCameraMotion(settings, preview ? &*preview : nullptr);
    result = solveStabilization(settings, clip);
  } catch (const std::exception& error) {
    throw failure(std::string("stabilize failed: ") + describeFailure(error));
  }
  if (preview) {
    std::vector<PreviewCorrection> corrections;
    for (const StabilizeFrame& f : result.frames) {
      corrections.push_back({f.position_dx, f.position_dy, f.rotation_deg, f.scale_pct});
    }
    result.preview_path = writeCorrectionSheet(*preview, corrections);
  }
  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
