/*
 * Draws PNG previews of per-frame or per-photo results: marked frames, before-and-after pairs and
 * mask tints, laid out as a contact sheet or a single picture. An output path is claimed first.
 * For video, frames are then offered by index, turned to display orientation, shrunk and thinned,
 * so memory stays bounded however long the video runs. The sheet writers take an even selection of
 * these thumbnails, scale full-size result coordinates down to them, draw, and hand the tiles to
 * contactSheet and writePreview. The kept index is what links a thumbnail to its result, and
 * VideoPreview's info must describe the video before frames are offered or coordinates scaled.
 */
#include "preview/preview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "frame/affine_transform.h"
#include "frame/color_png.h"
#include "frame/exit.h"
#include "frame/image_ops.h"

namespace quorvel::vision {
namespace {

// Upper limit on stored thumbnails. Passing it makes keep() double its stride and drop about half,
// so it also bounds memory.
constexpr size_t kMostKept = 2 * kPreviewTiles;
constexpr int kGap = 6;
constexpr uint8_t kGround = 24;

// Moves a pixel towards the colour by amount, where 1 or more replaces it: channel value 100 with
// target 200 and amount 0.25 becomes 125. Coordinates outside the picture and amounts of zero or
// less leave the pixel untouched, which lets callers pass raw coverage values without clipping.
void blendPixel(PixelBuffer& picture, int x, int y, PreviewColour colour, double amount) {
  if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height() || amount <= 0) return;
  amount = std::min(amount, 1.0);
  uint8_t* p = picture.row(y) + static_cast<size_t>(x) * 4;
  // Pixels are stored blue, green, red, alpha, so the target follows that order.
  const uint8_t target[3] = {colour.b, colour.g, colour.r};
  for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::lround(p[c] + (target[c] - p[c]) * amount));
  p[3] = 255;
}

double distanceToSegment(double px, double py, PreviewPoint a, PreviewPoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  // t is the position of the nearest point along the segment, 0 at a and 1 at b. A zero-length
  // segment gets t = 0, avoiding a division by zero and giving the distance to a, which drawDot
  // relies on.
  double t = length2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / length2 : 0;
  // Clamping makes the ends round. For a segment from (0,0) to (10,0) and the point (13,4), t
  // falls from 1.3 to 1 and the distance is 5.
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (a.x + t * dx), py - (a.y + t * dy));
}

void drawSegment(PixelBuffer& picture, PreviewPoint a, PreviewPoint b, PreviewColour colour, double width) {
  // Coverage reaches zero at width / 2 + 0.5 from the line, so this margin makes the scanned box
  // hold every affected pixel.
  const double reach = width / 2 + 1;
  // One NaN or infinite coordinate makes the sum non-finite. Such segments are skipped because
  // converting those values to int below would be undefined.
  if (!std::isfinite(a.x + a.y + b.x + b.y)) return;
  const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - reach)));
  const int x1 = std::min(picture.width() - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + reach)));
  const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - reach)));
  const int y1 = std::min(picture.height() - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + reach)));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // Distance is measured from the pixel's centre, hence the half-pixel offsets.
      const double d = distanceToSegment(x + 0.5, y + 0.5, a, b);
      // The edge fades over one pixel: with width 2, coverage is full up to distance 0.5, half at
      // 1 and zero at 1.5. blendPixel cuts off values outside 0 to 1.
      blendPixel(picture, x, y, colour, width / 2 + 0.5 - d);
    }
  }
}

// Sets alpha to 255 throughout and leaves the colour channels as they are, so source transparency
// doesn't carry into the preview.
PixelBuffer opaque(PixelBuffer picture) {
  for (int y = 0; y < picture.height(); ++y) {
    uint8_t* row = picture.row(y);
    for (int x = 0; x < picture.width(); ++x) row[static_cast<size_t>(x) * 4 + 3] = 255;
  }
  return picture;
}

// Copies a tile over the sheet without blending, cutting it at the right and bottom edges. left
// and top are plain offsets: they must be non-negative, and left must not exceed the sheet's
// width.
void paste(PixelBuffer& sheet, const PixelBuffer& tile, int left, int top) {
  for (int y = 0; y < tile.height() && top + y < sheet.height(); ++y) {
    const uint8_t* from = tile.row(y);
    uint8_t* to = sheet.row(top + y) + static_cast<size_t>(left) * 4;
    const int width = std::min(tile.width(), sheet.width() - left);
    std::copy(from, from + static_cast<size_t>(width) * 4, to);
  }
}

// Fills every pixel, since pasted tiles may leave gaps, empty cells and the space beside smaller
// tiles uncovered.
PixelBuffer ground(int width, int height) {
  PixelBuffer sheet = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = sheet.row(y);
    for (int x = 0; x < width; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      p[0] = p[1] = p[2] = kGround;
      p[3] = 255;
    }
  }
  return sheet;
}

}  // namespace

// Stores a thumbnail and thins the store once it passes its limit. Were the limit 8, storing
// indices 0 to 8 at stride 1 would raise the stride to 2 and leave 0, 2, 4, 6 and 8. Survivors
// stay evenly spaced, and index 0 is never dropped.
void PreviewFrames::keep(int64_t index, PixelBuffer picture) {
  kept_.push_back({index, std::move(picture)});
  if (kept_.size() <= kMostKept) return;
  stride_ *= 2;
  std::erase_if(kept_, [&](const Kept& k) { return k.index % stride_ != 0; });
}

std::vector<PreviewFrames::Kept> PreviewFrames::chosen(size_t count) const {
  if (kept_.size() <= count) return kept_;
  std::vector<Kept> picked;
  for (size_t k = 0; k < count; ++k) {
    // Spreads the picks evenly from the first stored entry to the last: 10 entries and a count of
    // 4 give positions 0, 3, 6 and 9.
    const double at = static_cast<double>(k) * static_cast<double>(kept_.size() - 1) / static_cast<double>(count - 1);
    picked.push_back(kept_[static_cast<size_t>(std::lround(at))]);
  }
  return picked;
}

// Shrinks to the given width with the aspect ratio kept, so 1920x1080 at width 320 becomes
// 320x180. Narrower frames are copied at their own size, never enlarged, and an empty frame gives
// an empty result.
PixelBuffer previewThumbnail(const PixelBuffer& frame, int width) {
  if (frame.empty()) return {};
  if (frame.width() <= width) return opaque(*copyPixelBuffer(frame));
  const int height =
      std::max(1, static_cast<int>(std::lround(static_cast<double>(frame.height()) * width / frame.width())));
  return opaque(scale(frame, width, height));
}

PixelBuffer previewThumbnail(const LumaPlane& luma, int width) {
  if (luma.empty()) return {};
  GrayMask grey = GrayMask::create(luma.width, luma.height);
  // At least 1, so equal black and white levels don't divide by zero.
  const double range = std::max(luma.white - luma.black, 1);
  for (int y = 0; y < luma.height; ++y) {
    const uint8_t* row = luma.row(y);
    for (int x = 0; x < luma.width; ++x) {
      // Stretches black..white to 0..255 and clamps values beyond either end. With black 16 and
      // white 235, a sample of 126 becomes 128.
      grey.at(x, y) = static_cast<uint8_t>(std::clamp(std::lround((row[x] - luma.black) * 255.0 / range), 0L, 255L));
    }
  }
  return previewThumbnail(renderBgra(grey), width);
}

void drawPolyline(PixelBuffer& picture, const std::vector<PreviewPoint>& points, bool closed, PreviewColour colour,
                  double width) {
  for (size_t i = 0; i + 1 < points.size(); ++i) drawSegment(picture, points[i], points[i + 1], colour, width);
  // Two points already form their whole line, so closing needs at least three.
  if (closed && points.size() > 2) drawSegment(picture, points.back(), points.front(), colour, width);
}

// A segment of no length drawn with width 2 * radius comes out as a round, soft-edged dot.
void drawDot(PixelBuffer& picture, PreviewPoint centre, double radius, PreviewColour colour) {
  drawSegment(picture, centre, centre, colour, 2 * radius);
}

// Tints by mask strength and darkens the rest. At mask 255 only the tint applies; at 0 only the
// darkening does, taking a channel from 200 to 110. Values between get both in proportion, so soft
// mask edges stay soft. A mask of another size is scaled to the picture first.
void tintWhereMasked(PixelBuffer& picture, const GrayMask& mask, PreviewColour colour, double opacity) {
  if (picture.empty() || mask.width <= 0 || mask.height <= 0) return;
  const GrayMask fitted = (mask.width == picture.width() && mask.height == picture.height())
                              ? mask
                              : scale(mask, picture.width(), picture.height());
  const PreviewColour shade{0, 0, 0};
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const double m = fitted.at(x, y) / 255.0;
      blendPixel(picture, x, y, colour, m * opacity);
      blendPixel(picture, x, y, shade, (1 - m) * 0.45);
    }
  }
}

// Every cell takes the largest tile's width and height, and smaller tiles sit at the upper left of
// their cell.
PixelBuffer contactSheet(const std::vector<PixelBuffer>& tiles, int columns) {
  int cellWidth = 0, cellHeight = 0;
  for (const PixelBuffer& tile : tiles) {
    cellWidth = std::max(cellWidth, tile.width());
    cellHeight = std::max(cellHeight, tile.height());
  }
  if (tiles.empty() || cellWidth == 0) return {};
  // Fewer tiles than columns narrows the sheet instead of leaving blank columns. The empty check
  // has to come first, because clamp needs an upper bound of at least 1.
  columns = std::clamp(columns, 1, static_cast<int>(tiles.size()));
  // Rounds up, so 5 tiles in 4 columns take 2 rows.
  const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
  // There is one more gap than cells in each direction, which puts a border around the outside
  // too.
  PixelBuffer sheet = ground(columns * cellWidth + (columns + 1) * kGap, rows * cellHeight + (rows + 1) * kGap);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const int column = static_cast<int>(i) % columns, row = static_cast<int>(i) / columns;
    paste(sheet, tiles[i], kGap + column * (cellWidth + kGap), kGap + row * (cellHeight + kGap));
  }
  return sheet;
}

PixelBuffer sideBySide(const PixelBuffer& left, const PixelBuffer& right) {
  PixelBuffer pair = ground(left.width() + kGap + right.width(), std::max(left.height(), right.height()));
  paste(pair, left, 0, 0);
  paste(pair, right, left.width() + kGap, 0);
  return pair;
}

// Returns nothing when the preview flag is absent. The path is claimed against the input so that
// the preview can't replace it, and the text is kept as typed for later messages.
std::optional<PreviewOutput> claimPreview(const Flags& flags, const std::string& inputText) {
  std::optional<std::string> text = readText(flags, "preview");
  if (!text) return std::nullopt;
  try {
    return PreviewOutput{claimOutputFile(*text, inputText, "--preview must not be the input file."), *text};
  } catch (const OutputFileError& error) {
    throw failure(error.what());
  }
}

// Creates the folders and a partial file, writes the PNG there and commits last, so a failed write
// throws before the commit is reached. Returns the path as the user gave it.
std::string writePreview(PreviewOutput& output, const PixelBuffer& sheet) {
  const std::string failed = "Failed to write preview PNG to: " + output.text;
  std::error_code folders = output.file.createParentFolders();
  if (folders) throw failure(failed + " (" + folders.message() + ")");
  if (std::error_code partial = output.file.createPartialFile()) throw failure(failed + " (" + partial.message() + ")");
  std::string reason;
  if (writeColorPng(output.file.writePath(), sheet, &reason) != PngWriteStatus::Written) {
    throw failure(failed + (reason.empty() ? "" : " (" + reason + ")"));
  }
  try {
    output.file.commit();
  } catch (const OutputFileError& error) {
    throw failure(error.what());
  }
  return output.text;
}

namespace {

// The frame as it is displayed: its orientation applied, at the size VideoInfo reports.
PixelBuffer displayed(const PixelBuffer& frame, const VideoInfo& info) {
  const AffineTransform& t = info.preferredTransform;
  // An identity transform at the reported size needs no resampling, so the frame is returned as it
  // is.
  const bool upright = t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0;
  if (upright && frame.width() == info.width && frame.height() == info.height) return frame;
  return warpAffine(frame, t, info.width, info.height);
}

// Factor from displayed-video pixels to thumbnail pixels, used for both axes: a 320-wide thumbnail
// of a 1920-wide video gives 1/6, taking (960, 540) to (160, 90). An unknown width gives 1.
double thumbScale(const PixelBuffer& thumb, const VideoInfo& info) {
  return info.width > 0 ? static_cast<double>(thumb.width()) / info.width : 1.0;
}

PreviewPoint scaled(PreviewPoint p, double k) { return {p.x * k, p.y * k}; }

// Lines thicken with the picture above 400 pixels wide and are never thinner than 2.
double strokeFor(const PixelBuffer& picture) { return std::max(2.0, picture.width() / 200.0); }

}  // namespace

void VideoPreview::offer(int64_t index, const PixelBuffer& frame) {
  // wants() is asked first, so skipped frames cost no warping or scaling.
  if (frames.wants(index)) frames.keep(index, previewThumbnail(displayed(frame, info)));
}

void VideoPreview::offer(int64_t index, const LumaPlane& frame) {
  if (!frames.wants(index)) return;
  // Converted at full size, because the orientation transform applied next is in full-frame
  // pixels. Shrinking comes after it.
  PixelBuffer grey = previewThumbnail(frame, std::max(frame.width, 1));
  frames.keep(index, previewThumbnail(displayed(grey, info)));
}

// The video info is left at its defaults here. The caller fills it in before offering frames,
// except for writeMatteSheet, which loads it itself.
std::optional<VideoPreview> claimVideoPreview(const Flags& flags, const std::string& inputText) {
  std::optional<PreviewOutput> output = claimPreview(flags, inputText);
  if (!output) return std::nullopt;
  return VideoPreview{std::move(*output), {}, {}, {}};
}

// boxes is indexed by frame index, in displayed-video pixels. A kept frame past its end still
// appears, unmarked.
std::string writeBoxSheet(VideoPreview& preview, const std::vector<PreviewBox>& boxes) {
  std::vector<PixelBuffer> tiles;
  for (PreviewFrames::Kept& kept : preview.frames.chosen()) {
    // Drawing happens on a copy, so the stored thumbnails stay unmarked.
    PixelBuffer tile = kept.picture;
    if (kept.index < static_cast<int64_t>(boxes.size())) {
      const double k = thumbScale(tile, preview.info);
      const PreviewBox& b = boxes[static_cast<size_t>(kept.index)];
      drawPolyline(tile,
                   {scaled({b.x, b.y}, k), scaled({b.x + b.width, b.y}, k), scaled({b.x + b.width, b.y + b.height}, k),
                    scaled({b.x, b.y + b.height}, k)},
                   true, kPreviewResult, strokeFor(tile));
      drawDot(tile, scaled({b.x + b.width / 2, b.y + b.height / 2}, k), strokeFor(tile), kPreviewMarks);
    }
    tiles.push_back(std::move(tile));
  }
  return writePreview(preview.output, contactSheet(tiles, 4));
}

std::string writeQuadSheet(VideoPreview& preview, const std::vector<PreviewQuad>& quads) {
  std::vector<PixelBuffer> tiles;
  for (PreviewFrames::Kept& kept : preview.frames.chosen()) {
    PixelBuffer tile = kept.picture;
    if (kept.index < static_cast<int64_t>(quads.size())) {
      const double k = thumbScale(tile, preview.info);
      const PreviewQuad& q = quads[static_cast<size_t>(kept.index)];
      drawPolyline(tile,
                   {scaled(q.upperLeft, k), scaled(q.upperRight, k), scaled(q.lowerRight, k), scaled(q.lowerLeft, k)},
                   true, kPreviewResult, strokeFor(tile));
      // The upper-left corner marked, so a quad turned over shows.
      drawDot(tile, scaled(q.upperLeft, k), 1.5 * strokeFor(tile), kPreviewMarks);
    }
    tiles.push_back(std::move(tile));
  }
  return writePreview(preview.output, contactSheet(tiles, 4));
}

std::string writeCorrectionSheet(VideoPreview& preview, const std::vector<PreviewCorrection>& corrections) {
  std::vector<PixelBuffer> tiles;
  for (PreviewFrames::Kept& kept : preview.frames.chosen()) {
    // Each tile holds two pictures, so each is made narrower than an ordinary tile.
    PixelBuffer original = previewThumbnail(kept.picture, kPreviewTileWidth * 3 / 4);
    PixelBuffer corrected = original;
    if (kept.index < static_cast<int64_t>(corrections.size())) {
      const PreviewCorrection& c = corrections[static_cast<size_t>(kept.index)];
      const double k = thumbScale(original, preview.info);
      const double cx = original.width() / 2.0, cy = original.height() / 2.0;
      const double s = c.scalePct / 100;
      // p' = C + s (R (p - C) + d), d in thumbnail pixels.
      AffineTransform t = AffineTransform::translation(-cx, -cy);
      t = concatTransforms(t, AffineTransform::rotation(c.rotationDeg * M_PI / 180));
      // The shift is given in video pixels and scaled to the thumbnail. As scaling by s follows,
      // it grows too: dx 40 at k 0.125 is 5 pixels, and 5.5 at 110 percent.
      t = concatTransforms(t, AffineTransform::translation(c.dx * k, c.dy * k));
      t = concatTransforms(t, AffineTransform::scaling(s, s));
      t = concatTransforms(t, AffineTransform::translation(cx, cy));
      corrected = opaque(warpAffine(original, t, original.width(), original.height()));
    }
    tiles.push_back(sideBySide(original, corrected));
  }
  return writePreview(preview.output, contactSheet(tiles, 2));
}

// Reads source and matte in step, keeps matching thumbnails of both, then tints each frame by its
// matte. The time range applies to the source alone, so the matte's first frame belongs to the
// first source frame in that range.
std::string writeMatteSheet(VideoPreview& preview, const std::string& sourcePath, std::optional<double> startSec,
                            std::optional<double> endSec, int64_t maxFrames, const std::string& mattePath,
                            bool matteInAlpha) {
  LoadedVideo source = loadVideoTrackAndInfo(sourcePath);
  preview.info = source.info;
  VideoReader sourceFrames = makeVideoReader(source.asset, startSec, endSec);
  VideoReader matteFrames = makeVideoReader(loadVideoTrackAndInfo(mattePath).asset, std::nullopt, std::nullopt);
  for (int64_t index = 0; index < maxFrames;) {
    std::optional<VideoSample> frame = sourceFrames.next();
    if (!frame) break;
    // An empty source frame consumes neither an index nor a matte frame, which keeps the two
    // readers paired.
    if (frame->buffer.empty()) continue;
    // Read even when this index isn't wanted, or later mattes would slip against their frames.
    std::optional<VideoSample> matte = matteFrames.next();
    if (!matte || matte->buffer.empty()) break;
    if (preview.frames.wants(index)) {
      PixelBuffer picture = previewThumbnail(displayed(frame->buffer, preview.info));
      GrayMask grey = GrayMask::create(matte->buffer.width(), matte->buffer.height());
      if (matteInAlpha) {
        for (int y = 0; y < grey.height; ++y) {
          for (int x = 0; x < grey.width; ++x) grey.at(x, y) = matte->buffer.row(y)[static_cast<size_t>(x) * 4 + 3];
        }
      } else {
        grey = renderGrayMask(matte->buffer);
      }
      // Both stores receive the same indices, so they thin alike and chosen() picks matching
      // entries. The matte goes first because its size comes from picture, which is moved away on
      // the next line.
      preview.mattes.keep(index, renderBgra(scale(grey, picture.width(), picture.height())));
      preview.frames.keep(index, std::move(picture));
    }
    ++index;
  }
  std::vector<PixelBuffer> tiles;
  const std::vector<PreviewFrames::Kept> mattes = preview.mattes.chosen();
  const std::vector<PreviewFrames::Kept> frames = preview.frames.chosen();
  for (size_t i = 0; i < frames.size() && i < mattes.size(); ++i) {
    PixelBuffer tile = frames[i].picture;
    // The matte was stored as a picture, so it is turned back into a mask here.
    tintWhereMasked(tile, renderGrayMask(mattes[i].picture), kPreviewResult, 0.5);
    tiles.push_back(std::move(tile));
  }
  return writePreview(preview.output, contactSheet(tiles, 4));
}

namespace {

constexpr int kPhotoWidth = 1280;

}  // namespace

std::string writeMarkedPhoto(PreviewOutput& output, const PixelBuffer& photo, const std::vector<PreviewBox>& boxes,
                             const std::vector<PreviewPoint>& points) {
  PixelBuffer picture = previewThumbnail(photo, kPhotoWidth);
  const double k = photo.width() > 0 ? static_cast<double>(picture.width()) / photo.width() : 1.0;
  double stroke = std::max(2.0, picture.width() / 400.0);
  // The narrowest box sets the stroke for all: on a 1280-wide picture 3.2 drops to 1.6 for a box
  // 40 pixels wide there. It never goes below 1.
  for (const PreviewBox& b : boxes) stroke = std::min(stroke, std::max(1.0, 0.04 * b.width * k));
  for (const PreviewBox& b : boxes) {
    drawPolyline(picture,
                 {scaled({b.x, b.y}, k), scaled({b.x + b.width, b.y}, k), scaled({b.x + b.width, b.y + b.height}, k),
                  scaled({b.x, b.y + b.height}, k)},
                 true, kPreviewResult, stroke);
  }
  // Points small beside the smallest face, so a crowd's faces stay visible under them.
  double radius = 1.5 * stroke;
  for (const PreviewBox& b : boxes) radius = std::min(radius, std::max(1.0, 0.025 * b.width * k));
  // Points are drawn after the boxes, so they stay on top of the outlines.
  for (PreviewPoint p : points) drawDot(picture, scaled(p, k), radius, kPreviewMarks);
  return writePreview(output, picture);
}

std::string writeMaskedPhoto(PreviewOutput& output, const PixelBuffer& photo, const GrayMask& mask) {
  PixelBuffer picture = previewThumbnail(photo, kPhotoWidth);
  // The mask needn't match the shrunken photo's size, since tintWhereMasked fits it.
  tintWhereMasked(picture, mask, kPreviewResult, 0.55);
  return writePreview(output, picture);
}

}  // namespace quorvel::vision
