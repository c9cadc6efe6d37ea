// How far a stabilised movie moves away from its first frame, measured independently of any
// stabiliser: each frame (with a corrections file, first corrected as quorvel-vision stabilize's
// result defines it, see corrected_frame.h) is registered to frame 0 by OpenCV's phase correlation
// on a region of the picture that holds still in the footage, refined by OpenCV's ECC on the same
// region. For a camera on a tripod given an added shake, a tool that locks the view keeps every
// frame at 0.
//   stabilize_drift [--region x0,y0,x1,y1] clip.mp4 [corrections.txt]
// The region is given in fractions of the frame (default 0.1,0.1,0.9,0.9, the middle). Prints
// "max_px mean_px last_px measured frames"; standard error gets "frame dx dy" for every frame
// measured (dx right, dy down: where frame 0's picture is seen in that frame).
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "corrected_frame.h"
#include "frame/video_source.h"

namespace {

struct Region {
  double x0 = 0.1, y0 = 0.1, x1 = 0.9, y1 = 0.9;
};

std::optional<Region> parseRegion(const std::string& text) {
  Region r;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf", &r.x0, &r.y0, &r.x1, &r.y1) != 4) return std::nullopt;
  if (!(0 <= r.x0 && r.x0 < r.x1 && r.x1 <= 1 && 0 <= r.y0 && r.y0 < r.y1 && r.y1 <= 1)) return std::nullopt;
  return r;
}

cv::Rect pixelsOf(const Region& r, cv::Size size) {
  const int x0 = static_cast<int>(std::lround(r.x0 * size.width));
  const int y0 = static_cast<int>(std::lround(r.y0 * size.height));
  const int x1 = static_cast<int>(std::lround(r.x1 * size.width));
  const int y1 = static_cast<int>(std::lround(r.y1 * size.height));
  return {x0, y0, x1 - x0, y1 - y0};
}

// Where `reference`'s picture lies in `current` (pixels, y down), by phase correlation under a
// Hann window; nothing when the peak is not finite. OpenCV applies the window in place when the
// images already have a size its transform likes, so the reference, kept for the whole clip, is
// passed as a copy.
std::optional<cv::Point2d> offsetOf(const cv::Mat& reference, const cv::Mat& current, const cv::Mat& window) {
  const cv::Point2d phase = cv::phaseCorrelate(reference.clone(), current, window);
  if (!std::isfinite(phase.x) || !std::isfinite(phase.y)) return std::nullopt;
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::vision;
  Region region;
  if (argc >= 3 && std::string(argv[1]) == "--region") {
    std::optional<Region> parsed = parseRegion(argv[2]);
    if (!parsed) {
      std::fprintf(stderr, "stabilize_drift: --region takes x0,y0,x1,y1 in fractions of the frame\n");
      return 1;
    }
    region = *parsed;
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: stabilize_drift [--region x0,y0,x1,y1] <clip> [corrections.txt]\n");
    return 1;
  }
  try {
    std::vector<stabilize_bench::Correction> corrections;
    if (argc == 3) corrections = stabilize_bench::readCorrections(argv[2]);
    LoadedVideo video = loadVideoTrackAndInfo(argv[1]);
    VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
    cv::Mat reference, window;
    cv::Rect area;
    double worst = 0, sum = 0, last = 0;
    size_t index = 0, measured = 0;
    while (std::optional<VideoSample> sample = reader.next()) {
      cv::Mat gray = stabilize_bench::grayOf(sample->buffer);
      if (!corrections.empty()) {
        gray = stabilize_bench::corrected(gray, corrections[std::min(index, corrections.size() - 1)]);
      }
      if (index == 0) area = pixelsOf(region, gray.size());
      cv::Mat part;
      gray(area).convertTo(part, CV_32F);
      if (index == 0) {
        reference = part;
        cv::createHanningWindow(window, part.size(), CV_32F);
      } else if (std::optional<cv::Point2d> offset = offsetOf(reference, part, window)) {
        const double length = cv::norm(*offset);
        std::fprintf(stderr, "%zu %.3f %.3f\n", index, offset->x, offset->y);
        worst = std::max(worst, length);
        sum += length;
        last = length;
        ++measured;
      }
      ++index;
    }
    std::printf("%.3f %.3f %.3f %zu %zu\n", worst, measured ? sum / static_cast<double>(measured) : 0.0, last, measured,
                index);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stabilize_drift: %s\n", error.what());
    return 1;
  }
  return 0;
}
