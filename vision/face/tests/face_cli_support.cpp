/*
 * Prepares inputs for the command-line tests and turns their mask output into numbers: broken
 * model files and ffmpeg stills go in, decoded masks and their rectangle means come out. Problems
 * with a mask file are recorded as test failures and yield an empty mask, so the calling test
 * continues.
 */
#include "face/tests/face_cli_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "frame/still_image.h"
#include "support/media.h"

namespace quorvel::vision::testing {

void writeUnreadableModels(const std::filesystem::path& dir) {
  for (const char* name : {"shape_predictor_68_face_landmarks.dat", "selfie_segmentation.onnx", "rvm.onnx"}) {
    std::ofstream(dir / name) << "not a model\n";
  }
}

GrayMask readMask(const std::filesystem::path& png) {
  std::optional<PixelBuffer> image = decodeStillImage(png.string());
  EXPECT_TRUE(image.has_value()) << png;
  if (!image) return {};
  GrayMask m = GrayMask::create(image->width(), image->height());
  for (int y = 0; y < image->height(); ++y) {
    // Pixels are four bytes wide, so 4 * x is the first channel, which is enough for a grey image.
    for (int x = 0; x < image->width(); ++x) m.at(x, y) = image->row(y)[4 * x];
  }
  return m;
}

std::filesystem::path makeStill(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  // ffmpeg applies options to the output that follows them, so the frame limit must precede the
  // path.
  all.push_back("-frames:v");
  all.push_back("1");
  all.push_back((dir / name).string());
  quorvel::testing::runFfmpeg(all);
  return dir / name;
}

double meanIn(const GrayMask& m, int x0, int y0, int x1, int y1) {
  x0 = std::clamp(x0, 0, m.width), x1 = std::clamp(x1, 0, m.width);
  y0 = std::clamp(y0, 0, m.height), y1 = std::clamp(y1, 0, m.height);
  double sum = 0;
  long n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += m.at(x, y), ++n;
  // x1 and y1 are exclusive. A rectangle that is empty after clamping gives 0 instead of dividing
  // by zero.
  return n > 0 ? sum / static_cast<double>(n) : 0;
}

}  // namespace quorvel::vision::testing
