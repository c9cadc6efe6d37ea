#include "first_picture.h"

#include "ffmpeg_support.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace quorvel::vision::media {

namespace {

// The demuxers of single pictures and picture sequences; every other one that finds a video
// stream is a movie.
bool isPictureFormat(const std::string& name) {
  return name == "image2" || name == "gif" || name == "apng" || name == "ico" || name == "alias_pix" ||
         name == "brender_pix" || name.find("_pipe") != std::string::npos;
}

FirstPicture problem(FirstPictureProblem p, long long width = 0, long long height = 0) {
  return {std::nullopt, p, width, height};
}

// The size a decoder refused (over max_pixels) is known only from its log line; while a picture
// is probed and decoded, that one line is caught and every other one dropped.
std::atomic<unsigned> g_refusedWidth{0};
std::atomic<unsigned> g_refusedHeight{0};

void catchRefusedSize(void*, int, const char* format, va_list args) {
  if (format == nullptr || std::strcmp(format, "Picture size %ux%u is invalid\n") != 0) return;
  const unsigned width = va_arg(args, unsigned);
  const unsigned height = va_arg(args, unsigned);
  g_refusedWidth.store(width);
  g_refusedHeight.store(height);
}

class RefusedSizeCatcher {
 public:
  RefusedSizeCatcher() {
    g_refusedWidth.store(0);
    g_refusedHeight.store(0);
    av_log_set_callback(catchRefusedSize);
    av_log_set_level(AV_LOG_ERROR);
  }
  ~RefusedSizeCatcher() {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(av_log_default_callback);
  }
  RefusedSizeCatcher(const RefusedSizeCatcher&) = delete;
  RefusedSizeCatcher& operator=(const RefusedSizeCatcher&) = delete;

  // The refused size as a tooLarge problem, or `otherwise` when nothing was refused.
  FirstPicture orProblem(FirstPictureProblem otherwise) const {
    if (g_refusedWidth.load() == 0) return problem(otherwise);
    return problem(FirstPictureProblem::tooLarge, g_refusedWidth.load(), g_refusedHeight.load());
  }
};

}  // namespace

FirstPicture decodeFirstPicture(const std::string& path, long long maxPixels) {
  using enum FirstPictureProblem;
  silenceFfmpegLogging();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return problem(unreadable);
  InputPtr fmt(raw);
  const std::string format = fmt->iformat->name;
  if (format == "tty") return problem(textFile);
  const bool picture = isPictureFormat(format);
  const RefusedSizeCatcher refused;
  // Decoders refuse larger pictures before allocating them, also while the stream is probed.
  const std::string limit = std::to_string(maxPixels);
  std::vector<AVDictionary*> probeOptions(fmt->nb_streams, nullptr);
  for (AVDictionary*& o : probeOptions) av_dict_set(&o, "max_pixels", limit.c_str(), 0);
  const int found = avformat_find_stream_info(fmt.get(), probeOptions.empty() ? nullptr : probeOptions.data());
  for (AVDictionary*& o : probeOptions) av_dict_free(&o);
  if (found < 0) return refused.orProblem(unreadable);
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return refused.orProblem(unreadable);
  const AVStream* st = fmt->streams[index];
  // A container of one frame (an AVIF photo, a one-frame clip) holds a picture all the same.
  if (!picture && st->nb_frames != 1) return problem(movie);
  const long long width = st->codecpar->width, height = st->codecpar->height;
  if (width > 0 && height > 0 && (width > maxPixels || height > maxPixels || width * height > maxPixels)) {
    return problem(tooLarge, width, height);
  }
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (decoder == nullptr) return problem(unreadable);
  CodecContextPtr codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), st->codecpar) < 0) return problem(unreadable);
  codec->max_pixels = maxPixels;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return refused.orProblem(unreadable);
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return problem(unreadable);

  bool flushed = false;
  while (true) {
    int r = avcodec_receive_frame(codec.get(), frame.get());
    if (r == 0) break;
    if (r != AVERROR(EAGAIN) || flushed) return refused.orProblem(unreadable);
    r = av_read_frame(fmt.get(), packet.get());
    if (r < 0) {
      flushed = true;
      avcodec_send_packet(codec.get(), nullptr);
      continue;
    }
    if (packet->stream_index == index) avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
  }
  if (frame->width <= 0 || frame->height <= 0) return problem(unreadable);
  ScalerPtr scaler(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                                  frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return problem(unreadable);
  // Aligned rows with slack: the converter stores whole runs of pixels.
  PixelBuffer out = PixelBuffer::create(frame->width, frame->height);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(out.bytesPerRow()), 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride) != frame->height) {
    return problem(unreadable);
  }
  return {std::move(out), none, frame->width, frame->height};
}

}  // namespace quorvel::vision::media
