// How closely two matte movies agree, frame by frame: the intersection over union of their
// mattes thresholded at one half (mean and worst), and the mean absolute difference in grey
// levels. With --self, one movie against itself one frame later, which is how much the matte
// flickers on its own.
//   matte_agreement reference.mov candidate.mov
//   matte_agreement --self reference.mov
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "frame/image_ops.h"
#include "frame/video_source.h"

namespace {

using namespace quorvel::vision;

std::vector<GrayMask> readMattes(const std::string& path) {
  LoadedVideo video = loadVideoTrackAndInfo(path);
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  std::vector<GrayMask> mattes;
  while (std::optional<VideoSample> sample = reader.next()) mattes.push_back(renderGrayMask(sample->buffer));
  return mattes;
}

struct Agreement {
  double iou = 1;
  double meanAbs = 0;
};

Agreement agreementOf(const GrayMask& a, const GrayMask& b) {
  long long both = 0, either = 0, diff = 0;
  for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    const bool x = a.pixels[i] >= 128, y = b.pixels[i] >= 128;
    both += x && y;
    either += x || y;
    diff += std::abs(a.pixels[i] - b.pixels[i]);
  }
  return {either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either),
          static_cast<double>(diff) / static_cast<double>(std::max<size_t>(a.pixels.size(), 1))};
}

}  // namespace

int main(int argc, char** argv) {
  const bool self = argc == 3 && std::string(argv[1]) == "--self";
  if (argc != 3) {
    std::fprintf(stderr, "usage: matte_agreement reference.mov candidate.mov | --self reference.mov\n");
    return 2;
  }
  try {
    const std::vector<GrayMask> a = readMattes(argv[self ? 2 : 1]);
    const std::vector<GrayMask> b = self ? a : readMattes(argv[2]);
    const size_t offset = self ? 1 : 0;
    double sum = 0, worst = 1, meanAbs = 0;
    size_t frames = 0, worstFrame = 0;
    for (size_t i = 0; i + offset < b.size() && i < a.size(); ++i, ++frames) {
      const Agreement g = agreementOf(a[i], b[i + offset]);
      sum += g.iou;
      meanAbs += g.meanAbs;
      if (g.iou < worst) {
        worst = g.iou;
        worstFrame = i;
      }
    }
    if (frames == 0) {
      std::fprintf(stderr, "no frames to compare\n");
      return 1;
    }
    std::printf("%zu frames: IoU at 0.5 mean %.4f, worst %.4f (frame %zu); mean |difference| %.2f grey levels\n",
                frames, sum / static_cast<double>(frames), worst, worstFrame, meanAbs / static_cast<double>(frames));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
