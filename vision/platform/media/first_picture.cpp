#include "first_picture.h"

#include "ffmpeg_support.h"

namespace quorvel::vision::media {

std::optional<PixelBuffer> decodeFirstPicture(const std::string& path) {
  silenceFfmpegLogging();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return std::nullopt;
  InputPtr fmt(raw);
  if (std::string(fmt->iformat->name) == "tty") return std::nullopt;
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return std::nullopt;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return std::nullopt;
  const AVStream* st = fmt->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  if (decoder == nullptr) return std::nullopt;
  CodecContextPtr codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), st->codecpar) < 0) return std::nullopt;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return std::nullopt;
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return std::nullopt;

  bool flushed = false;
  while (true) {
    int r = avcodec_receive_frame(codec.get(), frame.get());
    if (r == 0) break;
    if (r != AVERROR(EAGAIN) || flushed) return std::nullopt;
    r = av_read_frame(fmt.get(), packet.get());
    if (r < 0) {
      flushed = true;
      avcodec_send_packet(codec.get(), nullptr);
      continue;
    }
    if (packet->stream_index == index) avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
  }
  if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
  ScalerPtr scaler(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                                  frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return std::nullopt;
  // Aligned rows with slack: the converter stores whole runs of pixels.
  PixelBuffer out = PixelBuffer::create(frame->width, frame->height);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(out.bytesPerRow()), 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride) != frame->height) {
    return std::nullopt;
  }
  return out;
}

}  // namespace quorvel::vision::media
