// Still-image decoding on libpng and libjpeg (libjpeg-turbo), FFmpeg for every other format; grey PNG writing on
// libpng. The decoded layout matches what the rest of the program has always seen: 8-bit BGRA,
// alpha kept, palettes and grey expanded, 16-bit scaled to 8, the orientation tag left unapplied.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>
#include <cstdio>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include "cv_bridge.h"
#include "frame/color_png.h"
#include "frame/input_file.h"
#include "frame/still_image.h"
#include "imaging_support.h"
#include "platform/media/first_picture.h"

namespace quorvel::vision {

void imaging::silenceOpenCvLogging() {
  static std::once_flag once;
  std::call_once(once, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
}

namespace {

// FFmpeg prints its complaints about damaged files straight to standard error; while it decodes,
// standard error points at /dev/null.
class StandardErrorMuted {
 public:
  StandardErrorMuted() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~StandardErrorMuted() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  StandardErrorMuted(const StandardErrorMuted&) = delete;
  StandardErrorMuted& operator=(const StandardErrorMuted&) = delete;

 private:
  int saved_ = -1;
};

// How one of the two decoders below ended.
enum class Decoded { picture, notDecoded, tooLarge, cutShort };

struct DecodedImage {
  Decoded how = Decoded::notDecoded;
  cv::Mat image;
  long long width = 0, height = 0;  // as the header says, also when refused
};

// libpng reports through these: errors jump back to the decoder's setjmp, warnings (colour
// profiles, damaged ancillary chunks) are dropped, never printed.
[[noreturn]] void onPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onPngWarning(png_structp, png_const_charp) {}

// Everything the PNG reader touches lives here, outside the frame that calls setjmp, so nothing
// it needs after a jump was held in a register.
struct PngRead {
  std::FILE* file = nullptr;
  bool cutShort = false;
  png_structp png = nullptr;
  png_infop info = nullptr;
  DecodedImage result;
  std::vector<png_bytep> rows;
  PngRead() = default;
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
  ~PngRead() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

// Reads straight from the file: a picture is never held twice, compressed and decoded.
void readPngBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (std::fread(out, 1, length, read->file) != length) {
    read->cutShort = std::feof(read->file) != 0;
    png_error(png, "read failed");
  }
}

// Channels as the program has always had them: colour with any transparency as BGRA, colour
// without as BGR, grey with alpha as BGRA, plain grey (its transparent key ignored) as one channel;
// 16-bit samples stay 16-bit, in native order, until the scale to 8 bits.
bool decodePngInto(PngRead* read) {
  read->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
  if (read->png == nullptr) return false;
  read->info = png_create_info_struct(read->png);
  if (read->info == nullptr) return false;
  if (setjmp(png_jmpbuf(read->png))) return false;
  png_set_read_fn(read->png, read, readPngBytes);
  // libpng's own limit is far above ours; ours is checked below, before anything is allocated.
  png_set_user_limits(read->png, 0x7fffffff, 0x7fffffff);
  png_read_info(read->png, read->info);
  png_uint_32 width = png_get_image_width(read->png, read->info);
  png_uint_32 height = png_get_image_height(read->png, read->info);
  int bitDepth = png_get_bit_depth(read->png, read->info);
  int colorType = png_get_color_type(read->png, read->info);
  read->result.width = width;
  read->result.height = height;
  if (!stillImageSizeAccepted(width, height)) {
    read->result.how = Decoded::tooLarge;
    return false;
  }

  int channels = 1;
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_PALETTE: {
      png_bytep trans = nullptr;
      int transCount = 0;
      png_color_16p transValues = nullptr;
      png_get_tRNS(read->png, read->info, &trans, &transCount, &transValues);
      channels = transCount > 0 ? 4 : 3;
      break;
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: channels = 1; break;
  }
  const bool deep = bitDepth == 16;
  if (deep) {
    if (std::endian::native == std::endian::little) png_set_swap(read->png);
  }
  if (channels < 4)
    png_set_strip_alpha(read->png);
  else
    png_set_tRNS_to_alpha(read->png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(read->png);
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0 && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(read->png);
  if ((colorType & PNG_COLOR_MASK_COLOR) != 0 && channels > 1)
    png_set_bgr(read->png);
  else if (channels > 1)
    png_set_gray_to_rgb(read->png);
  png_set_interlace_handling(read->png);
  png_read_update_info(read->png, read->info);

  if (png_get_channels(read->png, read->info) != channels ||
      png_get_bit_depth(read->png, read->info) != (deep ? 16 : 8))
    return false;
  cv::Mat& image = read->result.image;
  image.create(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(deep ? CV_16U : CV_8U, channels));
  if (png_get_rowbytes(read->png, read->info) != image.step[0]) return false;
  read->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) read->rows[y] = image.ptr(static_cast<int>(y));
  png_read_image(read->png, read->rows.data());
  png_read_end(read->png, read->info);
  read->result.how = Decoded::picture;
  return true;
}

DecodedImage decodePng(std::FILE* file) {
  PngRead read;
  read.file = file;
  if (!decodePngInto(&read)) {
    DecodedImage failed = std::move(read.result);
    failed.image.release();
    if (failed.how != Decoded::tooLarge) failed.how = read.cutShort ? Decoded::cutShort : Decoded::notDecoded;
    return failed;
  }
  return std::move(read.result);
}

// libjpeg's fatal errors jump back to the decoder; its warnings (corrupt data, a stream cut short,
// which it completes with grey) are dropped, so a damaged but readable stream still gives its
// picture.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
[[noreturn]] void onJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void onJpegMessage(j_common_ptr, int) {}

struct JpegRead {
  jpeg_decompress_struct info{};
  JpegError error{};
  bool created = false;
  DecodedImage result;
  JpegRead() = default;
  JpegRead(const JpegRead&) = delete;
  JpegRead& operator=(const JpegRead&) = delete;
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Grey JPEGs come out as one channel, colour ones as BGR, CMYK (Adobe's inverted samples) as
// four; the accurate integer transform throughout.
bool decodeJpegInto(JpegRead* read, std::FILE* file) {
  read->info.err = jpeg_std_error(&read->error.manager);
  read->error.manager.error_exit = onJpegError;
  read->error.manager.emit_message = onJpegMessage;
  if (setjmp(read->error.jump)) return false;
  jpeg_create_decompress(&read->info);
  read->created = true;
  jpeg_stdio_src(&read->info, file);
  if (jpeg_read_header(&read->info, TRUE) != JPEG_HEADER_OK) return false;
  read->result.width = read->info.image_width;
  read->result.height = read->info.image_height;
  if (!stillImageSizeAccepted(read->info.image_width, read->info.image_height)) {
    read->result.how = Decoded::tooLarge;
    return false;
  }
  const J_COLOR_SPACE stored = read->info.jpeg_color_space;
  const bool grey = stored == JCS_GRAYSCALE;
  const bool cmyk = stored == JCS_CMYK || stored == JCS_YCCK;
  read->info.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGR;
  read->info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&read->info);
  const int width = static_cast<int>(read->info.output_width), height = static_cast<int>(read->info.output_height);
  const int channels = grey ? 1 : cmyk ? 4 : 3;
  if (read->info.output_components != channels) return false;
  cv::Mat& image = read->result.image;
  image.create(height, width, CV_MAKETYPE(CV_8U, channels));
  while (read->info.output_scanline < read->info.output_height) {
    JSAMPROW row = image.ptr<uint8_t>(static_cast<int>(read->info.output_scanline));
    jpeg_read_scanlines(&read->info, &row, 1);
  }
  jpeg_finish_decompress(&read->info);
  read->result.how = Decoded::picture;
  return true;
}

// CMYK with Adobe's inverted samples folded into BGR with its black.
cv::Mat cmykToBgr(const cv::Mat& decoded) {
  cv::Mat bgr(decoded.rows, decoded.cols, CV_8UC3);
  for (int y = 0; y < decoded.rows; ++y) {
    const uint8_t* in = decoded.ptr<uint8_t>(y);
    uint8_t* out = bgr.ptr<uint8_t>(y);
    for (int x = 0; x < decoded.cols; ++x, in += 4, out += 3) {
      const int k = in[3];
      out[2] = static_cast<uint8_t>(k - (((255 - in[0]) * k) >> 8));
      out[1] = static_cast<uint8_t>(k - (((255 - in[1]) * k) >> 8));
      out[0] = static_cast<uint8_t>(k - (((255 - in[2]) * k) >> 8));
    }
  }
  return bgr;
}

DecodedImage decodeJpeg(std::FILE* file) {
  JpegRead read;
  if (!decodeJpegInto(&read, file)) {
    DecodedImage failed = std::move(read.result);
    failed.image.release();
    if (failed.how != Decoded::tooLarge) failed.how = Decoded::notDecoded;
    return failed;
  }
  if (read.result.image.channels() == 4) read.result.image = cmykToBgr(read.result.image);
  return std::move(read.result);
}

// 16-bit samples to 8 by rounding v / 257.
cv::Mat toEightBit(const cv::Mat& m) {
  if (m.depth() == CV_8U) return m;
  cv::Mat out;
  m.convertTo(out, CV_8U, 1.0 / 257.0);
  return out;
}

}  // namespace

bool stillImageSizeAccepted(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxStillImagePixels && height <= kMaxStillImagePixels &&
         width * height <= kMaxStillImagePixels;
}

std::string stillImageTooLargeReason(long long width, long long height) {
  return "too large: " + std::to_string(width) + " × " + std::to_string(height) + " pixels, more than the " +
         std::to_string(kMaxStillImagePixels) + " (2^27) a picture may have";
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool looksLikePng(const unsigned char* magic, size_t n) { return n >= 8 && png_sig_cmp(magic, 0, 8) == 0; }
bool looksLikeJpeg(const unsigned char* magic, size_t n) {
  return n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
}

// Whether the file starts as text does: no byte below a space but tab, line feed, form feed and
// carriage return. Only asked once no decoder took the file (some picture formats are text).
bool looksLikeText(const unsigned char* start, size_t n) {
  return n > 0 &&
         std::all_of(start, start + n, [](unsigned char c) { return c >= 0x20 || std::strchr("\t\n\f\r", c); });
}

struct FileStart {
  unsigned char bytes[512] = {};
  size_t size = 0;
};

// PNG and JPEG by our own decoders, from the file as it is read; nothing for other formats.
DecodedImage decodeWithOwnDecoders(std::FILE* file, FileStart* start) {
  start->size = std::fread(start->bytes, 1, sizeof start->bytes, file);
  std::rewind(file);
  if (looksLikePng(start->bytes, start->size)) return decodePng(file);
  if (looksLikeJpeg(start->bytes, start->size)) return decodeJpeg(file);
  return {};
}

}  // namespace

std::optional<PixelBuffer> decodeStillImage(const std::string& path, std::string* reason) {
  imaging::silenceOpenCvLogging();
  auto because = [reason](const std::string& why) {
    if (reason != nullptr) *reason = why;
  };
  because("");
  // A FIFO or device would block or never end: refused before anything opens it.
  if (std::optional<std::string> problem = inputFileProblem(path)) {
    because(*problem);
    return std::nullopt;
  }
  // Opened without blocking and looked at again: the path may name something else by now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    because(errno == EACCES ? "permission denied" : std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    because("not a regular file");
    return std::nullopt;
  }
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    because(std::strerror(errno));
    return std::nullopt;
  }
  if (st.st_size == 0) {
    because("unreadable data: the file is empty");
    return std::nullopt;
  }
  FileStart start;
  DecodedImage decoded = decodeWithOwnDecoders(file.get(), &start);
  file.reset();
  if (decoded.how == Decoded::tooLarge) {
    because(stillImageTooLargeReason(decoded.width, decoded.height));
    return std::nullopt;
  }
  cv::Mat image = std::move(decoded.image);
  if (image.empty()) {
    // GIF, BMP, TIFF, WebP and the rest, and whatever the two decoders above refused.
    media::FirstPicture first;
    {
      StandardErrorMuted muted;
      first = media::decodeFirstPicture(path, kMaxStillImagePixels);
    }
    switch (first.problem) {
      case media::FirstPictureProblem::none: break;
      case media::FirstPictureProblem::tooLarge: because(stillImageTooLargeReason(first.width, first.height)); break;
      case media::FirstPictureProblem::movie: because("a movie, not a still image"); break;
      case media::FirstPictureProblem::textFile:
      case media::FirstPictureProblem::unreadable:
        if (decoded.how == Decoded::cutShort)
          because("unreadable data: the file is cut short");
        else if (first.problem == media::FirstPictureProblem::textFile || looksLikeText(start.bytes, start.size))
          because("unreadable data: text, not a picture");
        else
          because("unreadable data");
        break;
    }
    return std::move(first.picture);
  }
  image = toEightBit(image);
  cv::Mat bgra;
  switch (image.channels()) {
    case 1: cv::cvtColor(image, bgra, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA); break;
    case 4: bgra = image; break;
    default: return std::nullopt;
  }
  PixelBuffer out = pixelBufferFromMat(bgra);
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

struct PngWrite {
  std::vector<uint8_t> encoded;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_const_bytep> rows;
  PngWrite() = default;
  PngWrite(const PngWrite&) = delete;
  PngWrite& operator=(const PngWrite&) = delete;
  ~PngWrite() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

void appendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* write = static_cast<PngWrite*>(png_get_io_ptr(png));
  write->encoded.insert(write->encoded.end(), data, data + length);
}
void flushPngBytes(png_structp) {}

// Masks are written often and read by machines: the fastest compression, with the sub filter that
// suits their long runs.
bool encodeGrayPng(PngWrite* write, const GrayMask& mask) {
  write->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
  if (write->png == nullptr) return false;
  write->info = png_create_info_struct(write->png);
  if (write->info == nullptr) return false;
  if (setjmp(png_jmpbuf(write->png))) return false;
  png_set_write_fn(write->png, write, appendPngBytes, flushPngBytes);
  png_set_IHDR(write->png, write->info, static_cast<png_uint_32>(mask.width), static_cast<png_uint_32>(mask.height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(write->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(write->png, Z_BEST_SPEED);
  png_set_compression_strategy(write->png, Z_RLE);
  write->rows.resize(static_cast<size_t>(mask.height));
  for (int y = 0; y < mask.height; ++y)
    write->rows[static_cast<size_t>(y)] = mask.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(mask.width);
  png_write_info(write->png, write->info);
  png_write_image(write->png, const_cast<png_bytepp>(write->rows.data()));
  png_write_end(write->png, write->info);
  return true;
}

// The rows go in as they stand: libpng swaps B and R and skips the fourth byte itself.
bool encodeColorPng(PngWrite* write, const PixelBuffer& image) {
  write->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
  if (write->png == nullptr) return false;
  write->info = png_create_info_struct(write->png);
  if (write->info == nullptr) return false;
  if (setjmp(png_jmpbuf(write->png))) return false;
  png_set_write_fn(write->png, write, appendPngBytes, flushPngBytes);
  png_set_IHDR(write->png, write->info, static_cast<png_uint_32>(image.width()),
               static_cast<png_uint_32>(image.height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(write->png, Z_BEST_SPEED);
  write->rows.resize(static_cast<size_t>(image.height()));
  for (int y = 0; y < image.height(); ++y) write->rows[static_cast<size_t>(y)] = image.row(y);
  png_write_info(write->png, write->info);
  png_set_bgr(write->png);
  png_set_filler(write->png, 0, PNG_FILLER_AFTER);
  png_write_image(write->png, const_cast<png_bytepp>(write->rows.data()));
  png_write_end(write->png, write->info);
  return true;
}

// The encoded bytes written to `path`; encoded whole before the file is touched, so a failure
// never leaves half a PNG (a part-written file is removed).
PngWriteStatus writeEncodedPng(const std::string& path, const std::vector<uint8_t>& encoded,
                               const std::function<void(const std::string&)>& because) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    because(std::strerror(errno));
    return PngWriteStatus::CannotCreate;
  }
  bool written = std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size();
  int writeErrno = written ? 0 : errno;
  if (std::fclose(file) != 0) {
    if (written) writeErrno = errno;
    written = false;
  }
  if (!written) {
    because(writeErrno != 0 ? std::strerror(writeErrno) : "the file could not be written");
    std::remove(path.c_str());
    return PngWriteStatus::CannotWrite;
  }
  return PngWriteStatus::Written;
}

}  // namespace

PngWriteStatus writeGrayPng(const std::string& path, const GrayMask& mask, std::string* reason) {
  auto because = [reason](const std::string& why) {
    if (reason != nullptr) *reason = why;
  };
  because("");
  if (mask.width <= 0 || mask.height <= 0 ||
      mask.pixels.size() != static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) {
    because("the mask is empty");
    return PngWriteStatus::CannotCreate;
  }
  PngWrite write;
  if (!encodeGrayPng(&write, mask)) {
    because("the PNG encoder failed");
    return PngWriteStatus::CannotWrite;
  }
  return writeEncodedPng(path, write.encoded, because);
}

PngWriteStatus writeColorPng(const std::string& path, const PixelBuffer& image, std::string* reason) {
  auto because = [reason](const std::string& why) {
    if (reason != nullptr) *reason = why;
  };
  because("");
  if (image.empty()) {
    because("the picture is empty");
    return PngWriteStatus::CannotCreate;
  }
  PngWrite write;
  if (!encodeColorPng(&write, image)) {
    because("the PNG encoder failed");
    return PngWriteStatus::CannotWrite;
  }
  return writeEncodedPng(path, write.encoded, because);
}

}  // namespace quorvel::vision
