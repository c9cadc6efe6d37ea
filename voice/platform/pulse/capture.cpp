// The microphone on libpulse-simple: a record stream on the default source, read by a thread.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "platform/capture.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

struct SimpleFree {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using SimpleStream = std::unique_ptr<pa_simple, SimpleFree>;

constexpr size_t kServerFragmentFrames = 1024;
static_assert(kCaptureBufferFrames % kServerFragmentFrames == 0);

CaptureFailure failureFor(int error) {
  switch (error) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return CaptureFailure::access_refused;
    case PA_ERR_NOENTITY: return CaptureFailure::no_source;
    default: return CaptureFailure::other;
  }
}

// The server's reason, with what to do when no server answers at all: a desktop session starts
// one, but a fresh login over ssh or a container often has none.
std::string describe(int error) {
  std::string description = pa_strerror(error);
  if (error == PA_ERR_CONNECTIONREFUSED) description += ". " + std::string(kNoSoundServerAdvice);
  return description;
}

// The name the server shows for the stream (in its mixers and clients' lists).
SimpleStream openRecordStream(const char* name) {
  pa_sample_spec sampleFormat{};
  sampleFormat.format = PA_SAMPLE_S16LE;
  sampleFormat.rate = kRecogniserSampleRate;
  sampleFormat.channels = 1;
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  // The server sends every 1024 frames (64 ms), so a 4096-frame buffer is complete as soon as
  // its last sample is spoken rather than up to one more buffer later.
  attributes.fragsize = static_cast<uint32_t>(kServerFragmentFrames * sizeof(int16_t));
  int error = 0;
  SimpleStream stream(pa_simple_new(nullptr, "quorvel-voice", PA_STREAM_RECORD, nullptr, name, &sampleFormat, nullptr,
                                    &attributes, &error));
  if (!stream) throw CaptureError(failureFor(error), describe(error));
  return stream;
}

}  // namespace

void checkCaptureAccess() { openRecordStream("microphone check"); }

struct Capture::Stream {
  SimpleStream stream;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

Capture::Capture(BufferSink on_buffer, FailureSink on_failure) : stream_(std::make_unique<Stream>()) {
  stream_->stream = openRecordStream("voice typing");
  Stream* state = stream_.get();
  state->thread = std::thread([state, on_buffer = std::move(on_buffer), on_failure = std::move(on_failure)] {
    // A buffer fills one server fragment at a time, so a stop waits for at most one fragment
    // and still hands over what the buffer holds so far.
    std::vector<int16_t> buffer;
    while (!state->stopping.load()) {
      buffer.resize(buffer.size() + kServerFragmentFrames);
      int error = 0;
      if (pa_simple_read(state->stream.get(), buffer.data() + buffer.size() - kServerFragmentFrames,
                         kServerFragmentFrames * sizeof(int16_t), &error) < 0) {
        on_failure(std::make_exception_ptr(CaptureError(failureFor(error), describe(error))));
        return;
      }
      if (buffer.size() >= kCaptureBufferFrames) on_buffer(std::exchange(buffer, {}));
    }
    if (!buffer.empty()) on_buffer(std::move(buffer));
  });
}

Capture::~Capture() { stop(); }

void Capture::stop() {
  if (!stream_) return;
  stream_->stopping.store(true);
  if (stream_->thread.joinable()) stream_->thread.join();
  stream_->stream.reset();
}

}  // namespace quorvel::voice
