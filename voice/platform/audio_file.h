// Audio files: any file with an audio stream that FFmpeg reads, decoded and resampled to the
// recogniser's 16 kHz mono 16-bit samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace quorvel::voice {

// Takes the next samples; returns false to stop reading.
using SampleSink = std::function<bool(std::span<const int16_t>)>;

// Hands the samples out in order, a decoded frame's worth at a time, until the end or until the
// sink returns false. Raises PlatformError naming the file when it cannot be opened, has no audio
// or fails to decode.
void decodeAudioFile(const std::filesystem::path& path, const SampleSink& on_samples);

}  // namespace quorvel::voice
