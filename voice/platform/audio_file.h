// Audio files: any regular file (or link to one) with an audio stream that FFmpeg reads, decoded
// and resampled to the recogniser's 16 kHz mono 16-bit samples. Anything else is refused before
// it is opened for reading: a FIFO would wait for a writer, a device might never end.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quorvel::voice {

// Takes the next samples; returns false to stop reading.
using SampleSink = std::function<bool(std::span<const int16_t>)>;

// Why the path cannot be read as an audio file, in words that follow "could not be read: ": "there
// is no such file", "it is a directory", "it is a FIFO, not a regular file" (a device, a socket),
// "permission denied", or the system's words for other failures. Nothing for a readable regular
// file. It only looks; it never opens the file.
std::optional<std::string> audioFileProblem(const std::filesystem::path& path);

// Hands the samples out in order, a decoded frame's worth at a time, until the end, until the
// sink returns false or until `stop` is set (which also ends a read that waits on the disk).
// Raises PlatformError naming the file when it is not a regular file, cannot be opened, has no
// audio or fails to decode. The file is opened once and read through that descriptor, so it
// cannot be swapped for a FIFO between the check and the read.
void decodeAudioFile(const std::filesystem::path& path, const SampleSink& on_samples, const std::atomic<bool>& stop);
// The same, without a stop flag.
void decodeAudioFile(const std::filesystem::path& path, const SampleSink& on_samples);

}  // namespace quorvel::voice
