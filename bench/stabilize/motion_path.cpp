// Prints the raw camera path that quorvel-vision stabilize measures on a clip, one line per frame:
// "index x y roll anchor" (pixels right, pixels down, degrees clockwise, and the index of the
// frame that was the anchor after this one), for scoring against a truth.
//   stabilize_motion_path clip.mp4
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "frame/video_source.h"
#include "stabilize/motion_estimation.h"

int main(int argc, char** argv) {
  using namespace quorvel::vision;
  if (argc != 2) {
    std::fprintf(stderr, "usage: stabilize_motion_path <clip>\n");
    return 1;
  }
  try {
    LoadedVideo video = loadVideoTrackAndInfo(argv[1]);
    VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt, {.pixels = VideoPixels::luma});
    StabilizeMotionState state;
    state.keyframeStride = 10;
    StabilizeMotionParams params{static_cast<double>(video.info.width), static_cast<double>(video.info.height), true,
                                 StabilizeMethod::smoothMotion};
    std::vector<size_t> anchorOf;
    size_t anchor = 0;
    while (std::optional<VideoSample> sample = reader.next()) {
      // The anchor moved when the state holds another frame's pixels as its anchor.
      auto anchorPixels = [&state] { return state.anchorFrame ? state.anchorFrame->luma.storage.get() : nullptr; };
      const void* before = anchorPixels();
      const RegistrationFrame prepared = prepareSampleForRegistration(*sample);
      FrameIncrement increment;
      if (!state.isFirstFrame) increment = estimateFrameIncrement(state.prevPrepared, prepared, params);
      processStabilizeFrame(*sample, prepared, increment, state, params);
      if (before && anchorPixels() != before) anchor = state.times.size() - 1;
      anchorOf.push_back(anchor);
    }
    for (size_t i = 0; i < state.rawX.size(); ++i) {
      std::printf("%zu %.6f %.6f %.6f %zu\n", i, state.rawX[i], state.rawY[i], state.rawRot[i], anchorOf[i]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stabilize_motion_path: %s\n", error.what());
    return 1;
  }
  return 0;
}
