// Video source: opening a movie, its metadata, and its decoded frames as BGRA pixel buffers (or,
// for analyses that look at brightness alone, as luma planes).
//
//   LoadedVideo video = loadVideoTrackAndInfo(path);          // throws VisionError
//   VideoReader reader = makeVideoReader(video.asset, startSec, endSec);
//   while (std::optional<VideoSample> s = reader.next()) { ... s->buffer, s->presentation_sec ... }
//
// loadVideoTrackAndInfo finds the first video track. VideoInfo: width and height are the natural
// size mapped through the orientation transform (a quarter-turned 1920 × 1080 track reports
// 1080 × 1920), each rounded half away from zero and at least 2; fps is the nominal frame rate
// when above 0.1, else 30; durationSec is the movie's duration when known and finite, 0 when
// negative or unknown. Errors (domain "QuorvelVision", code 1): "No video track found in input
// file: <path>" for a readable file without a video track (audio only), "Failed to load video
// metadata for: <path> (<reason>)" otherwise, the reason one of "no such file", "a directory",
// "not a regular file" (a FIFO, device or socket is refused before it is opened, so nothing
// blocks), "permission denied", "a still image, not a movie", "unreadable data", "the video
// track has no picture size".
//
// makeVideoReader reads a window of the track: both bounds absent reads everything; otherwise
// the window starts at max(startSec, 0) (0 when absent) and ends at endSec when endSec is
// greater than the start, else at the end of the track. Frames presented before the start are
// decoded and dropped, frames at or after the end are not delivered. Errors: code 2 "Cannot
// attach AVAssetReaderTrackOutput to video track." when the track's codec cannot be decoded,
// code 3 "AVAssetReader failed to start: <reason or unknown>" when decoding cannot begin (also
// when the file is no longer a regular file: "not a regular file").
//
// Samples come one at a time in presentation order; pixels are in the track's encoded size and
// orientation (the transform is not applied), BGRA, converted with the stream's YUV matrix
// (BT.709 when it names none). presentation_sec is on the file's timeline (not relative to the
// window; a clip whose first frame is at 0.0417 s reports 0.0417). next() returns nothing at the
// end. Frames that do not decode (a corrupt packet) are skipped, as players skip them, and
// counted in damage(). next() throws VisionError code 3 "Video decoding failed: <reason>
// (after frame <n> at <t> s)" when the file cannot be read on (a damaged container), and "Video
// decoding failed: the file is cut short (after frame <n> at <t> s, of <duration> s)" when it
// ends where its own index says more follows (cut before or while it is read). Each sample's
// buffer is its own (nothing is reused by later decodes), so a frame may be kept as it is; only
// a buffer the caller has let go of (no copy left) is refilled by a later decode.
// A reader is made with a VideoReading, whose choices change how it decodes, never the frames.
// With `pixels` VideoPixels::luma it hands over no BGRA buffer: each sample's `luma` holds the
// frame's luma instead, at the same size: the decoded picture's own luma where it has one (YUV and
// grey pictures, their range decided by the same rule as the BGRA conversion and kept as it is),
// computed from the colours otherwise. Skipping the colour conversion makes it several times
// cheaper than BGRA.
// By default the decoder runs within next(), on its own threads (one per usable core and one
// more). `busyCores` says how many of the process's cores the caller's own threads keep busy
// while it reads: the decoder's threads take the rest, and none of its own (it decodes in
// next()) when one or none is left. With `decoding` VideoDecoding::ahead it decodes on a thread
// of its own, up to four pictures ahead, while the caller works on the frame before, with one
// decoding thread per core; next() converts a waiting picture on the caller's thread, so that
// the conversion and the caller's analysis share the cores with the decoding rather than wait
// for it; damage() may then already count frames skipped after the last one delivered.
// A reader is read once from start to end; a second pass takes a second reader.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "frame/affine_transform.h"
#include "frame/image_types.h"

namespace quorvel::vision {

struct VideoInfo {
  int width = 0;
  int height = 0;
  double fps = 0;
  double durationSec = 0;
  AffineTransform preferredTransform;
};

// The opened movie and its first video track; cheap to copy, shared by its readers.
struct VideoAssetState;
struct VideoAsset {
  std::shared_ptr<const VideoAssetState> state;
};

struct LoadedVideo {
  VideoAsset asset;
  VideoInfo info;
};

LoadedVideo loadVideoTrackAndInfo(const std::string& path);

struct VideoSample {
  PixelBuffer buffer;
  double presentation_sec = 0;
  LumaPlane luma;  // only from a reader made with VideoPixels::luma
};

enum class VideoPixels { bgra, luma };
enum class VideoDecoding { whenAsked, ahead };

// Whether the sample holds a picture in either form.
inline bool hasPicture(const VideoSample& sample) { return !sample.buffer.empty() || !sample.luma.empty(); }

// The frames a reader skipped because they did not decode: how many, and the times (on the
// file's timeline) of the first and the last.
struct VideoDamage {
  int skipped_frames = 0;
  double first_skipped_sec = 0;
  double last_skipped_sec = 0;
};

// The warning a result with a warnings list carries for skipped frames; nothing when none were.
std::optional<std::string> damagedFramesWarning(const VideoDamage& damage);

class VideoReader {
 public:
  struct State;
  explicit VideoReader(std::unique_ptr<State> state);
  VideoReader(VideoReader&&) noexcept;
  VideoReader& operator=(VideoReader&&) noexcept;
  ~VideoReader();

  std::optional<VideoSample> next();
  // What was skipped so far.
  VideoDamage damage() const;

 private:
  std::unique_ptr<State> state_;
};

struct VideoReading {
  VideoPixels pixels = VideoPixels::bgra;
  int busyCores = 0;
  VideoDecoding decoding = VideoDecoding::whenAsked;
};

VideoReader makeVideoReader(const VideoAsset& asset, std::optional<double> startSec, std::optional<double> endSec,
                            const VideoReading& reading = {});

}  // namespace quorvel::vision
