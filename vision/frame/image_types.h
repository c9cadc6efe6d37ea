// The image records every module passes around.
//
// PixelBuffer: a decoded frame, 32-bit BGRA (byte order B, G, R, A), rows top to bottom.
// Row y starts at row(y) = data() + y × bytesPerRow(); bytesPerRow is at least 4 × width, a
// multiple of kPixelRowAlignment, and the storage runs kPixelTailSlack bytes past the last row.
// Code that reads or writes a buffer goes through row() (or hands bytesPerRow to the library it
// calls) and never assumes rows of exactly 4 × width bytes. The padding is there for converters
// that work on whole runs of 16 or 32 pixels (libswscale's BGRA output among them) and store
// past a row's last pixel: on any size they stay inside the buffer. Padding bytes start as zero
// and hold no meaning. Copies share the pixels (cheap to pass, like the platform's
// reference-counted frames); copyPixelBuffer makes an independent copy for a frame that must
// outlive the next decode.
// GrayMask: 8 bits a pixel, one byte per pixel, rows top to bottom, 255 = selected.
// FloatPlane: single-precision w × h values, row-major (index y · w + x); 0…1 for masks.
// LumaPlane: a frame's brightness alone, 8 bits a pixel, rows top to bottom, bytesPerRow (at least
// width) apart; black is at level `black` and white at `white` (16 and 235 in limited-range video,
// 0 and 255 otherwise). Copies share the pixels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::vision {

inline constexpr size_t kPixelRowAlignment = 64;
inline constexpr size_t kPixelTailSlack = 256;

class PixelBuffer {
 public:
  PixelBuffer() = default;

  // A zero-filled buffer. bytesPerRow is the least stride wanted (0: the least that holds the
  // row); it is rounded up to kPixelRowAlignment.
  static PixelBuffer create(int width, int height, size_t bytesPerRow = 0) {
    PixelBuffer b;
    if (width <= 0 || height <= 0) return b;
    b.width_ = width;
    b.height_ = height;
    const size_t wanted = std::max(bytesPerRow, static_cast<size_t>(width) * 4);
    b.bytesPerRow_ = (wanted + kPixelRowAlignment - 1) / kPixelRowAlignment * kPixelRowAlignment;
    b.storage_ = std::make_shared<std::vector<uint8_t>>(b.bytesPerRow_ * static_cast<size_t>(height) + kPixelTailSlack);
    return b;
  }

  bool empty() const { return storage_ == nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  uint8_t* data() { return storage_ ? storage_->data() : nullptr; }
  const uint8_t* data() const { return storage_ ? storage_->data() : nullptr; }
  uint8_t* row(int y) { return data() + static_cast<size_t>(y) * bytesPerRow_; }
  const uint8_t* row(int y) const { return data() + static_cast<size_t>(y) * bytesPerRow_; }
  // True when no other copy shares these pixels, so their owner may refill them.
  bool soleOwner() const { return storage_ != nullptr && storage_.use_count() == 1; }

 private:
  int width_ = 0;
  int height_ = 0;
  size_t bytesPerRow_ = 0;
  std::shared_ptr<std::vector<uint8_t>> storage_;
};

// A new buffer of the same width, height and layout with the same content; nothing when the
// source is empty. Each row copies min(source, copy) bytes per row.
inline std::optional<PixelBuffer> copyPixelBuffer(const PixelBuffer& source) {
  if (source.empty()) return std::nullopt;
  PixelBuffer copy = PixelBuffer::create(source.width(), source.height(), source.bytesPerRow());
  if (copy.empty()) return std::nullopt;
  size_t rowBytes = std::min(source.bytesPerRow(), copy.bytesPerRow());
  for (int y = 0; y < source.height(); ++y) std::memcpy(copy.row(y), source.row(y), rowBytes);
  return copy;
}

struct GrayMask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width × height bytes

  static GrayMask create(int w, int h, uint8_t fill = 0) {
    return GrayMask{
        w, h, std::vector<uint8_t>(static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)), fill)};
  }
  uint8_t at(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  uint8_t& at(int x, int y) {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

struct LumaPlane {
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
  int black = 0;
  int white = 255;
  std::shared_ptr<const std::vector<uint8_t>> storage;

  bool empty() const { return storage == nullptr; }
  const uint8_t* row(int y) const { return storage->data() + static_cast<size_t>(y) * bytesPerRow; }
};

struct FloatPlane {
  int width = 0;
  int height = 0;
  std::vector<float> values;  // width × height values, index y · width + x

  static FloatPlane create(int w, int h, float fill = 0.0f) {
    return FloatPlane{
        w, h, std::vector<float>(static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)), fill)};
  }
  float at(int x, int y) const {
    return values[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  float& at(int x, int y) {
    return values[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

}  // namespace quorvel::vision
