// The video source on FFmpeg: libavformat finds the track and its metadata, libavcodec decodes
// (in next(), or ahead on a thread of its own), libswscale turns each frame into BGRA in next()
// (or, for a luma reader, into grey when the picture has no luma plane of its own).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ffmpeg_support.h"
#include "frame/cores.h"
#include "frame/input_file.h"
#include "frame/read_ahead.h"
#include "frame/video_source.h"
#include "frame/vision_error.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace quorvel::vision {

struct VideoAssetState {
  std::string path;
  int streamIndex = -1;
};

namespace {

using media::avErrorText;

// Paths name files only: "file:" keeps a name such as "a:b.mov" from reading as a protocol, and
// the whitelist keeps a movie from pulling in network or pipe inputs.
media::InputPtr openMovieFile(const std::string& path, int* err) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  *err = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (*err < 0) return nullptr;
  return media::InputPtr(raw);
}

constexpr const char* kTextFile = "unreadable data: text, not a movie";

// Why a file FFmpeg cannot open is unreadable, from what it starts with.
std::string unreadableReason(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char start[512];
  in.read(start, sizeof start);
  const auto n = static_cast<size_t>(in.gcount());
  if (n == 0) return "unreadable data: the file is empty";
  const bool text = std::all_of(start, start + n, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 || u == '\t' || u == '\n' || u == '\f' || u == '\r';
  });
  return text ? kTextFile : "unreadable data";
}

// Single pictures and text files open as one-frame "videos" in FFmpeg; they are not movies.
// Nothing for a movie container, else why the file is not a movie.
std::optional<std::string> notAMovie(const AVInputFormat* format) {
  std::string name = format->name;
  if (name == "tty") return kTextFile;
  if (name == "image2" || name.find("_pipe") != std::string::npos) return "a still image, not a movie";
  return std::nullopt;
}

int firstVideoStream(const AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The display matrix as a transform of the track's pixels (x right, y down), with the
// translation that keeps the shown picture at the origin, as recorded by cameras. Its linear part
// is the matrix's own (FFmpeg's x' = a·x + c·y is Core Graphics' order), so a mirror stays a
// mirror rather than reading as a half turn; entries within 0.001 of 0 or ±1 are taken as such.
AffineTransform orientationTransform(const AVStream* st, double w, double h) {
  const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (side == nullptr) return AffineTransform::identity();
  const auto* m = reinterpret_cast<const int32_t*>(side);
  auto entry = [](int32_t fixed) {
    const double v = fixed / 65536.0;
    const double snapped = std::round(v);
    return std::fabs(v - snapped) < 0.001 ? snapped : v;
  };
  AffineTransform t{entry(m[0]), entry(m[1]), entry(m[3]), entry(m[4]), 0, 0};
  // Only turns and mirrors: a matrix that scales, shears or is singular is not an orientation.
  const double det = t.a * t.d - t.b * t.c;
  const double columnA = std::hypot(t.a, t.b), columnC = std::hypot(t.c, t.d);
  if (!std::isfinite(det) || std::fabs(std::fabs(det) - 1) > 0.01 || std::fabs(columnA - 1) > 0.01 ||
      std::fabs(columnC - 1) > 0.01) {
    return AffineTransform::identity();
  }
  double minX = std::numeric_limits<double>::infinity(), minY = minX;
  for (Point2 p : {Point2{0, 0}, Point2{w, 0}, Point2{0, h}, Point2{w, h}}) {
    Point2 q = applyTransform(t, p);
    minX = std::min(minX, q.x);
    minY = std::min(minY, q.y);
  }
  t.tx = -minX + 0.0;
  t.ty = -minY + 0.0;
  return t;
}

int displaySide(double mapped) {
  long rounded = std::lround(std::fabs(mapped));  // half away from zero
  return static_cast<int>(std::max(rounded, 2L));
}

double durationSeconds(const AVFormatContext* fmt, const AVStream* st) {
  double d = std::numeric_limits<double>::quiet_NaN();
  if (fmt->duration != AV_NOPTS_VALUE) {
    d = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  } else if (st->duration != AV_NOPTS_VALUE) {
    d = static_cast<double>(st->duration) * av_q2d(st->time_base);
  }
  if (!std::isfinite(d)) return 0;
  return std::max(d, 0.0);
}

double nominalFrameRate(const AVStream* st) {
  AVRational rate = st->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 30;
  // The platform reports single precision, and the rule is read there: a rate of exactly 0.1 is
  // 0.1f, which widened to double would be just above 0.1.
  const float fps = static_cast<float>(av_q2d(rate));
  return fps > 0.1f ? fps : 30;
}

// Window times are whole 1/600 s, as the platform's time values are.
double onTimescale600(double seconds) { return std::round(seconds * 600.0) / 600.0; }

int swsColorspace(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU709;
  }
}

[[noreturn]] void failReaderStart(const std::string& reason) {
  throw VisionError(kVisionErrorDomain, 3, "AVAssetReader failed to start: " + (reason.empty() ? "unknown" : reason));
}

[[noreturn]] void failDecode(int err) {
  throw VisionError(kVisionErrorDomain, 3, "Video decoding failed: " + avErrorText(err));
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Where reading stood: after the last frame delivered, or at the start.
std::string readingPosition(int delivered, double lastPts) {
  if (delivered == 0) return "before the first frame";
  return "after frame " + std::to_string(delivered) + " at " + secondsText(lastPts);
}

// Whether the demuxer's index points past the end of the file as it is now: the file was cut
// short, before or while it was read. Formats without an index never say so.
bool indexReachesPastTheEnd(AVFormatContext* fmt, AVStream* st) {
  const int entries = avformat_index_get_entries_count(st);
  if (entries <= 0 || fmt->pb == nullptr) return false;
  const AVIndexEntry* last = avformat_index_get_entry(st, entries - 1);
  const int64_t size = avio_size(fmt->pb);
  return last != nullptr && size >= 0 && last->pos + last->size > size;
}

}  // namespace

LoadedVideo loadVideoTrackAndInfo(const std::string& path) {
  media::silenceFfmpegLogging();
  auto metadataError = [&path](const std::string& reason) {
    return VisionError(kVisionErrorDomain, 1, "Failed to load video metadata for: " + path + " (" + reason + ")");
  };
  // A FIFO or device would block or never end inside the demuxer: refused before it is opened.
  if (std::optional<std::string> problem = inputFileProblem(path)) throw metadataError(*problem);
  int err = 0;
  media::InputPtr fmt = openMovieFile(path, &err);
  if (!fmt) throw metadataError(err == AVERROR(EACCES) ? "permission denied" : unreadableReason(path));
  if (std::optional<std::string> reason = notAMovie(fmt->iformat)) throw metadataError(*reason);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) throw metadataError(unreadableReason(path));
  int index = firstVideoStream(fmt.get());
  if (index < 0) throw VisionError(kVisionErrorDomain, 1, "No video track found in input file: " + path);

  const AVStream* st = fmt->streams[index];
  double w = st->codecpar->width, h = st->codecpar->height;
  if (w <= 0 || h <= 0) throw metadataError("the video track has no picture size");

  VideoInfo info;
  info.preferredTransform = orientationTransform(st, w, h);
  const AffineTransform& t = info.preferredTransform;
  // The mapped rectangle's size: the transform's linear part applied to the size.
  double mappedW = std::fabs(t.a * w) + std::fabs(t.c * h);
  double mappedH = std::fabs(t.b * w) + std::fabs(t.d * h);
  info.width = displaySide(mappedW);
  info.height = displaySide(mappedH);
  info.fps = nominalFrameRate(st);
  info.durationSec = durationSeconds(fmt.get(), st);

  auto state = std::make_shared<VideoAssetState>();
  state->path = path;
  state->streamIndex = index;
  return LoadedVideo{VideoAsset{std::move(state)}, info};
}

struct VideoReader::State {
  media::InputPtr fmt;
  media::CodecContextPtr codec;
  media::FramePtr frame;
  media::PacketPtr packet;
  VideoPixels pixels = VideoPixels::bgra;
  media::ScalerPtr scaler;
  int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1;
  int streamIndex = -1;
  AVRational timeBase{1, 1};
  std::optional<double> start;  // drop frames presented before this
  std::optional<double> end;    // stop at the first frame presented at or after this
  double lastPts = -std::numeric_limits<double>::infinity();
  double frameStep = 1.0 / 30.0;
  bool draining = false;
  bool cutShort = false;  // the file ended before its index did
  bool done = false;
  int delivered = 0;   // frames handed out
  VideoDamage damage;  // under damageMutex: a reader that decodes ahead counts on its own thread
  mutable std::mutex damageMutex;
  int failuresInARow = 0;  // decoder refusals since the last frame or accepted packet
  // Refusals since the last frame delivered, and where the first was: the decoder also drops
  // the frames that depended on a refused one, so the gap in the times tells how many are gone.
  int refusedSinceFrame = 0;
  double firstRefusedSec = 0;
  // Buffers handed out lately; one the caller has let go of is refilled instead of allocating
  // and clearing a new frame (at 1080p that is 8 MB of fresh pages a frame).
  std::vector<PixelBuffer> recycled;
  size_t nextRecycled = 0;

  PixelBuffer bufferFor(int width, int height);

  void prepareScaler(const AVFrame* f, AVPixelFormat target, bool toColours);
  PixelBuffer toBgra(const AVFrame* f);
  LumaPlane toLuma(const AVFrame* f);
  // A decoded picture and its time, before it is converted.
  struct Decoded {
    media::FramePtr frame;
    double presentationSec = 0;
  };
  std::optional<Decoded> nextDecoded();
  std::optional<VideoSample> next();
  void noteUndecodable(int err, double atSec);
  void countLostFrames(std::optional<double> pts);
  [[noreturn]] void failReading(int err) const;
  // Decodes the next pictures on a thread of its own while the caller works (VideoDecoding::ahead);
  // last, so that its thread stops before anything it uses goes.
  std::unique_ptr<ReadAhead<Decoded>> ahead;
};

PixelBuffer VideoReader::State::bufferFor(int width, int height) {
  constexpr size_t kRecycled = 3;
  for (const PixelBuffer& b : recycled) {
    if (b.soleOwner() && b.width() == width && b.height() == height) {
      // Pairs with the release of the last other copy, which may have been on another thread:
      // its reads of the pixels are done before they are written again.
      std::atomic_thread_fence(std::memory_order_acquire);
      return b;
    }
  }
  PixelBuffer fresh = PixelBuffer::create(width, height);
  if (recycled.size() < kRecycled) {
    recycled.push_back(fresh);
  } else {
    // All are still held (or of another size): the oldest entry makes way.
    recycled[nextRecycled] = fresh;
    nextRecycled = (nextRecycled + 1) % kRecycled;
  }
  return fresh;
}

namespace {

// Whether a YUV or grey picture's levels already span 0…255: tagged full range, or a JPEG-style
// pixel format (yuvj420p), which is full range whatever the tag says.
bool fullRangeLevels(const AVFrame* f, const AVPixFmtDescriptor* desc) {
  if (f->color_range == AVCOL_RANGE_JPEG) return true;
  return std::string(desc->name).rfind("yuvj", 0) == 0;
}

}  // namespace

// A YUV picture turned into colours is read with its own matrix and range.
void VideoReader::State::prepareScaler(const AVFrame* f, AVPixelFormat target, bool toColours) {
  if (scaler && f->width == scalerWidth && f->height == scalerHeight && f->format == scalerFormat) return;
  scaler.reset(sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height, target,
                              SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) failDecode(AVERROR(EINVAL));
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (toColours && desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0) {
    const int* coefficients = sws_getCoefficients(swsColorspace(f->colorspace));
    sws_setColorspaceDetails(scaler.get(), coefficients, fullRangeLevels(f, desc) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  scalerWidth = f->width;
  scalerHeight = f->height;
  scalerFormat = f->format;
}

PixelBuffer VideoReader::State::toBgra(const AVFrame* f) {
  prepareScaler(f, AV_PIX_FMT_BGRA, true);
  PixelBuffer out = bufferFor(f->width, f->height);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(out.bytesPerRow()), 0, 0, 0};
  sws_scale(scaler.get(), f->data, f->linesize, 0, f->height, dst, dstStride);
  return out;
}

LumaPlane VideoReader::State::toLuma(const AVFrame* f) {
  LumaPlane out;
  out.width = f->width;
  out.height = f->height;
  out.bytesPerRow = (static_cast<size_t>(f->width) + kPixelRowAlignment - 1) / kPixelRowAlignment * kPixelRowAlignment;
  // The tail slack is for the converter's whole-run stores, as in a pixel buffer.
  auto storage =
      std::make_shared<std::vector<uint8_t>>(out.bytesPerRow * static_cast<size_t>(f->height) + kPixelTailSlack);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  constexpr uint64_t kNoLuma =
      AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL;
  const AVComponentDescriptor* y = desc != nullptr ? &desc->comp[0] : nullptr;
  const bool ownLuma = desc != nullptr && (desc->flags & kNoLuma) == 0 && y->depth >= 8 && y->depth <= 16 &&
                       y->step >= (y->depth > 8 ? 2 : 1) && f->data[y->plane] != nullptr;
  if (ownLuma) {
    // YUV and grey pictures keep their range.
    if (!fullRangeLevels(f, desc)) {
      out.black = 16;
      out.white = 235;
    }
    // Luma interleaved with chroma, or of more than 8 bits, gives its top 8 bits, read where they lie.
    const bool plain = y->depth == 8 && y->step == 1 && y->shift == 0;
    const bool wide = y->depth > 8 || y->shift > 0;
    const bool bigEndian = (desc->flags & AV_PIX_FMT_FLAG_BE) != 0;
    for (int row = 0; row < f->height; ++row) {
      const uint8_t* src = f->data[y->plane] + static_cast<ptrdiff_t>(row) * f->linesize[y->plane] + y->offset;
      uint8_t* dst = storage->data() + static_cast<size_t>(row) * out.bytesPerRow;
      if (plain) {
        std::memcpy(dst, src, static_cast<size_t>(f->width));
        continue;
      }
      for (int x = 0; x < f->width; ++x, src += y->step) {
        unsigned v = !wide ? src[0] : bigEndian ? (src[0] << 8 | src[1]) : (src[1] << 8 | src[0]);
        v = (v >> y->shift) & ((1u << y->depth) - 1);
        dst[x] = static_cast<uint8_t>(v >> (y->depth - 8));
      }
    }
  } else {
    // Colours (or a palette's) are turned into grey, full range.
    prepareScaler(f, AV_PIX_FMT_GRAY8, false);
    uint8_t* dst[4] = {storage->data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(out.bytesPerRow), 0, 0, 0};
    sws_scale(scaler.get(), f->data, f->linesize, 0, f->height, dst, dstStride);
  }
  out.storage = std::move(storage);
  return out;
}

// A packet or frame the decoder refuses is skipped, as players skip it; a decoder that refuses
// everything for this long is broken, not the footage.
void VideoReader::State::noteUndecodable(int err, double atSec) {
  constexpr int kMostFailuresInARow = 1000;
  if (++failuresInARow > kMostFailuresInARow) failDecode(err);
  if (refusedSinceFrame++ == 0) firstRefusedSec = atSec;
}

// Counts the frames lost since the last one delivered, once the next arrives at `pts` (or the
// movie ends: nothing then tells how many followed, so the refusals count).
void VideoReader::State::countLostFrames(std::optional<double> pts) {
  if (refusedSinceFrame == 0) return;
  int lost = refusedSinceFrame;
  double from = firstRefusedSec, to = firstRefusedSec + (refusedSinceFrame - 1) * frameStep;
  if (pts && std::isfinite(lastPts)) {
    const double gap = std::round((*pts - lastPts) / frameStep) - 1;
    if (gap >= lost && gap < 1e6) {
      lost = static_cast<int>(gap);
      from = lastPts + frameStep;
      to = *pts - frameStep;
    }
  }
  const std::lock_guard<std::mutex> lock(damageMutex);
  if (damage.skipped_frames == 0) damage.first_skipped_sec = from;
  damage.last_skipped_sec = std::max(damage.last_skipped_sec, to);
  damage.skipped_frames += lost;
  refusedSinceFrame = 0;
}

void VideoReader::State::failReading(int err) const {
  throw VisionError(kVisionErrorDomain, 3,
                    "Video decoding failed: " + avErrorText(err) + " (" + readingPosition(delivered, lastPts) + ")");
}

std::optional<VideoSample> VideoReader::State::next() {
  std::optional<Decoded> decoded = ahead ? ahead->next() : nextDecoded();
  if (!decoded) return std::nullopt;
  VideoSample sample;
  sample.presentation_sec = decoded->presentationSec;
  if (pixels == VideoPixels::luma) {
    sample.luma = toLuma(decoded->frame.get());
  } else {
    sample.buffer = toBgra(decoded->frame.get());
  }
  return sample;
}

std::optional<VideoReader::State::Decoded> VideoReader::State::nextDecoded() {
  constexpr double kTolerance = 1e-6;
  while (!done) {
    int r = avcodec_receive_frame(codec.get(), frame.get());
    if (r == 0) {
      double pts;
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        pts = static_cast<double>(frame->best_effort_timestamp) * av_q2d(timeBase);
      } else {
        pts = std::isfinite(lastPts) ? lastPts + frameStep : 0.0;
      }
      countLostFrames(pts);
      lastPts = pts;
      failuresInARow = 0;
      if (start && pts < *start - kTolerance) {
        av_frame_unref(frame.get());
        continue;
      }
      if (end && pts >= *end - kTolerance) {
        av_frame_unref(frame.get());
        done = true;
        break;
      }
      Decoded decoded{media::FramePtr(av_frame_alloc()), pts};
      if (!decoded.frame) failDecode(AVERROR(ENOMEM));
      av_frame_move_ref(decoded.frame.get(), frame.get());
      ++delivered;
      return decoded;
    }
    if (r == AVERROR_EOF) {
      countLostFrames(std::nullopt);
      done = true;
      // Said once every frame that was read has been delivered.
      if (cutShort) {
        throw VisionError(kVisionErrorDomain, 3,
                          "Video decoding failed: the file is cut short (" + readingPosition(delivered, lastPts) +
                              ", of " + secondsText(durationSeconds(fmt.get(), fmt->streams[streamIndex])) + ")");
      }
      break;
    }
    if (r != AVERROR(EAGAIN)) {
      // A frame that did not decode; the decoder goes on with the next.
      noteUndecodable(r, std::isfinite(lastPts) ? lastPts + frameStep : 0.0);
      continue;
    }
    if (draining) failDecode(AVERROR_BUG);

    r = av_read_frame(fmt.get(), packet.get());
    if (r == AVERROR_EOF) {
      cutShort = indexReachesPastTheEnd(fmt.get(), fmt->streams[streamIndex]);
      draining = true;
      r = avcodec_send_packet(codec.get(), nullptr);
      if (r < 0 && r != AVERROR_EOF) failDecode(r);
      continue;
    }
    if (r < 0) failReading(r);
    if (packet->stream_index != streamIndex) {
      av_packet_unref(packet.get());
      continue;
    }
    const double packetSec = packet->pts != AV_NOPTS_VALUE ? static_cast<double>(packet->pts) * av_q2d(timeBase)
                             : std::isfinite(lastPts)      ? lastPts + frameStep
                                                           : 0.0;
    r = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (r == AVERROR(EAGAIN)) failDecode(AVERROR_BUG);
    if (r < 0) {
      noteUndecodable(r, packetSec);
    } else {
      failuresInARow = 0;
    }
  }
  return std::nullopt;
}

VideoReader::VideoReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoReader::VideoReader(VideoReader&&) noexcept = default;
VideoReader& VideoReader::operator=(VideoReader&&) noexcept = default;
VideoReader::~VideoReader() = default;

std::optional<VideoSample> VideoReader::next() {
  if (!state_) return std::nullopt;
  return state_->next();
}

std::optional<std::string> damagedFramesWarning(const VideoDamage& damage) {
  if (damage.skipped_frames <= 0) return std::nullopt;
  const std::string frames = damage.skipped_frames == 1 ? "1 frame" : std::to_string(damage.skipped_frames) + " frames";
  const std::string where = damage.skipped_frames == 1 ? "at " + secondsText(damage.first_skipped_sec)
                                                       : "from " + secondsText(damage.first_skipped_sec) + " to " +
                                                             secondsText(damage.last_skipped_sec);
  return "Skipped " + frames + " of damaged footage that could not be decoded (" + where + ").";
}

VideoDamage VideoReader::damage() const {
  if (!state_) return {};
  const std::lock_guard<std::mutex> lock(state_->damageMutex);
  return state_->damage;
}

VideoReader makeVideoReader(const VideoAsset& asset, std::optional<double> startSec, std::optional<double> endSec,
                            const VideoReading& reading) {
  media::silenceFfmpegLogging();
  if (!asset.state) failReaderStart("no movie was opened");
  // Checked again: the file may have been replaced since its metadata was read.
  if (std::optional<std::string> problem = inputFileProblem(asset.state->path)) failReaderStart(*problem);
  auto s = std::make_unique<VideoReader::State>();
  s->pixels = reading.pixels;
  int err = 0;
  s->fmt = openMovieFile(asset.state->path, &err);
  if (!s->fmt) failReaderStart(avErrorText(err));
  if ((err = avformat_find_stream_info(s->fmt.get(), nullptr)) < 0) failReaderStart(avErrorText(err));
  s->streamIndex = asset.state->streamIndex;
  if (s->streamIndex >= static_cast<int>(s->fmt->nb_streams)) failReaderStart("the video track is gone");
  AVStream* st = s->fmt->streams[s->streamIndex];
  s->timeBase = st->time_base;
  double fps = nominalFrameRate(st);
  s->frameStep = 1.0 / fps;

  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (decoder == nullptr) {
    throw VisionError(kVisionErrorDomain, 2, "Cannot attach AVAssetReaderTrackOutput to video track.");
  }
  s->codec.reset(avcodec_alloc_context3(decoder));
  if (!s->codec) failReaderStart(avErrorText(AVERROR(ENOMEM)));
  if ((err = avcodec_parameters_to_context(s->codec.get(), st->codecpar)) < 0) failReaderStart(avErrorText(err));
  s->codec->pkt_timebase = st->time_base;
  // One per available core (libavcodec's own choice adds one more), or none of its own when this
  // process cannot start threads. Beside a thread that decodes ahead, which mostly waits on them
  // while the caller converts and analyses, one per core exactly. Cores the caller keeps busy
  // are left to it: on two cores with a busy pipeline, frame threads would only add their
  // hand-offs and switches to the same work.
  const int cores = usableCores();
  if (reading.decoding == VideoDecoding::ahead) {
    s->codec->thread_count = cores;
  } else if (reading.busyCores > 0) {
    s->codec->thread_count = std::max(1, cores - reading.busyCores);
  } else {
    s->codec->thread_count = cores > 1 ? 0 : 1;
  }
  s->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if ((err = avcodec_open2(s->codec.get(), decoder, nullptr)) < 0) failReaderStart(avErrorText(err));
  s->frame.reset(av_frame_alloc());
  s->packet.reset(av_packet_alloc());
  if (!s->frame || !s->packet) failReaderStart(avErrorText(AVERROR(ENOMEM)));

  for (unsigned i = 0; i < s->fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != s->streamIndex) s->fmt->streams[i]->discard = AVDISCARD_ALL;
  }

  if (startSec || endSec) {
    double start = onTimescale600(std::max(startSec.value_or(0.0), 0.0));
    s->start = start;
    if (endSec && *endSec > start) s->end = start + onTimescale600(*endSec - start);
    const double startTicks = std::floor(start / av_q2d(st->time_base));
    // A start beyond any time the file can hold (1e300, infinity) reads to the end and finds no frame.
    if (start > 0 && startTicks < 0x1p62) {
      int64_t target = static_cast<int64_t>(startTicks);
      // Lands on the last keyframe at or before the start; a file that cannot seek is read
      // from its beginning, and the frames before the start are dropped either way.
      if (avformat_seek_file(s->fmt.get(), s->streamIndex, std::numeric_limits<int64_t>::min(), target, target, 0) >=
          0) {
        avcodec_flush_buffers(s->codec.get());
      }
    }
  }
  if (reading.decoding == VideoDecoding::ahead) {
    // A few pictures ahead: the caller's work varies from frame to frame (a tracker measures the
    // size only every few frames), and the decoding goes on meanwhile.
    VideoReader::State* state = s.get();
    s->ahead = std::make_unique<ReadAhead<VideoReader::State::Decoded>>([state] { return state->nextDecoded(); }, 4);
  }
  return VideoReader(std::move(s));
}

}  // namespace quorvel::vision
