// The movie writer on FFmpeg: prores_ks (ProRes 422 and 4444 with alpha) in QuickTime, libx264
// in MPEG-4, frames converted from BGRA by libswscale.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ffmpeg_support.h"
#include "frame/cores.h"
#include "frame/movie_writer.h"
#include "frame/vision_error.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace quorvel::vision {

// The four-character codes serve both in error texts and as the QuickTime codec tag. The ProRes
// ones must stay four characters long, since open reads them by index.
const char* movieCodecIdentifier(MovieKind kind) {
  switch (kind) {
    case MovieKind::ProRes422: return "apcn";
    case MovieKind::ProRes4444Alpha: return "ap4h";
    case MovieKind::H264: return "avc1";
  }
  return "";
}

namespace {

using media::avErrorText;

// Ticks per second. Common rates come out whole: 3000 ticks a frame at 30 fps, 3600 at 25, 3750 at
// 24 and 3003 at 30000/1001.
constexpr int kClockRate = 90000;

// The file is closed before the context that points to it is freed. After finish the pointer is
// already null, so the close is skipped.
struct OutputFreer {
  void operator()(AVFormatContext* c) const {
    if (c->pb != nullptr) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFreer>;

struct Encoding {
  const char* encoder;
  const char* container;
  AVPixelFormat pixelFormat;
};

// The pixel format chosen here also decides which sample layout appendGray writes; a new format
// needs a branch there.
Encoding encodingFor(MovieKind kind) {
  switch (kind) {
    case MovieKind::ProRes422: return {"prores_ks", "mov", AV_PIX_FMT_YUV422P10LE};
    case MovieKind::ProRes4444Alpha: return {"prores_ks", "mov", AV_PIX_FMT_YUVA444P10LE};
    case MovieKind::H264: return {"libx264", "mp4", AV_PIX_FMT_YUV420P};
  }
  return {"", "", AV_PIX_FMT_NONE};
}

}  // namespace

// One movie from open to finish. A non-empty path means there is a file to remove, and unless
// finished is set, destroying the state removes it.
struct MovieWriter::State {
  std::string path;
  MovieKind kind = MovieKind::ProRes422;
  int width = 0, height = 0;
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  OutputPtr out;
  media::CodecContextPtr codec;
  media::ScalerPtr scaler;
  media::FramePtr frame;
  media::PacketPtr packet;
  media::PacketPtr pending;  // held back until the next packet tells its duration
  bool havePending = false;
  AVStream* stream = nullptr;
  bool finished = false;
  bool failed = false;
  // The first frame's time, subtracted from later ones so that the movie starts at zero.
  int64_t firstTicks = 0;
  int64_t lastTicks = -1;
  // Stands in until two frames give a real gap: a movie of one frame lasts 3000 ticks, a thirtieth
  // of a second.
  int64_t lastDuration = kClockRate / 30;
  int64_t appended = 0;

  ~State() { discard(); }

  // Resetting the output closes the file before it is removed. Clearing the path makes a second
  // call do nothing, which matters because the destructor calls this again after a failure. The
  // error_code overload keeps remove from throwing there.
  void discard() {
    if (finished || path.empty()) return;
    codec.reset();
    out.reset();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    path.clear();
  }

  // A refused frame ends the whole movie: the partial file goes, and later calls meet the failed
  // flag before they could touch the released codec.
  [[noreturn]] void failAppend(const std::string& reason) {
    failed = true;
    discard();
    throw VisionError(kVisionErrorDomain, 5, "AVAssetWriter cannot append frame: " + reason);
  }
  [[noreturn]] void failFinish(const std::string& reason) {
    failed = true;
    discard();
    throw VisionError(kVisionErrorDomain, 6, "AVAssetWriter finished with error: " + reason);
  }

  // Writes the held packet with the duration up to `nextPts` (or the last known duration).
  int writePending(std::optional<int64_t> nextPts) {
    // Nothing is held when the first packet arrives, so there is nothing to write yet.
    if (!havePending) return 0;
    // Packets at 0 and 3000 give the first a duration of 3000. The gap is remembered, because the
    // last packet has no successor to measure against.
    if (nextPts && *nextPts > pending->pts) lastDuration = *nextPts - pending->pts;
    pending->duration = lastDuration;
    // The muxer may replace the stream's time base when it writes the header, so times are
    // converted from the encoder's clock. The duration has to be set before this, as it is
    // rescaled too.
    av_packet_rescale_ts(pending.get(), codec->time_base, stream->time_base);
    pending->stream_index = stream->index;
    havePending = false;
    // This call takes over the packet's data and leaves it blank, ready for the next one to be
    // moved in.
    return av_interleaved_write_frame(out.get(), pending.get());
  }

  // Moves every packet the encoder has ready into the file; returns an FFmpeg error or 0.
  int drainEncoder() {
    while (true) {
      int r = avcodec_receive_packet(codec.get(), packet.get());
      // The encoder either wants another frame or, after the flush in finish, has nothing left;
      // both end the drain normally.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      // The held packet must be written before the new one is moved over it.
      if ((r = writePending(packet->pts)) < 0) return r;
      av_packet_move_ref(pending.get(), packet.get());
      havePending = true;
    }
  }
};

MovieWriter::MovieWriter() = default;
MovieWriter::MovieWriter(MovieWriter&&) noexcept = default;
MovieWriter& MovieWriter::operator=(MovieWriter&&) noexcept = default;
// Dropping a writer before finish removes its partial file, through the destructor of State.
MovieWriter::~MovieWriter() = default;

// The state outlives finish and failures, so the count can still be read afterwards.
int64_t MovieWriter::framesWritten() const { return state_ ? state_->appended : 0; }

void MovieWriter::open(const std::string& path, MovieKind kind, int width, int height) {
  media::silenceFfmpegLogging();
  const std::string cannotAdd =
      std::string("AVAssetWriter cannot add video input for codec ") + movieCodecIdentifier(kind) + ".";
  auto fail = [](int code, const std::string& message) -> void {
    throw VisionError(kVisionErrorDomain, code, message);
  };
  // An unfinished earlier movie is discarded first. Done later, its clean-up could delete the new
  // file when both use the same path.
  state_.reset();
  // H.264 here is 4:2:0, which halves both sides, so 63x48 is refused for it while ProRes passes
  // this check.
  if (width < 2 || height < 2 || (kind == MovieKind::H264 && (width % 2 != 0 || height % 2 != 0))) fail(1, cannotAdd);

  // Built aside and handed to the writer at the very end; a throw on the way releases everything
  // and leaves the writer closed.
  auto s = std::make_unique<State>();
  s->kind = kind;
  s->width = width;
  s->height = height;
  Encoding enc = encodingFor(kind);

  const AVCodec* encoder = avcodec_find_encoder_by_name(enc.encoder);
  if (encoder == nullptr) fail(1, cannotAdd);
  s->codec.reset(avcodec_alloc_context3(encoder));
  s->frame.reset(av_frame_alloc());
  s->packet.reset(av_packet_alloc());
  s->pending.reset(av_packet_alloc());
  if (!s->codec || !s->frame || !s->packet || !s->pending) fail(1, cannotAdd);

  AVCodecContext* c = s->codec.get();
  c->width = width;
  c->height = height;
  c->pix_fmt = enc.pixelFormat;
  // Matches the ticks computed in append, so frame times go to the encoder unconverted.
  c->time_base = AVRational{1, kClockRate};
  // These tags tell players how to turn the samples back into RGB. They must agree with the matrix
  // and range given to the scaler below and with the levels appendGray writes.
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->thread_count = usableCores() > 1 ? 0 : 1;  // none of its own when no thread can be made
  AVDictionary* options = nullptr;
  if (kind == MovieKind::H264) {
    c->max_b_frames = 0;  // packets leave in presentation order, so each one's duration is known
    c->gop_size = 60;
    av_dict_set(&options, "preset", "veryfast", 0);
    av_dict_set(&options, "crf", "18", 0);
    av_dict_set(&options, "profile", "high", 0);
  } else {
    // prores_ks reads its profile only from its options. A fixed quantiser skips the per-slice
    // rate search, which is what keeps 1080p encoding fast; 4 is visually lossless for mattes.
    av_dict_set(&options, "profile", kind == MovieKind::ProRes4444Alpha ? "4444" : "standard", 0);
    if (kind == MovieKind::ProRes4444Alpha) av_dict_set(&options, "alpha_bits", "16", 0);
    c->flags |= AV_CODEC_FLAG_QSCALE;
    // The quality is in lambda units, 118 to a quantiser step, so 4 becomes 472.
    c->global_quality = FF_QP2LAMBDA * 4;
  }

  AVFormatContext* rawOut = nullptr;
  if (avformat_alloc_output_context2(&rawOut, nullptr, enc.container, nullptr) < 0 || rawOut == nullptr) {
    // The throw below would skip the later release of the options.
    av_dict_free(&options);
    fail(1, cannotAdd);
  }
  s->out.reset(rawOut);
  // Must be set before the encoder opens: the container wants the codec's parameters in its
  // header, not in the packets.
  if (s->out->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int err = avcodec_open2(c, encoder, &options);
  av_dict_free(&options);
  if (err < 0) fail(1, cannotAdd);

  s->stream = avformat_new_stream(s->out.get(), nullptr);
  // Copied after the encoder is open, since opening it fills in the extra data the header needs.
  if (s->stream == nullptr || avcodec_parameters_from_context(s->stream->codecpar, c) < 0) fail(1, cannotAdd);
  s->stream->time_base = c->time_base;
  // Zero leaves the tag to the muxer, which is enough for H.264; ProRes gets its own below.
  s->stream->codecpar->codec_tag = 0;
  if (kind != MovieKind::H264) {
    s->stream->codecpar->codec_tag = MKTAG(movieCodecIdentifier(kind)[0], movieCodecIdentifier(kind)[1],
                                           movieCodecIdentifier(kind)[2], movieCodecIdentifier(kind)[3]);
  }

  s->scaler.reset(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, enc.pixelFormat, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr));
  if (!s->scaler) fail(1, cannotAdd);
  // Full-range RGB in, limited-range BT.709 out. Without this call the scaler would use its
  // default matrix, which does not match the tags above. Brightness is 0; contrast and saturation
  // are 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(s->scaler.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709),
                           0, 0, 1 << 16, 1 << 16);
  s->pixelFormat = enc.pixelFormat;

  // From here on a failure leaves a file to remove.
  s->path = path;
  // The prefix keeps a name with a colon in it from being taken for a protocol.
  err = avio_open(&s->out->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
  if (err < 0) {
    // With the path still set, the destructor would delete whatever already stands there, such as
    // a file that may not be written.
    s->path.clear();  // nothing was created
    fail(2, "AVAssetWriter failed to start: " + avErrorText(err));
  }
  err = avformat_write_header(s->out.get(), nullptr);
  if (err < 0) fail(2, "AVAssetWriter failed to start: " + avErrorText(err));
  state_ = std::move(s);
}

namespace {

// The frame's time on the movie's clock after the checks every append shares.
int64_t checkedAppendTicks(MovieWriter::State& s, bool empty, int width, int height, double presentationSec) {
  if (empty) s.failAppend("the frame is empty");
  if (width != s.width || height != s.height) {
    s.failAppend("the frame is " + std::to_string(width) + "x" + std::to_string(height) + " but the movie is " +
                 std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  if (!std::isfinite(presentationSec)) s.failAppend("the presentation time is not finite");
  // Rounding to the nearest tick absorbs floating-point error in times such as 1/30 s, which gives
  // 3000.
  int64_t ticks = std::llround(presentationSec * kClockRate);
  if (s.appended == 0) s.firstTicks = ticks;
  int64_t pts = ticks - s.firstTicks;
  // Compared in ticks, so two times that differ but round to the same tick are refused too. For
  // input starting at 2.0 s the first tick is 180000, and a frame at 183000 gets time 3000.
  if (s.appended > 0 && pts <= s.lastTicks) {
    // Where: the frame's number and both times, on the input's timeline.
    char where[160];
    std::snprintf(where, sizeof where, " (frame %lld at %.4f s after one at %.4f s)",
                  static_cast<long long>(s.appended) + 1, presentationSec,
                  static_cast<double>(s.lastTicks + s.firstTicks) / kClockRate);
    s.failAppend(std::string("presentation times must increase") + where);
  }
  // encodeFrame clears the frame after sending it, so format and size are set again before new
  // buffers are allocated. The encoder may still hold the previous buffers.
  s.frame->format = s.pixelFormat;
  s.frame->width = s.width;
  s.frame->height = s.height;
  int err = av_frame_get_buffer(s.frame.get(), 0);
  if (err >= 0) err = av_frame_make_writable(s.frame.get());
  if (err < 0) s.failAppend(avErrorText(err));
  return pts;
}

void encodeFrame(MovieWriter::State& s, int64_t pts) {
  s.frame->pts = pts;
  int err = avcodec_send_frame(s.codec.get(), s.frame.get());
  // The encoder has its own reference by now, so this releases just ours.
  av_frame_unref(s.frame.get());
  if (err < 0) s.failAppend(avErrorText(err));
  if ((err = s.drainEncoder()) < 0) s.failAppend(avErrorText(err));
  // Updated after the encoder and the muxer accepted the frame. The count is of frames taken in;
  // the encoder may still hold packets until finish.
  s.lastTicks = pts;
  ++s.appended;
}

}  // namespace

void MovieWriter::append(const PixelBuffer& image, double presentationSec) {
  if (!state_ || state_->finished || state_->failed) {
    throw VisionError(kVisionErrorDomain, 5, "AVAssetWriter cannot append frame: the writer is not open");
  }
  State& s = *state_;
  // Comes before the conversion because it also allocates the planes the scaler writes to.
  const int64_t pts = checkedAppendTicks(s, image.empty(), image.width(), image.height(), presentationSec);
  const uint8_t* src[4] = {image.data(), nullptr, nullptr, nullptr};
  int srcStride[4] = {static_cast<int>(image.bytesPerRow()), 0, 0, 0};
  sws_scale(s.scaler.get(), src, srcStride, 0, s.height, s.frame->data, s.frame->linesize);
  encodeFrame(s, pts);
}

void MovieWriter::appendGray(const GrayMask& mask, double presentationSec) {
  if (!state_ || state_->finished || state_->failed) {
    throw VisionError(kVisionErrorDomain, 5, "AVAssetWriter cannot append frame: the writer is not open");
  }
  State& s = *state_;
  // This format has an alpha plane, so the mask is widened to BGRA and takes the ordinary path.
  // The other kinds skip the scaler and fill their planes directly. An empty mask skips the loop
  // and is refused by append.
  if (s.kind == MovieKind::ProRes4444Alpha) {
    // Grey carries no alpha of its own: opaque grey, as append gives for an opaque grey frame.
    PixelBuffer bgra = PixelBuffer::create(mask.width, mask.height);
    for (int y = 0; y < mask.height && !bgra.empty(); ++y) {
      uint8_t* d = bgra.row(y);
      for (int x = 0; x < mask.width; ++x) {
        const uint8_t v = mask.at(x, y);
        d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = v;
        d[4 * x + 3] = 255;
      }
    }
    append(bgra, presentationSec);
    return;
  }
  // The loops below read the pixels without bounds checks, so their number must match the size
  // exactly.
  const bool empty = mask.width <= 0 || mask.height <= 0 ||
                     mask.pixels.size() != static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height);
  const int64_t pts = checkedAppendTicks(s, empty, mask.width, mask.height, presentationSec);
  // Grey in limited range: luma 16…235 (64…940 in 10 bits) from the byte, both chroma planes at
  // their neutral middle; the same samples the colour converter makes of equal R, G and B.
  AVFrame* f = s.frame.get();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(s.pixelFormat);
  // Rounded up, so an odd width keeps its last chroma column: 5 pixels give 3 in 4:2:2, whose
  // chroma height is not reduced.
  const int chromaW = AV_CEIL_RSHIFT(s.width, desc->log2_chroma_w);
  const int chromaH = AV_CEIL_RSHIFT(s.height, desc->log2_chroma_h);
  if (s.pixelFormat == AV_PIX_FMT_YUV422P10LE) {
    std::array<uint16_t, 256> luma{};
    // The 127 rounds to the nearest level: 0 gives 64, 128 gives 64 + 440 = 504, and 255 gives 64
    // + 876 = 940.
    for (int v = 0; v < 256; ++v) luma[static_cast<size_t>(v)] = static_cast<uint16_t>(64 + (v * 876 + 127) / 255);
    for (int y = 0; y < s.height; ++y) {
      const uint8_t* in = mask.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(mask.width);
      // Line sizes are in bytes, so the row offset is added before the cast to 16-bit samples.
      auto* out = reinterpret_cast<uint16_t*>(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0]);
      for (int x = 0; x < s.width; ++x) out[x] = luma[in[x]];
    }
    for (int plane = 1; plane <= 2; ++plane) {
      for (int y = 0; y < chromaH; ++y) {
        auto* out = reinterpret_cast<uint16_t*>(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane]);
        std::fill(out, out + chromaW, static_cast<uint16_t>(512));
      }
    }
  } else {
    std::array<uint8_t, 256> luma{};
    // The same mapping in 8 bits: 0 gives 16, 128 gives 16 + 110 = 126, and 255 gives 235.
    for (int v = 0; v < 256; ++v) luma[static_cast<size_t>(v)] = static_cast<uint8_t>(16 + (v * 219 + 127) / 255);
    for (int y = 0; y < s.height; ++y) {
      const uint8_t* in = mask.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(mask.width);
      uint8_t* out = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
      for (int x = 0; x < s.width; ++x) out[x] = luma[in[x]];
    }
    for (int plane = 1; plane <= 2; ++plane) {
      for (int y = 0; y < chromaH; ++y) {
        std::memset(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane], 128, static_cast<size_t>(chromaW));
      }
    }
  }
  encodeFrame(s, pts);
}

void MovieWriter::finish() {
  if (!state_ || state_->finished || state_->failed) {
    throw VisionError(kVisionErrorDomain, 6, "AVAssetWriter finished with error: the writer is not open");
  }
  State& s = *state_;
  // A null frame tells the encoder that no more will come, so the drain below runs until it is
  // empty.
  int err = avcodec_send_frame(s.codec.get(), nullptr);
  if (err < 0) s.failFinish(avErrorText(err));
  if ((err = s.drainEncoder()) < 0) s.failFinish(avErrorText(err));
  // The last packet has no next time and takes the previous gap: frames at 0, 3000 and 6000 end
  // with a duration of 3000.
  if ((err = s.writePending(std::nullopt)) < 0) s.failFinish(avErrorText(err));
  if ((err = av_write_trailer(s.out.get())) < 0) s.failFinish(avErrorText(err));
  // Late write errors can surface at the close, so it is checked while a failure still removes the
  // file.
  if ((err = avio_closep(&s.out->pb)) < 0) s.failFinish(avErrorText(err));
  // From here the destructor leaves the file in place, and further calls to append or finish are
  // refused.
  s.finished = true;
}

}  // namespace quorvel::vision
