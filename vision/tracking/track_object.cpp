/*
 * Follows one pixel box through a video and prints the result as JSON. The flags become options, a
 * read loop turns each decoded picture into one raw sample, and a second pass over the finished
 * list smooths, rounds and summarises. That second pass is separate because smoothing works on the
 * whole series of scales, not on one frame. Warnings that depend on the reader or the flags, the
 * preview sheet and the elapsed time are added last.
 */
#include "tracking/track_object.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "frame/analysis.h"
#include "frame/exit.h"
#include "frame/frame_budget.h"
#include "frame/timing.h"
#include "frame/video_source.h"
#include "preview/preview.h"
#include "tracking/object_track_steps.h"

namespace quorvel::vision {
namespace {

// readOptions assigns fallbacks of its own to the optional settings, so a default changed only
// here has no effect on a run.
struct TrackObjectOptions {
  std::string input;
  PixelBox box;
  std::optional<double> startSec;
  std::optional<double> endSec;
  int64_t maxFrames = 3600;
  bool lockScale = false;
  double smoothing = 65;
  bool holding = false;
  double threshold = 0.4;
};

TrackObjectOptions readOptions(const Flags& flags) {
  TrackObjectOptions o;
  std::optional<std::string> input = readText(flags, "input");
  if (!input || input->empty()) throw failure("Missing required --input <videoPath>");
  o.input = *input;
  std::optional<std::vector<double>> box = readNumberList(flags, "box");
  if (!box) throw failure("Missing required --box x,y,w,h (top-left pixel coordinates)");
  // Non-finite values pass the count but could not be tracked or written, and values beyond
  // ±1e7 px lie on no picture and overflow the arithmetic after them: refused too.
  const bool finite =
      std::all_of(box->begin(), box->end(), [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e7; });
  // The count is tested first, so a list of three numbers is refused before elements 2 and 3 are
  // read. A width or height of exactly 1 is refused too.
  if (box->size() != 4 || !finite || !((*box)[2] > 1) || !((*box)[3] > 1)) {
    throw failure("Invalid --box format; expected x,y,w,h with w > 1 and h > 1.");
  }
  o.box = {(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
  o.startSec = readNumber(flags, "start-sec");
  o.endSec = readNumber(flags, "end-sec");
  o.maxFrames = readInteger(flags, "max-frames").value_or(3600);
  o.lockScale = readBool(flags, "lock-scale", BoolMatch::lowercased).value_or(false);
  o.smoothing = readClampedNumber(flags, "scale-smoothing", 65, 0, 100);
  o.holding = readBool(flags, "hold-on-low-confidence", BoolMatch::lowercased).value_or(false);
  o.threshold = readClampedNumber(flags, "low-confidence-threshold", 0.4, 0, 1);
  return o;
}

struct TrackedVideo {
  VideoInfo info;
  std::vector<RawTrackObjectSample> samples;
  int held = 0;
  std::optional<std::string> framesLeft;  // the warning that --max-frames stopped the read short
  VideoDamage damage;                     // frames the reader skipped
};

// The number of samples so far serves as frame index, preview index and budget count at once. A
// limit of zero or less never enters the loop and returns no samples.
TrackedVideo trackThroughVideo(const TrackObjectOptions& o, VideoPreview* preview) {
  TrackedVideo out;
  LoadedVideo video = loadVideoTrackAndInfo(o.input);
  out.info = video.info;
  if (preview) preview->info = video.info;
  // The next frame is decoded on a thread of its own while the tracker follows the object
  // through this one.
  VideoReader reader = makeVideoReader(video.asset, o.startSec, o.endSec, {.decoding = VideoDecoding::ahead});
  const TrackStepSettings settings{o.box, static_cast<double>(video.info.width), static_cast<double>(video.info.height),
                                   o.threshold, o.holding};
  const double floor = acceptanceFloor(o.holding, o.threshold);
  // The seed is in normalized coordinates, the same form the tracker answers in, so an accepted
  // answer can replace it directly.
  NormalizedRect seed = seedObservationBox(o.box, settings.W, settings.H);
  // Declared outside the loop because it carries state from one frame's sample to the next.
  LastGoodState lastGood = initialLastGood(o.box);
  ObjectTracker tracker;
  double t0 = 0;

  while (static_cast<int64_t>(out.samples.size()) < o.maxFrames) {
    std::optional<VideoSample> sample = reader.next();
    if (!sample) break;
    // An empty buffer adds no sample, so it uses up no budget and cannot set the time origin. If
    // the first picture comes at 2.00 s, one at 2.04 s is reported at 0.04.
    if (sample->buffer.empty()) continue;
    // Offered before the sample is pushed, so the index given here is the one this frame's sample
    // will get.
    if (preview) preview->offer(static_cast<int64_t>(out.samples.size()), sample->buffer);
    if (out.samples.empty()) {
      t0 = sample->presentation_sec;
      out.samples.push_back(firstFrameSample(o.box));
      tracker.track(sample->buffer, seed);  // primes the tracker; its answer is not used
      continue;
    }
    const double t = sample->presentation_sec - t0;
    AnalysisAnswer<TrackedObject> answer = tracker.track(sample->buffer, seed);
    // Without an answer the frame is still recorded, with confidence 0 and the last accepted box.
    // The floor itself does not pass: a confidence equal to it leaves the seed unchanged.
    double c = 0;
    NormalizedRect b = seed;
    if (answer) {
      c = answer.value->confidence;
      b = answer.value->boundingBox;
      // A weak answer is reported but never becomes the next seed, so it cannot pull the track off.
      if (c > floor) seed = b;
    }
    out.samples.push_back(trackedFrameSample(settings, t, b, c, lastGood, out.held));
  }
  out.framesLeft =
      framesLeftWarning(reader, static_cast<int64_t>(out.samples.size()), o.maxFrames, out.info, o.startSec, o.endSec);
  // Read after the loop so that it covers every frame the reader went through.
  out.damage = reader.damage();
  return out;
}

// The frames with their smoothed scales, the spans, warnings and statistics; elapsed_ms is left
// to the caller.
TrackObjectResult buildTrackObjectResult(const TrackObjectOptions& o, const TrackedVideo& tracked) {
  const std::vector<RawTrackObjectSample>& samples = tracked.samples;
  const size_t n = samples.size();

  std::vector<double> uniform, confidences, times;
  for (const auto& s : samples) {
    uniform.push_back(s.uniformScale);
    confidences.push_back(s.confidence);
    times.push_back(s.timeSec);
  }
  // The loop below indexes this by sample, so it needs one entry per sample.
  const std::vector<double> smoothed =
      (!o.lockScale && o.smoothing > 0) ? smoothUniformScales(uniform, tracked.info.fps, o.smoothing) : uniform;

  TrackObjectResult result;
  double lowestRaw = samples[0].rawScaleX;
  double highestRaw = samples[0].rawScaleX;
  double minConfidence = samples[0].confidence;
  double confidenceSum = 0;
  for (size_t k = 0; k < n; ++k) {
    const RawTrackObjectSample& s = samples[k];
    double scaleX = s.rawScaleX;
    double scaleY = s.rawScaleY;
    // Locking wins over smoothing. A smoothed scale is written to both axes within 5 to 500, so
    // 3.2 becomes 5 and 612 becomes 500; with smoothing at 0 the two raw scales stay separate and
    // unclamped.
    if (o.lockScale) {
      scaleX = scaleY = 100;
    } else if (o.smoothing > 0) {
      scaleX = scaleY = std::clamp(smoothed[k], 5.0, 500.0);
    }
    // The values are matched to the fields of TrackObjectFrame by position, so reordering those
    // fields would silently swap numbers. Rounding applies to the output only; the statistics
    // below use the unrounded samples.
    result.frames.push_back({round4(s.timeSec), round2(s.x), round2(s.y), round2(s.width), round2(s.height),
                             round2(s.centerX), round2(s.centerY), round2(scaleX), round2(scaleY), round2(s.rawScaleX),
                             round2(s.rawScaleY), round4(s.confidence)});
    // Both axes feed one range, even when the output is locked: raw pairs 98/103 and 95/101 give
    // 95 to 103.
    lowestRaw = std::min({lowestRaw, s.rawScaleX, s.rawScaleY});
    highestRaw = std::max({highestRaw, s.rawScaleX, s.rawScaleY});
    minConfidence = std::min(minConfidence, s.confidence);
    confidenceSum += s.confidence;
  }

  result.low_confidence_spans = buildLowConfidenceSpans(confidences, times, o.threshold);
  if (auto w = lowConfidenceWarning(result.low_confidence_spans.size(), o.threshold, o.holding, tracked.held)) {
    result.warnings.push_back(*w);
  }
  if (auto w = scalePulseWarning(o.lockScale, lowestRaw, highestRaw, o.smoothing)) result.warnings.push_back(*w);
  if (auto w = damagedFramesWarning(tracked.damage)) result.warnings.push_back(*w);

  result.width = tracked.info.width;
  result.height = tracked.info.height;
  result.fps = round4(tracked.info.fps);
  result.frame_count = static_cast<int>(n);
  result.lock_scale = o.lockScale;
  result.scale_smoothing = round2(o.smoothing);
  result.held_frames = tracked.held;
  result.min_confidence = round4(minConfidence);
  result.mean_confidence = round4(confidenceSum / static_cast<double>(n));
  return result;
}

}  // namespace

void runTrackObject(const Flags& flags) {
  const RunClock clock;
  const TrackObjectOptions o = readOptions(flags);
  std::optional<VideoPreview> preview = claimVideoPreview(flags, o.input);

  TrackedVideo tracked;
  // Only errors from tracking get this prefix; a bad flag fails earlier and keeps its own message.
  try {
    tracked = trackThroughVideo(o, preview ? &*preview : nullptr);
  } catch (const std::exception& error) {
    throw failure(std::string("track-object failed: ") + describeFailure(error));
  }
  // The next step reads the first sample and divides by the count, so an empty run has to end
  // here.
  if (tracked.samples.empty()) throw failure("No frames decoded for track-object.");
  TrackObjectResult result = buildTrackObjectResult(o, tracked);
  if (tracked.framesLeft) result.warnings.push_back(*tracked.framesLeft);
  if (auto w = unreadFlagsWarning(flags)) result.warnings.push_back(*w);
  if (preview) {
    std::vector<PreviewBox> boxes;
    // One box per frame in frame order, which matches the indexes offered to the preview during
    // tracking.
    for (const TrackObjectFrame& f : result.frames) boxes.push_back({f.x, f.y, f.width, f.height});
    result.preview_path = writeBoxSheet(*preview, boxes);
  }
  // Taken last so that the time includes writing the preview sheet.
  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
