// Subject masks on keyframes with the frames between carried: a real portrait sliding over a
// patterned background, then a cut to another photo. The subject model and the flow are real.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/analysis.h"
#include "frame/image_ops.h"
#include "frame/still_image.h"
#include "roto/subject_keyframes.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

constexpr int kW = 480;
constexpr int kH = 272;
constexpr int kSide = 200;

PixelBuffer background() {
  PixelBuffer b = PixelBuffer::create(kW, kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(90 + 40 * ((x / 24 + y / 24) % 2));
      p[1] = static_cast<uint8_t>(110 + (x * 60) / kW);
      p[2] = static_cast<uint8_t>(100 + (y * 50) / kH);
      p[3] = 255;
    }
  return b;
}

// The portrait placed with its top-left corner at (x, 36).
PixelBuffer frameAt(const PixelBuffer& portrait, int x) {
  PixelBuffer frame = background();
  for (int y = 0; y < kSide; ++y) std::memcpy(frame.row(36 + y) + 4 * x, portrait.row(y), 4 * kSide);
  return frame;
}

// The mask moved right by dx pixels, the columns it leaves empty.
GrayMask shifted(const GrayMask& m, int dx) {
  GrayMask out = GrayMask::create(m.width, m.height, 0);
  for (int y = 0; y < m.height; ++y)
    for (int x = dx; x < m.width; ++x) out.at(x, y) = m.at(x - dx, y);
  return out;
}

double iou(const GrayMask& a, const GrayMask& b) {
  long both = 0, either = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const bool x = a.pixels[i] >= 128, y = b.pixels[i] >= 128;
    both += x && y;
    either += x || y;
  }
  return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

TEST(SubjectKeyframes, CarriesBetweenKeyframesAndRunsTheModelAgainAtACut) {
  QUORVEL_REAL_MEDIA_OR_SKIP(astronautPath, "skimage/astronaut.png");
  QUORVEL_REAL_MEDIA_OR_SKIP(otherPath, "messi5.jpg");
  std::optional<PixelBuffer> astronaut = decodeStillImage(astronautPath.string());
  std::optional<PixelBuffer> other = decodeStillImage(otherPath.string());
  ASSERT_TRUE(astronaut && other);
  const PixelBuffer portrait = scale(*astronaut, kSide, kSide);
  const PixelBuffer cut = scale(*other, kW, kH);

  SubjectSegmenter model;
  SubjectKeyframeOptions options;
  options.interval = 4;
  KeyframedSubjectMasks masks(model, options);
  // Frames 0…5 slide 5 px a frame; frame 6 is the cut. A carried mask is the keyframe's model
  // mask moved by the same 5 px a frame.
  GrayMask key;
  int keyFrame = 0;
  for (int n = 0; n < 6; ++n) {
    const PixelBuffer frame = frameAt(portrait, 40 + 5 * n);
    AnalysisAnswer<GrayMask> got = masks.next(frame);
    ASSERT_TRUE(got) << "frame " << n;
    ASSERT_EQ(got.value->width, kW);
    ASSERT_EQ(got.value->height, kH);
    if (n % options.interval == 0) {
      AnalysisAnswer<GrayMask> truth = model.foregroundMask(frame);
      ASSERT_TRUE(truth) << "frame " << n;
      EXPECT_EQ(got.value->pixels, truth.value->pixels) << "keyframe " << n << " is the model's own mask";
      key = *got.value;
      keyFrame = n;
      continue;
    }
    EXPECT_GT(iou(*got.value, shifted(key, 5 * (n - keyFrame))), 0.95) << "frame " << n;
  }
  // Keyframes 0 and 4 so far.
  EXPECT_EQ(masks.modelRuns(), 2);
  // The cut is seen at once, one frame after a keyframe.
  AnalysisAnswer<GrayMask> atCut = masks.next(cut);
  EXPECT_EQ(masks.modelRuns(), 3);
  AnalysisAnswer<GrayMask> truth = model.foregroundMask(cut);
  ASSERT_EQ(atCut.value.has_value(), truth.value.has_value());
  if (truth) {
    EXPECT_EQ(atCut.value->pixels, truth.value->pixels);
  }
  // A frame of another size cannot be carried onto: it is a keyframe of its own.
  masks.next(scale(cut, kW / 2, kH / 2));
  EXPECT_EQ(masks.modelRuns(), 4);
}

}  // namespace
}  // namespace quorvel::vision
