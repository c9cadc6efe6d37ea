// Audio files on FFmpeg: demux the best audio stream, decode, resample to 16 kHz mono s16.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/audio_file.h"
#include "platform/platform_error.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

// FFmpeg's free functions take the address of a pointer and set it to null. This deleter and the
// three after it pass the address of their own parameter.
struct InputClose {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ResamplerFree {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// The status of av_strerror can be ignored, because it writes a generic text for a code it does
// not know.
std::string ffmpegText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// An empty string means a regular file. Callers fill st with stat or fstat, which describe a
// link's target, so a link to a regular file passes.
std::string problemWith(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
  if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
  return "it is not a regular file";
}

// Takes the errno value as an argument, so callers must read it before another call can change it.
std::string problemWith(int error) {
  if (error == ENOENT) return "there is no such file";
  if (error == EACCES) return "permission denied";
  return std::strerror(error);
}

struct DescriptorClose {
  void operator()(const int* fd) const { ::close(*fd); }
};

class FileDecoder {
 public:
  FileDecoder(const std::filesystem::path& path, const SampleSink& on_samples, const std::atomic<bool>& stop)
      : path_(path), on_samples_(on_samples), stop_(stop) {}

  // Returns normally at the end of the file, on a stop, or once the sink wants no more; failures
  // leave through fail as a PlatformError.
  void run() {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check could refuse it.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(problemWith(errno));
    // Keeps the descriptor open until run returns, since the /proc name built from it below exists
    // only while it is open.
    std::unique_ptr<const int, DescriptorClose> close_fd(&fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(problemWith(errno));
    if (std::string problem = problemWith(st); !problem.empty()) fail(problem);

    AVFormatContext* raw_input = avformat_alloc_context();
    if (raw_input == nullptr) fail("out of memory");
    // FFmpeg polls this while it waits on the file.
    raw_input->interrupt_callback.callback = [](void* stop) -> int {
      // A non-zero answer makes FFmpeg give up the wait, typically with AVERROR_EXIT.
      return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
    };
    raw_input->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&stop_);
    // The descriptor's own file, by a name no FFmpeg protocol claims (a path such as "pipe:0"
    // would otherwise be read as one).
    const std::string opened = "file:/proc/self/fd/" + std::to_string(fd);
    int status = avformat_open_input(&raw_input, opened.c_str(), nullptr, nullptr);
    // A stop during opening is an early end with no samples, not a failure.
    if (status == AVERROR_EXIT) return;
    if (status < 0) fail(ffmpegText(status));
    // Ownership passes only now, because avformat_open_input frees the context itself when it
    // fails.
    input_.reset(raw_input);
    status = avformat_find_stream_info(input_.get(), nullptr);
    if (status < 0) fail(ffmpegText(status));
    const AVCodec* codec = nullptr;
    // The result is also negative when there is an audio stream but FFmpeg has no decoder for it.
    stream_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0 || codec == nullptr) fail("it has no audio");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) fail("out of memory");
    // The container's stream parameters must be in the codec context before avcodec_open2 uses
    // them.
    status = avcodec_parameters_to_context(codec_.get(), input_->streams[stream_]->codecpar);
    if (status >= 0) status = avcodec_open2(codec_.get(), codec, nullptr);
    if (status < 0) fail(ffmpegText(status));

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet || !frame_) fail("out of memory");
    while (!stopped() && (status = av_read_frame(input_.get(), packet.get())) >= 0) {
      if (packet->stream_index == stream_) {
        int sent = avcodec_send_packet(codec_.get(), packet.get());
        // The decoder keeps what it needs of the packet, so it is released here, before fail can
        // throw or the next read reuses it.
        av_packet_unref(packet.get());
        // A damaged packet is skipped as players do; the rest of the file still decodes.
        if (sent < 0 && sent != AVERROR_INVALIDDATA) fail(ffmpegText(sent));
        // One packet may give no frame or several. Taking them all now leaves the decoder ready to
        // accept the next packet.
        receiveFrames();
      } else {
        av_packet_unref(packet.get());
      }
    }
    // Tested before status, because a read interrupted by the stop also returns an error that
    // would otherwise be reported as a failure.
    if (stopped()) return;
    if (status != AVERROR_EOF) fail(ffmpegText(status));
    // A null packet tells the decoder that the input is over, so it releases the frames it held
    // back. They still pass through the resampler, which is therefore flushed last.
    avcodec_send_packet(codec_.get(), nullptr);
    receiveFrames();
    if (!stopped()) flushResampler();
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw PlatformError("The audio file " + path_.string() + " could not be read: " + why + ".");
  }

  bool stopped() const { return stopped_ || stop_.load(); }

  void receiveFrames() {
    while (!stopped()) {
      int status = avcodec_receive_frame(codec_.get(), frame_.get());
      // EAGAIN means the decoder wants another packet; EOF means it is fully drained.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) fail(ffmpegText(status));
      resample(frame_.get());
      av_frame_unref(frame_.get());
    }
  }

  void openResampler(const AVFrame* frame) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout in_layout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
      // Without a usable layout, the default for the channel count is taken: 2 channels become
      // stereo, and a count of 0 is raised to 1, mono.
      av_channel_layout_default(&in_layout, std::max(1, frame->ch_layout.nb_channels));
    } else if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0) {
      fail("out of memory");
    }
    SwrContext* raw = nullptr;
    int status = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kRecogniserSampleRate, &in_layout,
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    // The resampler has its own copy of the layout by now, so this one is released before any
    // failure is raised.
    av_channel_layout_uninit(&in_layout);
    resampler_.reset(raw);
    if (status >= 0) status = swr_init(resampler_.get());
    if (status < 0) fail(ffmpegText(status));
  }

  void resample(const AVFrame* frame) {
    if (frame->sample_rate <= 0) fail("a frame has no sample rate");
    // Built from the first frame's layout, format and rate, then kept, because it carries samples
    // over from one frame to the next.
    if (!resampler_) openResampler(frame);
    // An upper bound that includes samples still buffered. A frame of 1024 samples at 48 kHz
    // yields about 341 at 16 kHz.
    int capacity = swr_get_out_samples(resampler_.get(), frame->nb_samples);
    if (capacity < 0) fail(ffmpegText(capacity));
    convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, capacity);
  }

  void flushResampler() {
    if (!resampler_) return;
    int capacity = swr_get_out_samples(resampler_.get(), 0);
    if (capacity > 0) convert(nullptr, 0, capacity);
  }

  // Null input with a count of 0 drains the resampler. The sink gets a view of samples_, which the
  // next call overwrites, so it must copy what it keeps; it is not called when nothing was made.
  void convert(const uint8_t** in, int in_count, int capacity) {
    samples_.resize(static_cast<size_t>(capacity) + 16);
    // Mono 16-bit output has a single plane, so one pointer is enough.
    uint8_t* out = reinterpret_cast<uint8_t*>(samples_.data());
    int made = swr_convert(resampler_.get(), &out, static_cast<int>(samples_.size()), in, in_count);
    if (made < 0) fail(ffmpegText(made));
    if (made > 0 && !on_samples_(std::span<const int16_t>(samples_.data(), static_cast<size_t>(made)))) {
      stopped_ = true;
    }
  }

  std::filesystem::path path_;
  // This and stop_ are references, so the caller's sink and flag must outlive the decoder.
  const SampleSink& on_samples_;
  const std::atomic<bool>& stop_;
  std::unique_ptr<AVFormatContext, InputClose> input_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<SwrContext, ResamplerFree> resampler_;
  std::vector<int16_t> samples_;
  int stream_ = -1;
  bool stopped_ = false;  // the sink asked for no more
};

}  // namespace

std::optional<std::string> audioFileProblem(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return problemWith(errno);
  // The type is tested before the permission, so an unreadable directory is still described as a
  // directory.
  if (std::string problem = problemWith(st); !problem.empty()) return problem;
  if (::access(path.c_str(), R_OK) != 0) return problemWith(errno);
  return std::nullopt;
}

void decodeAudioFile(const std::filesystem::path& path, const SampleSink& on_samples, const std::atomic<bool>& stop) {
  // Sets the level for the whole process, keeping FFmpeg's own messages off standard error;
  // failures are reported by exception.
  av_log_set_level(AV_LOG_QUIET);
  FileDecoder decoder(path, on_samples, stop);
  decoder.run();
}

void decodeAudioFile(const std::filesystem::path& path, const SampleSink& on_samples) {
  const std::atomic<bool> never{false};
  decodeAudioFile(path, on_samples, never);
}

}  // namespace quorvel::voice
