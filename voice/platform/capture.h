// The microphone: the audio server's default source read as 16 kHz mono, 16-bit, in buffers of
// 4096 frames (the last one, at a stop, may be shorter) on a capture thread of its own. The
// server converts from the source's format.
//
// Failures raise CaptureError: the server refused this client (access_refused), there is no
// source to record from (no_source), or anything else (other, e.g. no server running: its
// description, "Connection refused", then goes on with kNoSoundServerAdvice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/platform_error.h"

namespace quorvel::voice {

inline constexpr size_t kCaptureBufferFrames = 4096;

inline constexpr const char* kNoSoundServerAdvice =
    "The sound server is not running: start it with systemctl --user start pipewire-pulse (or pulseaudio --start), "
    "then try again.";

enum class CaptureFailure { access_refused, no_source, other };

class CaptureError : public PlatformError {
 public:
  CaptureError(CaptureFailure failure, const std::string& description)
      : PlatformError(description), failure_(failure) {}
  CaptureFailure failure() const { return failure_; }

 private:
  CaptureFailure failure_;
};

// Opens and closes a recording stream ("microphone check") on the default source: the server's
// permission and the source's presence, without keeping the microphone on. The capture's own
// stream is "voice typing".
void checkCaptureAccess();

class Capture {
 public:
  using BufferSink = std::function<void(std::vector<int16_t>)>;
  using FailureSink = std::function<void(std::exception_ptr)>;
  // Opens the stream (raising CaptureError) and starts the capture thread, which hands every
  // buffer to on_buffer and a read failure, once, to on_failure before it ends. Both are called
  // on the capture thread and must not block.
  Capture(BufferSink on_buffer, FailureSink on_failure);
  ~Capture();  // stops
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Ends the capture thread after the server fragment it is reading (64 ms), handing over the
  // buffer it was filling as a shorter last one, and closes the stream.
  void stop();

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace quorvel::voice
