// RGB PNGs on libpng, encoded whole in memory before the file is opened.
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/color_png.h"

namespace quorvel::vision {
namespace {

// Owns what the encoder needs, and lives in the caller's frame: a libpng error jumps back into
// encode, and this object's destructor still runs afterwards in writeColorPng.
struct ColorPngWrite {
  std::vector<uint8_t> encoded;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  ColorPngWrite() = default;
  // A copy would destroy the same libpng structures twice.
  ColorPngWrite(const ColorPngWrite&) = delete;
  ColorPngWrite& operator=(const ColorPngWrite&) = delete;
  ~ColorPngWrite() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* write = static_cast<ColorPngWrite*>(png_get_io_ptr(png));
  write->encoded.insert(write->encoded.end(), data, data + length);
}
void flushBytes(png_structp) {}
// libpng requires an error handler that does not return; this one lands at the setjmp in encode.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// The rows go in as they stand: libpng swaps B and R and skips the fourth byte itself.
bool encode(ColorPngWrite* write, PixelBuffer& image) {
  write->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (write->png == nullptr) return false;
  write->info = png_create_info_struct(write->png);
  if (write->info == nullptr) return false;
  write->rows.resize(static_cast<size_t>(image.height()));
  for (int y = 0; y < image.height(); ++y) write->rows[static_cast<size_t>(y)] = image.row(y);
  // The row table is built before this point, so a jump back skips no destructor in encode's own
  // frame.
  if (setjmp(png_jmpbuf(write->png))) return false;
  png_set_write_fn(write->png, write, appendBytes, flushBytes);
  png_set_IHDR(write->png, write->info, static_cast<png_uint_32>(image.width()),
               static_cast<png_uint_32>(image.height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(write->png, Z_BEST_SPEED);
  png_write_info(write->png, write->info);
  // Set after the header is written and before the first row, as libpng expects for these
  // conversions.
  png_set_bgr(write->png);
  png_set_filler(write->png, 0, PNG_FILLER_AFTER);
  png_write_image(write->png, write->rows.data());
  png_write_end(write->png, write->info);
  return true;
}

}  // namespace

// Clears the reason first, so it is empty after success. An empty picture or a file that won't
// open gives CannotCreate; encoder and write failures give CannotWrite.
PngWriteStatus writeColorPng(const std::string& path, const PixelBuffer& image, std::string* reason) {
  auto because = [reason](const std::string& why) {
    if (reason != nullptr) *reason = why;
  };
  because("");
  if (image.empty()) {
    because("the picture is empty");
    return PngWriteStatus::CannotCreate;
  }
  // libpng reads the rows through non-const pointers but does not change them.
  PixelBuffer rows = image;
  ColorPngWrite write;
  // Encoding comes before fopen, which truncates, so an encoder failure leaves an existing file
  // untouched.
  if (!encode(&write, rows)) {
    because("the PNG encoder failed");
    return PngWriteStatus::CannotWrite;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    because(std::strerror(errno));
    return PngWriteStatus::CannotCreate;
  }
  bool written = std::fwrite(write.encoded.data(), 1, write.encoded.size(), file) == write.encoded.size();
  // Saved at once, since fclose may overwrite errno.
  int writeErrno = written ? 0 : errno;
  // Buffered bytes may reach the disk only here, so a full disk can show up first at the close. An
  // earlier write error keeps its own errno.
  if (std::fclose(file) != 0) {
    if (written) writeErrno = errno;
    written = false;
  }
  if (!written) {
    because(writeErrno != 0 ? std::strerror(writeErrno) : "the file could not be written");
    // Removes the partial file, so a failed write leaves no broken PNG behind.
    std::remove(path.c_str());
    return PngWriteStatus::CannotWrite;
  }
  return PngWriteStatus::Written;
}

}  // namespace quorvel::vision
