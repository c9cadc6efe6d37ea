// Movie writer: BGRA frames in, a complete movie file out.
//
//   MovieWriter writer;
//   writer.open("/tmp/matte.mov", MovieKind::ProRes4444Alpha, 1920, 1080);   // throws VisionError
//   writer.append(frame, sample.presentation_sec);                            // per frame
//   writer.finish();                                                          // file complete
//
// Kinds: ProRes422 — QuickTime movie, Apple ProRes 422 (standard profile), codec "apcn", 4:2:2
// 10-bit, alpha dropped. ProRes4444Alpha — QuickTime movie, Apple ProRes 4444 "ap4h" with a real
// alpha channel (4:4:4:4 10-bit colour, 16-bit alpha) taken from the frames' alpha bytes; colour
// is stored as given, so frames made by blendWithMask (premultiplied) give a movie premultiplied
// over black. H264 — MPEG-4 file, H.264 "avc1", 4:2:0 8-bit, alpha dropped. Colour is converted
// with the BT.709 matrix (limited range) and tagged BT.709. The path's extension is not looked at;
// the caller picks the kind.
//
// The movie's timeline starts at the first appended frame: each frame is stored at its
// presentation_sec minus the first frame's, on a 1/90000 s clock, and is shown until the next
// (the last for as long as the one before it, or 1/30 s when alone). Times must increase.
//
// Errors, all VisionError (domain "QuorvelVision"):
// - open: "AVAssetWriter cannot add video input for codec <id>." when the kind cannot take the
//   size (width or height below 2, or odd for H264) or its encoder is missing;
//   "AVAssetWriter failed to start: <reason>" when the file cannot be created.
// - append: "AVAssetWriter cannot append frame: <reason>" for a frame of another size, an empty
//   buffer, a time that does not increase or is not finite, or an encoder failure; also when
//   called before open or after finish.
// - finish: "AVAssetWriter finished with error: <reason>" when the file cannot be completed.
// A writer that fails, or is destroyed without finish, removes its incomplete file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/image_types.h"

namespace quorvel::vision {

enum class MovieKind { ProRes422, ProRes4444Alpha, H264 };

// "apcn", "ap4h" or "avc1": the codec's four-character identifier, as error messages name it.
const char* movieCodecIdentifier(MovieKind kind);

class MovieWriter {
 public:
  MovieWriter();
  MovieWriter(MovieWriter&&) noexcept;
  MovieWriter& operator=(MovieWriter&&) noexcept;
  ~MovieWriter();

  void open(const std::string& path, MovieKind kind, int width, int height);
  void append(const PixelBuffer& frame, double presentationSec);
  // A grey frame (a matte), stored as opaque grey: the same picture as append of a BGRA frame
  // with B = G = R = the byte and alpha 255, without the colour conversion.
  void appendGray(const GrayMask& frame, double presentationSec);
  void finish();

  int64_t framesWritten() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::vision
