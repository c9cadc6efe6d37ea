// The still-image reader's fuzz target: any bytes, as a file, through decodeStillImage (our PNG
// and JPEG decoders first, FFmpeg's for what they refuse). Beside surviving, the reader keeps its
// promises: a picture or a reason, never both; a picture within the pixel limit, every row of it
// readable; the same answer for the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "frame/still_image.h"

namespace {

// The bytes as a file with a path: an anonymous memory file, rewritten for every input.
int inputFile() {
  static const int fd = ::memfd_create("still-image-input", MFD_CLOEXEC);
  return fd;
}

[[noreturn]] void brokenPromise(const char* what) {
  std::fprintf(stderr, "still-image reader: %s\n", what);
  std::abort();
}

// A digest of the answer, so two readings of one input can be compared.
uint64_t answerDigest(const std::optional<quorvel::vision::PixelBuffer>& image, const std::string& reason) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (char c : reason) mix(static_cast<unsigned char>(c));
  if (!image) return h;
  mix(static_cast<uint64_t>(image->width()));
  mix(static_cast<uint64_t>(image->height()));
  for (int y = 0; y < image->height(); ++y) {
    const uint8_t* row = image->row(y);
    for (int x = 0; x < image->width() * 4; ++x) mix(row[x]);
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = inputFile();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) brokenPromise("no memory file for the input");
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) brokenPromise("the input could not be written");
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string reason;
  const std::optional<quorvel::vision::PixelBuffer> image = quorvel::vision::decodeStillImage(path, &reason);
  if (image) {
    if (!reason.empty()) brokenPromise("a picture and a reason");
    if (image->empty() || image->width() <= 0 || image->height() <= 0) brokenPromise("an empty picture");
    if (!quorvel::vision::stillImageSizeAccepted(image->width(), image->height()))
      brokenPromise("a picture beyond the pixel limit");
  } else if (reason.empty()) {
    brokenPromise("no picture and no reason");
  }
  const uint64_t first = answerDigest(image, reason);
  std::string again;
  if (answerDigest(quorvel::vision::decodeStillImage(path, &again), again) != first)
    brokenPromise("two answers for one input");
  return 0;
}
