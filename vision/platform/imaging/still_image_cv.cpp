// Still-image decoding on libpng and libturbojpeg, FFmpeg for every other format; grey PNG writing on
// libpng. The decoded layout matches what the rest of the program has always seen: 8-bit BGRA,
// alpha kept, palettes and grey expanded, 16-bit scaled to 8, the orientation tag left unapplied.
#include <fcntl.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include "cv_bridge.h"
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

// Pictures larger than this are left to FFmpeg, which has limits of its own: a forged header
// never makes us allocate gigabytes.
constexpr long long kMaxSide = 1LL << 20;
constexpr long long kMaxPixels = 1LL << 30;

bool sizeAccepted(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool looksLikePng(const std::string& bytes) {
  return bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

bool looksLikeJpeg(const std::string& bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// libpng reports through these: errors jump back to the decoder's setjmp, warnings (colour
// profiles, damaged ancillary chunks) are dropped, never printed.
[[noreturn]] void onPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onPngWarning(png_structp, png_const_charp) {}

// Everything the PNG reader touches lives here, outside the frame that calls setjmp, so nothing
// it needs after a jump was held in a register.
struct PngRead {
  const std::string* bytes = nullptr;
  size_t offset = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  cv::Mat image;
  std::vector<png_bytep> rows;
  PngRead() = default;
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
  ~PngRead() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void readPngBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (read->bytes->size() - read->offset < length) png_error(png, "truncated");
  std::memcpy(out, read->bytes->data() + read->offset, length);
  read->offset += length;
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
  png_read_info(read->png, read->info);
  png_uint_32 width = png_get_image_width(read->png, read->info);
  png_uint_32 height = png_get_image_height(read->png, read->info);
  int bitDepth = png_get_bit_depth(read->png, read->info);
  int colorType = png_get_color_type(read->png, read->info);
  if (!sizeAccepted(width, height)) return false;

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
  read->image.create(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(deep ? CV_16U : CV_8U, channels));
  if (png_get_rowbytes(read->png, read->info) != read->image.step[0]) return false;
  read->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) read->rows[y] = read->image.ptr(static_cast<int>(y));
  png_read_image(read->png, read->rows.data());
  png_read_end(read->png, read->info);
  return true;
}

cv::Mat decodePng(const std::string& bytes) {
  PngRead read;
  read.bytes = &bytes;
  if (!decodePngInto(&read)) return {};
  return read.image;
}

// Grey JPEGs come out as one channel, colour ones as BGR; CMYK (Adobe's inverted samples) is
// folded into BGR with its black.
cv::Mat decodeJpeg(const std::string& bytes) {
  tjhandle decoder = tjInitDecompress();
  if (decoder == nullptr) return {};
  struct Destroy {
    tjhandle handle;
    ~Destroy() { tjDestroy(handle); }
  } destroy{decoder};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned long size = bytes.size();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, data, size, &width, &height, &subsampling, &colorspace) != 0) return {};
  if (!sizeAccepted(width, height)) return {};
  const bool grey = colorspace == TJCS_GRAY;
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_BGR;
  cv::Mat decoded(height, width, grey ? CV_8UC1 : cmyk ? CV_8UC4 : CV_8UC3);
  // A damaged but readable stream (cut short, a bad marker) still gives its picture, with a warning.
  if (tjDecompress2(decoder, data, size, decoded.data, width, static_cast<int>(decoded.step[0]), height, format,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(decoder) != TJERR_WARNING)
    return {};
  if (!cmyk) return decoded;
  cv::Mat bgr(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = decoded.ptr<uint8_t>(y);
    uint8_t* out = bgr.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x, in += 4, out += 3) {
      const int k = in[3];
      out[2] = static_cast<uint8_t>(k - (((255 - in[0]) * k) >> 8));
      out[1] = static_cast<uint8_t>(k - (((255 - in[1]) * k) >> 8));
      out[0] = static_cast<uint8_t>(k - (((255 - in[2]) * k) >> 8));
    }
  }
  return bgr;
}

// 16-bit samples to 8 by rounding v / 257.
cv::Mat toEightBit(const cv::Mat& m) {
  if (m.depth() == CV_8U) return m;
  cv::Mat out;
  m.convertTo(out, CV_8U, 1.0 / 257.0);
  return out;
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
  cv::Mat image;
  if (std::optional<std::string> bytes = readWholeFile(path)) {
    if (looksLikePng(*bytes))
      image = decodePng(*bytes);
    else if (looksLikeJpeg(*bytes))
      image = decodeJpeg(*bytes);
  }
  if (image.empty()) {
    // GIF, BMP, TIFF, WebP and the rest, and whatever the two decoders above refused.
    std::optional<PixelBuffer> picture;
    {
      StandardErrorMuted muted;
      picture = media::decodeFirstPicture(path);
    }
    if (!picture) because("unreadable data");
    return picture;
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
  const std::vector<uint8_t>& encoded = write.encoded;
  // Encoded whole before the file is touched, so a failure never leaves half a PNG.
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

}  // namespace quorvel::vision
