#include "roto/roto_matte.h"
#include "preview/preview.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>

#include "frame/analysis.h"
#include "frame/cores.h"
#include "frame/exit.h"
#include "frame/frame_memory.h"
#include "frame/image_ops.h"
#include "frame/movie_writer.h"
#include "frame/output_file.h"
#include "frame/text.h"
#include "frame/timing.h"
#include "frame/video_source.h"
#include "frame/vision_error.h"
#include "roto/buffered_matte.h"
#include "roto/edge_decontaminate.h"
#include "roto/guided_refine.h"
#include "roto/mask_math.h"
#include "roto/plane_conversion.h"
#include "roto/refinement_chain.h"
#include "roto/subject_keyframes.h"

namespace quorvel::vision {

namespace {

namespace fs = std::filesystem;

std::optional<double> windowBound(const Flags& flags, const char* name) {
  std::optional<double> value = readNumber(flags, name);
  if (value && std::isnan(*value)) return std::nullopt;
  return value;
}

// The writer's messages name the movie it was writing (it only ever sees the partial file).
std::string namingOutput(const std::string& message, const std::string& outputPath) {
  return message + " (output " + outputPath + ")";
}

// The time range is named only when one was asked for.
std::string noFramesMessage(const RotoMatteSettings& settings) {
  if (settings.startSec || settings.endSec) return "No video frames were decoded in the requested time range.";
  if (settings.maxFrames <= 0) return "No video frames were decoded: --max-frames allows none.";
  return "No video frames were decoded.";
}

bool isMpeg4Path(const std::string& path) { return asciiLowercase(fs::path(path).extension().string()) == ".mp4"; }

// The person or subject mask of one frame as grey bytes of W × H; black when there is none.
// Frames come in decoding order: the person matter carries its state from one to the next.
class RawMaskSource {
 public:
  RawMaskSource(bool person, int width, int height) : width_(width), height_(height) {
    if (person) {
      person_.emplace();
    } else {
      subject_.emplace();
      subjectKeyframes_.emplace(*subject_);
    }
  }

  GrayMask rawMask(const PixelBuffer& frame) {
    AnalysisAnswer<GrayMask> answer = person_ ? person_->personMatte(frame) : subjectKeyframes_->next(frame);
    if (!answer || answer.value->width <= 0 || answer.value->height <= 0) return GrayMask::create(width_, height_, 0);
    if (answer.value->width == width_ && answer.value->height == height_) return std::move(*answer.value);
    GrayMask scaled = scale(*answer.value, width_, height_);
    if (scaled.width != width_ || scaled.height != height_) return GrayMask::create(width_, height_, 0);
    return scaled;
  }

 private:
  int width_;
  int height_;
  std::optional<PersonMatter> person_;
  std::optional<SubjectSegmenter> subject_;
  std::optional<KeyframedSubjectMasks> subjectKeyframes_;  // runs subject_ on keyframes only
};

// Frames come in the track's encoded orientation; the matte movie is W × H upright, so a turned
// track is turned upright before anything looks at it.
PixelBuffer uprightFrame(PixelBuffer frame, const VideoInfo& info) {
  const AffineTransform& t = info.preferredTransform;
  const bool identity = t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0;
  if (identity && frame.width() == info.width && frame.height() == info.height) return frame;
  if (identity) return scale(frame, info.width, info.height);
  return warpAffine(frame, t, info.width, info.height);
}

struct PreparedFrame {
  PixelBuffer frame;  // upright, W × H
  double pts = 0;
  GrayMask rawMask;  // W × H
  std::vector<float> guideLuma;
  std::vector<uint8_t> guideBytes;  // guideLuma's bytes, kept for temporal smoothing
};

struct BufferedRotoFrame {
  double pts = 0;
  double relPts = 0;
  PixelBuffer srcPb;
  BufferedMaskPlanes planes;  // guideLuma, rawMask
};

class MatteRun {
 public:
  MatteRun(const RotoMatteSettings& settings, const VideoInfo& info, const std::string& writePath)
      : settings_(settings), width_(info.width), height_(info.height) {
    chain_ = {settings.chokePx, settings.edgeContrast, settings.featherPx, settings.invert};
    const bool mpeg4 = isMpeg4Path(settings.outputPath);
    MovieKind kind = settings.alphaOutput() ? MovieKind::ProRes4444Alpha
                     : mpeg4                ? MovieKind::H264
                                            : MovieKind::ProRes422;
    try {
      // ProRes has no place in an MPEG-4 file.
      if (mpeg4 && kind == MovieKind::ProRes4444Alpha) {
        throw failure(std::string("AVAssetWriter cannot add video input for codec ") + movieCodecIdentifier(kind) +
                      ". (ProRes 4444 needs a QuickTime movie: use .mov, not .mp4)");
      }
      if (kind == MovieKind::H264 && (width_ % 2 != 0 || height_ % 2 != 0)) {
        throw failure(std::string("AVAssetWriter cannot add video input for codec ") + movieCodecIdentifier(kind) +
                      ". (H.264 needs an even width and height, and this movie is " + std::to_string(width_) + " × " +
                      std::to_string(height_) + ": use .mov)");
      }
      writer_.open(writePath, kind, width_, height_);
    } catch (const VisionError& error) {
      throw failure(namingOutput(error.what(), settings.outputPath));
    }
    // The segmentation model is loaded once, after the writer is ready, and used for every frame.
    masks_.emplace(settings.personMode(), width_, height_);
  }

  // What the refinement needs of one decoded frame: the upright picture, its raw mask and, when
  // guided refinement is on, its luminance. Runs on the decoding thread, one frame at a time,
  // while add() works on the frame before; it touches nothing add() uses.
  PreparedFrame prepare(VideoSample sample, const VideoInfo& info) {
    PreparedFrame p;
    p.frame = uprightFrame(std::move(sample.buffer), info);
    p.pts = sample.presentation_sec;
    p.rawMask = masks_->rawMask(p.frame);
    if (settings_.bufferedPath() && settings_.temporalSmoothing > 0.5 && p.frame.width() == width_ &&
        p.frame.height() == height_) {
      // The frame is upright at W × H, so its luma bytes are the guide's bytes.
      p.guideBytes = renderGrayMask(p.frame).pixels;
      p.guideLuma = unitPlaneOfBytes(p.guideBytes);
    } else if (settings_.guidedEdgeRefine()) {
      p.guideLuma = renderGrayFloatPlane(p.frame, width_, height_);
    }
    return p;
  }

  void add(PreparedFrame p) {
    if (!firstPts_) firstPts_ = p.pts;
    const double relPts = p.pts - *firstPts_;
    if (!settings_.bufferedPath()) {
      if (!settings_.guidedEdgeRefine() && !settings_.alphaOutput() && refinementChainIsIdentity(chain_)) {
        // Nothing refines the raw mask: its bytes are the matte as they are.
        appendMatte(std::move(p.rawMask), p.pts, relPts);
        return;
      }
      writeFrame(directMask(p), p.frame, p.pts, relPts);
      return;
    }
    BufferedRotoFrame buffered;
    buffered.pts = p.pts;
    buffered.relPts = relPts;
    buffered.planes.guideLuma = std::move(p.guideLuma);
    buffered.planes.guideBytes = std::move(p.guideBytes);
    // The mask is already bytes of W × H, so its plane is those bytes / 255.
    buffered.planes.rawMask = unitPlaneOfBytes(p.rawMask.pixels);
    if (!buffered.planes.guideBytes.empty()) buffered.planes.rawBytes = std::move(p.rawMask.pixels);
    buffered.srcPb = std::move(p.frame);
    window_.push_back(std::move(buffered));
    advanceBufferedWindow(window_, cursor_, false, [this](auto& w, size_t r) { processBuffered(w, r); });
  }

  // Flushes the window and completes the movie.
  void finish() {
    advanceBufferedWindow(window_, cursor_, true, [this](auto& w, size_t r) { processBuffered(w, r); });
    waitForAppend();
    if (frameCount_ == 0) throw failure(noFramesMessage(settings_));
    try {
      writer_.finish();
    } catch (const VisionError& error) {
      throw failure(namingOutput(error.what(), settings_.outputPath));
    }
  }

  int64_t frameCount() const { return frameCount_; }
  double lastRelPts() const { return lastRelPts_; }

 private:
  FloatPlane directMask(const PreparedFrame& p) {
    FloatPlane raw = renderFloatPlane(p.rawMask);
    if (!settings_.guidedEdgeRefine()) return raw;
    std::vector<float> plane = guidedRefineMask(std::move(raw.values), p.guideLuma, width_, height_);
    return floatPlaneToMaskImage(plane, width_, height_, width_, height_);
  }

  void processBuffered(std::deque<BufferedRotoFrame>& window, size_t r) {
    std::vector<const BufferedMaskPlanes*> planes;
    planes.reserve(window.size());
    for (const BufferedRotoFrame& f : window) planes.push_back(&f.planes);
    BufferedRefineSettings refine{static_cast<float>(settings_.motionBlurRecover),
                                  static_cast<float>(settings_.temporalSmoothing), settings_.guidedEdgeRefine()};
    std::vector<float> m = refineBufferedMask(planes, r, width_, height_, refine);
    const BufferedRotoFrame& frame = window[r];
    if (!settings_.alphaOutput() && refinementChainIsIdentity(chain_) &&
        m.size() == static_cast<size_t>(width_) * static_cast<size_t>(height_)) {
      // The matte's bytes straight from the plane: the same bytes its 1/255 steps stand for.
      GrayMask grey = GrayMask::create(width_, height_);
      for (size_t i = 0; i < m.size(); ++i) grey.pixels[i] = unitToByte(m[i]);
      appendMatte(std::move(grey), frame.pts, frame.relPts);
      return;
    }
    writeFrame(floatPlaneToMaskImage(m, width_, height_, width_, height_), frame.srcPb, frame.pts, frame.relPts);
  }

  // The encoder works on this frame while the next one is refined; frames still go in order,
  // and a failed append surfaces at the next frame or at the end.
  template <class Append>
  void appendInOrder(Append&& append) {
    waitForAppend();
    pendingAppend_ = startAsync(std::forward<Append>(append));
  }

  void writeFrame(FloatPlane mask, const PixelBuffer& source, double pts, double relPts) {
    mask = applyRefinementChain(std::move(mask), chain_);
    if (settings_.alphaOutput()) {
      PixelBuffer out;
      if (settings_.edgeDecontaminate) {
        out = PixelBuffer::create(width_, height_);
        renderEdgeDecontaminatedAlpha(source, renderGrayMask(mask), out, width_, height_);
      } else {
        out = blendWithMask(source, mask);
      }
      appendInOrder([this, out = std::move(out), pts] { writer_.append(out, pts); });
      ++frameCount_;
      lastRelPts_ = relPts;
    } else {
      appendMatte(renderGrayMask(mask), pts, relPts);
    }
  }

  void appendMatte(GrayMask grey, double pts, double relPts) {
    appendInOrder([this, grey = std::move(grey), pts] { writer_.appendGray(grey, pts); });
    ++frameCount_;
    lastRelPts_ = relPts;
  }

  void waitForAppend() {
    if (!pendingAppend_.valid()) return;
    try {
      pendingAppend_.get();
    } catch (const VisionError& error) {
      throw VisionError(error.domain(), error.code(), namingOutput(error.what(), settings_.outputPath));
    }
  }

  const RotoMatteSettings& settings_;
  int width_;
  int height_;
  std::optional<RawMaskSource> masks_;
  RefinementChainSettings chain_;
  MovieWriter writer_;
  std::future<void> pendingAppend_;  // destroyed (waited for) before the writer
  std::deque<BufferedRotoFrame> window_;
  BufferedWindowCursor cursor_;
  std::optional<double> firstPts_;
  int64_t frameCount_ = 0;
  double lastRelPts_ = 0;
};

RotoMatteResult makeRotoMatte(const RotoMatteSettings& settings, OutputFile& output, const RunClock& clock) {
  LoadedVideo video = loadVideoTrackAndInfo(settings.inputPath);
  const VideoInfo& info = video.info;
  VideoReader reader = makeVideoReader(video.asset, settings.startSec, settings.endSec);
  // Missing folders are made, as face-masks makes them.
  if (std::error_code ec = output.createParentFolders()) {
    throw failure(namingOutput("AVAssetWriter failed to start: cannot make the folder " +
                                   output.target().parent_path().string() + ": " + ec.message(),
                               settings.outputPath));
  }
  if (std::error_code ec = output.createPartialFile()) {
    throw failure(namingOutput("AVAssetWriter failed to start: " + ec.message(), settings.outputPath));
  }
  MatteRun run(settings, info, output.writePath());
  // The next frame is decoded and segmented while this one is refined; never more than
  // --max-frames are read.
  auto prepareNext = [&reader, &run, &info]() -> std::optional<PreparedFrame> {
    std::optional<VideoSample> sample = reader.next();
    if (!sample) return std::nullopt;
    return run.prepare(std::move(*sample), info);
  };
  std::future<std::optional<PreparedFrame>> next;
  if (settings.maxFrames > 0) next = startAsync(prepareNext);
  int64_t read = 0;
  while (next.valid()) {
    std::optional<PreparedFrame> frame = next.get();
    if (!frame) break;
    if (++read < settings.maxFrames) next = startAsync(prepareNext);
    run.add(std::move(*frame));
  }
  run.finish();
  output.commit();

  const int64_t elapsedMs = clock.elapsedMs();
  RotoMatteResult result;
  result.output_path = settings.outputPath;
  result.output_kind = settings.outputKind;
  result.mode = settings.mode;
  result.width = info.width;
  result.height = info.height;
  result.fps = round4(info.fps);
  result.frame_count = run.frameCount();
  result.duration_sec =
      round4(std::max(static_cast<double>(run.frameCount()) / info.fps, run.lastRelPts() + 1.0 / info.fps));
  result.refinement = {round2(settings.chokePx),           round2(settings.edgeContrast),
                       round2(settings.featherPx),         round2(settings.temporalSmoothing),
                       round2(settings.motionBlurRecover), settings.edgeDecontaminate,
                       settings.guidedEdgeRefine()};
  result.elapsed_ms = elapsedMs;
  return result;
}

}  // namespace

RotoMatteSettings readRotoMatteSettings(const Flags& flags) {
  RotoMatteSettings s;
  s.inputPath = readText(flags, "input").value_or("");
  s.outputPath = readText(flags, "output").value_or("");
  s.mode = readText(flags, "mode").value_or("foreground");
  s.outputKind = readText(flags, "output-kind").value_or("luma_matte");
  s.startSec = windowBound(flags, "start-sec");
  s.endSec = windowBound(flags, "end-sec");
  s.featherPx = readClampedNumber(flags, "feather-px", 0, 0, 50);
  s.chokePx = readClampedNumber(flags, "choke-px", 0, -20, 20);
  s.edgeContrast = readClampedNumber(flags, "edge-contrast", 0, 0, 100);
  s.temporalSmoothing = readClampedNumber(flags, "temporal-smoothing", 0, 0, 100);
  s.motionBlurRecover = readClampedNumber(flags, "motion-blur-recover", 0, 0, 100);
  s.edgeDecontaminate = readBool(flags, "edge-decontaminate", BoolMatch::exact).value_or(false);
  s.invert = readBool(flags, "invert", BoolMatch::exact).value_or(false);
  s.maxFrames = readInteger(flags, "max-frames").value_or(36000);
  return s;
}

void runRotoMatte(const Flags& flags) {
  RunClock clock;
  keepFreedFrameMemory();
  const RotoMatteSettings settings = readRotoMatteSettings(flags);
  if (settings.inputPath.empty()) throw failure("Missing required --input <videoPath>");
  if (settings.outputPath.empty()) throw failure("Missing required --output <outputPath>");
  // The output is checked before anything is decoded.
  std::optional<OutputFile> output;
  try {
    output.emplace(claimOutputFile(settings.outputPath, settings.inputPath,
                                   "--output must not be the --input file: " + settings.outputPath));
  } catch (const OutputFileError& error) {
    throw failure(error.what());
  }
  // A failure unwinds through everything the run holds (writer, partial file, reader) before
  // the line is written.
  std::optional<VideoPreview> preview = claimVideoPreview(flags, settings.inputPath);
  RotoMatteResult result;
  try {
    result = makeRotoMatte(settings, *output, clock);
    if (preview) {
      result.preview_path = writeMatteSheet(*preview, settings.inputPath, settings.startSec, settings.endSec,
                                            settings.maxFrames, output->target().string(), settings.alphaOutput());
    }
  } catch (const std::exception& error) {
    throw failure(std::string("roto-matte failed: ") + describeFailure(error));
  }
  emitJSON(result);
}

}  // namespace quorvel::vision
