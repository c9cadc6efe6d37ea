// Audio files: any file with an audio stream that FFmpeg reads, decoded and resampled to the
// recogniser's 16 kHz mono 16-bit samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace quorvel::voice {

// Hands the samples out in order, a decoded frame's worth at a time. Raises PlatformError naming
// the file when it cannot be opened, has no audio or fails to decode.
void decodeAudioFile(const std::filesystem::path& path,
                     const std::function<void(std::span<const int16_t>)>& on_samples);

}  // namespace quorvel::voice
