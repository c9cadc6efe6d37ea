// --preview SHEET.png: a contact sheet of up to 8 evenly spaced frames of the run with its result
// drawn on them, for a person who would rather look than read.
//
//   std::optional<PreviewOutput> sheet = claimPreview(flags, input);   // before the work
//   PreviewFrames frames;
//   for each frame i: if (sheet && frames.wants(i)) frames.keep(i, previewThumbnail(picture));
//   ... draw on each of frames.chosen() ..., then
//   result.preview_path = writePreview(*sheet, contactSheet(tiles, 4));
//
// The sheet is written like every other result file (output_file.h): whole or not at all, never
// over the input. Drawing is done on the thumbnails, in their pixels: a point of the frame maps
// to it times thumbnail width / frame width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/flags.h"
#include "frame/image_types.h"
#include "frame/output_file.h"
#include "frame/video_source.h"

namespace quorvel::vision {

struct PreviewPoint {
  double x = 0;
  double y = 0;
};

struct PreviewColour {
  uint8_t r = 0, g = 0, b = 0;
};

inline constexpr PreviewColour kPreviewResult{255, 196, 0};  // what the run found
inline constexpr PreviewColour kPreviewMarks{0, 216, 255};   // points and second marks

inline constexpr int kPreviewTileWidth = 320;
inline constexpr size_t kPreviewTiles = 8;

// The frames kept while a video is read once, whatever its length: frame 0 and every stride-th
// after it, the stride doubling (and every other kept frame let go) whenever more than 16 are
// kept, so the kept frames are always evenly spaced and at most 16 thumbnails are held.
class PreviewFrames {
 public:
  struct Kept {
    int64_t index = 0;  // among the frames the run analysed, from 0
    PixelBuffer picture;
  };

  bool wants(int64_t index) const { return index % stride_ == 0; }
  void keep(int64_t index, PixelBuffer picture);
  // Up to `count` of the kept frames, evenly spaced from the first to the last kept.
  std::vector<Kept> chosen(size_t count = kPreviewTiles) const;

 private:
  int64_t stride_ = 1;
  std::vector<Kept> kept_;
};

// The picture scaled to kPreviewTileWidth wide (or kept when narrower), as opaque BGRA.
PixelBuffer previewThumbnail(const PixelBuffer& frame, int width = kPreviewTileWidth);
PixelBuffer previewThumbnail(const LumaPlane& luma, int width = kPreviewTileWidth);

// Anti-aliased strokes and marks, clipped to the picture.
void drawPolyline(PixelBuffer& picture, const std::vector<PreviewPoint>& points, bool closed, PreviewColour colour,
                  double width);
void drawDot(PixelBuffer& picture, PreviewPoint centre, double radius, PreviewColour colour);
// Blends `colour` over the picture in proportion to the mask (scaled to the picture's size)
// times `opacity`, and darkens what the mask leaves out, so the selection stands out.
void tintWhereMasked(PixelBuffer& picture, const GrayMask& mask, PreviewColour colour, double opacity);

// The tiles in rows of `columns`, on a dark ground with a gap between them; tiles of different
// sizes take the largest cell.
PixelBuffer contactSheet(const std::vector<PixelBuffer>& tiles, int columns);
// Two pictures side by side (an original and its corrected version).
PixelBuffer sideBySide(const PixelBuffer& left, const PixelBuffer& right);

struct PreviewOutput {
  OutputFile file;
  std::string text;  // the --preview text as given
};

// The sheet's output, claimed before any work as other outputs are (a DriverFailure with the
// output file's message when it cannot be); nothing when --preview is not given.
std::optional<PreviewOutput> claimPreview(const Flags& flags, const std::string& inputText);

// Writes the sheet and puts it in place; returns the --preview text for the result's
// preview_path. A failure is a DriverFailure "Failed to write preview PNG to: <text> (<reason>)".
std::string writePreview(PreviewOutput& output, const PixelBuffer& sheet);

// The sheet of a video run: the output claimed before the work, thumbnails kept while the frames
// are read (in the picture's displayed orientation, as the results are measured), and the
// result drawn on them at the end.
struct VideoPreview {
  PreviewOutput output;
  VideoInfo info;
  PreviewFrames frames;
  PreviewFrames mattes;  // roto-matte: the matte of each kept frame, as grey BGRA

  // Keeps a thumbnail of frame `index` (counted among the frames analysed) when the sheet wants it.
  void offer(int64_t index, const PixelBuffer& frame);
  void offer(int64_t index, const LumaPlane& frame);
};

std::optional<VideoPreview> claimVideoPreview(const Flags& flags, const std::string& inputText);

// A box or a quad of a frame, in the displayed frame's top-left pixels.
struct PreviewBox {
  double x = 0, y = 0, width = 0, height = 0;
};
struct PreviewQuad {
  PreviewPoint upperLeft, upperRight, lowerRight, lowerLeft;
};
struct PreviewCorrection {
  double dx = 0, dy = 0, rotationDeg = 0, scalePct = 100;
};

// Each writes the sheet of the kept frames with the result of its frame drawn on it (entries are
// indexed like the frames analysed) and returns the preview_path text.
std::string writeBoxSheet(VideoPreview& preview, const std::vector<PreviewBox>& boxes);
std::string writeQuadSheet(VideoPreview& preview, const std::vector<PreviewQuad>& quads);
// Each original beside itself corrected: turned about the centre, shifted, then scaled.
std::string writeCorrectionSheet(VideoPreview& preview, const std::vector<PreviewCorrection>& corrections);
// Each frame of the source's window with its matte laid over it, read back from the matte movie
// the run wrote (upright, one frame per source frame, the matte in its alpha or as its grey).
// Reading errors are thrown as the video source's.
std::string writeMatteSheet(VideoPreview& preview, const std::string& sourcePath, std::optional<double> startSec,
                            std::optional<double> endSec, int64_t maxFrames, const std::string& mattePath,
                            bool matteInAlpha);

// A photo with boxes and points drawn, or with a mask laid over it, as a one-picture sheet (at
// most 1280 pixels wide).
std::string writeMarkedPhoto(PreviewOutput& output, const PixelBuffer& photo, const std::vector<PreviewBox>& boxes,
                             const std::vector<PreviewPoint>& points);
std::string writeMaskedPhoto(PreviewOutput& output, const PixelBuffer& photo, const GrayMask& mask);

}  // namespace quorvel::vision
