// Still-image decoding and grey PNG writing on OpenCV's imgcodecs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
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

// libpng and libjpeg print their complaints about damaged files straight to standard error,
// past OpenCV's logging; while a file is decoded, standard error points at /dev/null.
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

// Any depth to 8 bits a channel: 16-bit by the top byte's scale, floats as 0…1.
cv::Mat toEightBit(const cv::Mat& m) {
  if (m.depth() == CV_8U) return m;
  cv::Mat out;
  switch (m.depth()) {
    case CV_16U: m.convertTo(out, CV_8U, 1.0 / 257.0); break;
    case CV_32F:
    case CV_64F: m.convertTo(out, CV_8U, 255.0); break;
    default: m.convertTo(out, CV_8U); break;
  }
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
  try {
    StandardErrorMuted muted;
    // Unchanged: keeps alpha and depth, and leaves the orientation tag unapplied.
    image = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    image.release();
  }
  if (image.empty()) {
    // GIF and the other pictures only FFmpeg reads.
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
    case 2: {  // grey and alpha
      std::vector<cv::Mat> ga;
      cv::split(image, ga);
      cv::merge(std::vector<cv::Mat>{ga[0], ga[0], ga[0], ga[1]}, bgra);
      break;
    }
    case 3: cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA); break;
    case 4: bgra = image; break;
    default: return std::nullopt;
  }
  PixelBuffer out = pixelBufferFromMat(bgra);
  if (out.empty()) return std::nullopt;
  return out;
}

PngWriteStatus writeGrayPng(const std::string& path, const GrayMask& mask, std::string* reason) {
  imaging::silenceOpenCvLogging();
  auto because = [reason](const std::string& why) {
    if (reason != nullptr) *reason = why;
  };
  because("");
  if (mask.width <= 0 || mask.height <= 0 ||
      mask.pixels.size() != static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height)) {
    because("the mask is empty");
    return PngWriteStatus::CannotCreate;
  }
  std::vector<uint8_t> encoded;
  try {
    if (!cv::imencode(".png", matView(mask), encoded)) return PngWriteStatus::CannotWrite;
  } catch (const cv::Exception&) {
    because("the PNG encoder failed");
    return PngWriteStatus::CannotWrite;
  }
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
