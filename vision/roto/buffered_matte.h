// The buffered path of the roto matte: frames wait in a window of at most five so that each is
// refined with up to two neighbours on either side (motion-blur recovery, guided refinement,
// temporal smoothing).
//
// Window order: a frame is processed once two later frames are in the window, or when the clip
// ends; after the frame at window index 2 is processed the oldest frame leaves. Every frame is
// processed exactly once, in decoding order.
//
//   std::deque<Frame> window;
//   BufferedWindowCursor cursor;
//   for each decoded frame: window.push_back(f); advanceBufferedWindow(window, cursor, false, process);
//   at the end:                                  advanceBufferedWindow(window, cursor, true, process);
// where process(window, r) handles window[r].
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorvel::vision {

// The planes the refinement reads of each window frame.
struct BufferedMaskPlanes {
  std::vector<float> guideLuma;  // the frame's luminance, 0…1
  std::vector<float> rawMask;    // the frame's raw mask, 0…1
  // Optional: guideLuma's bytes (guideLuma = bytes / 255), which spare temporal smoothing
  // recovering them; empty when the caller has none.
  std::vector<uint8_t> guideBytes;
  // Optional: rawMask's bytes (rawMask = bytes / 255), read by temporal smoothing together with
  // guideBytes; empty when the caller has none.
  std::vector<uint8_t> rawBytes;
};

struct BufferedRefineSettings {
  float motionBlurRecover = 0;  // 0…100; acts above 0.5
  float temporalSmoothing = 0;  // 0…100; acts above 0.5 with two or more frames in the window
  bool guidedEdgeRefine = true;
};

// The refined mask of window[current] (every plane width × height).
std::vector<float> refineBufferedMask(const std::vector<const BufferedMaskPlanes*>& window, size_t current, int width,
                                      int height, const BufferedRefineSettings& settings);

struct BufferedWindowCursor {
  size_t next = 0;  // window index of the next frame to process
};

template <class Frame, class Process>
void advanceBufferedWindow(std::deque<Frame>& window, BufferedWindowCursor& cursor, bool clipEnded, Process&& process) {
  while (cursor.next < window.size() && (clipEnded || cursor.next + 2 < window.size())) {
    process(window, cursor.next);
    if (cursor.next == 2) {
      window.pop_front();
    } else {
      ++cursor.next;
    }
  }
}

}  // namespace quorvel::vision
