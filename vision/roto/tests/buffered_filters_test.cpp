#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

#include "roto/buffered_matte.h"
#include "roto/motion_blur_recovery.h"
#include "roto/temporal_smoothing.h"

namespace quorvel::vision {
namespace {

constexpr int kW = 24;
constexpr int kH = 16;
constexpr size_t kN = kW * kH;

TEST(BufferedWindow, EveryFrameOnceInOrderWithUpToTwoNeighboursEachSide) {
  for (int clipLength : {1, 2, 3, 4, 5, 6, 11}) {
    std::deque<int> window;
    BufferedWindowCursor cursor;
    std::vector<int> processed;
    size_t largest = 0;
    auto process = [&](const std::deque<int>& w, size_t r) {
      processed.push_back(w[r]);
      largest = std::max(largest, w.size());
      const int frame = w[r];
      // Two neighbours on each side where the clip has them.
      EXPECT_EQ(static_cast<int>(r), std::min(frame, 2)) << clipLength;
      EXPECT_EQ(static_cast<int>(w.size() - 1 - r), std::min(clipLength - 1 - frame, 2)) << clipLength;
    };
    for (int f = 0; f < clipLength; ++f) {
      window.push_back(f);
      advanceBufferedWindow(window, cursor, false, process);
    }
    advanceBufferedWindow(window, cursor, true, process);
    std::vector<int> all(static_cast<size_t>(clipLength));
    for (int f = 0; f < clipLength; ++f) all[static_cast<size_t>(f)] = f;
    EXPECT_EQ(processed, all);
    EXPECT_LE(largest, 5u);
  }
}

// Mean absolute change between consecutive masks.
double meanFrameToFrameChange(const std::vector<std::vector<float>>& masks) {
  double total = 0;
  for (size_t f = 1; f < masks.size(); ++f)
    for (size_t i = 0; i < kN; ++i) total += std::fabs(masks[f][i] - masks[f - 1][i]);
  return total / static_cast<double>((masks.size() - 1) * kN);
}

// Runs the whole buffered path over a clip of planes.
std::vector<std::vector<float>> refineClip(const std::vector<BufferedMaskPlanes>& clip,
                                           const BufferedRefineSettings& settings) {
  std::deque<const BufferedMaskPlanes*> window;
  BufferedWindowCursor cursor;
  std::vector<std::vector<float>> out;
  auto process = [&](const std::deque<const BufferedMaskPlanes*>& w, size_t r) {
    std::vector<const BufferedMaskPlanes*> frames(w.begin(), w.end());
    out.push_back(refineBufferedMask(frames, r, kW, kH, settings));
  };
  for (const auto& frame : clip) {
    window.push_back(&frame);
    advanceBufferedWindow(window, cursor, false, process);
  }
  advanceBufferedWindow(window, cursor, true, process);
  return out;
}

TEST(TemporalSmoothing, FlickeringMaskGetsSteadier) {
  // A still picture whose segmentation flickers between 0.55 and 0.9 frame to frame.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
  std::vector<BufferedMaskPlanes> clip(12);
  for (size_t f = 0; f < clip.size(); ++f) {
    clip[f].guideLuma.assign(kN, 0.4f);
    clip[f].rawMask.resize(kN);
    for (float& v : clip[f].rawMask) v = (f % 2 == 0 ? 0.55f : 0.9f) + jitter(rng);
  }
  std::vector<std::vector<float>> raw;
  for (const auto& frame : clip) raw.push_back(frame.rawMask);
  const double before = meanFrameToFrameChange(raw);

  double previous = before;
  for (float strength : {20.0f, 60.0f, 100.0f}) {
    auto smoothed = refineClip(clip, {0.0f, strength, true});
    ASSERT_EQ(smoothed.size(), clip.size());
    const double after = meanFrameToFrameChange(smoothed);
    EXPECT_LT(after, previous) << "strength " << strength;
    previous = after;
  }
  EXPECT_LT(previous, before * 0.35);
  // 0.5 or less is off.
  auto off = refineClip(clip, {0.0f, 0.5f, false});
  for (size_t f = 0; f < clip.size(); ++f)
    for (size_t i = 0; i < kN; ++i) ASSERT_NEAR(off[f][i], raw[f][i], 1e-5f);
}

TEST(TemporalSmoothing, PixelsWhereThePictureChangedKeepTheirOwnValue) {
  // The luminance of the current frame differs strongly from its neighbours: their masks carry
  // almost no weight, so a subject moving across a pixel is not smeared into it.
  std::vector<BufferedMaskPlanes> frames(5);
  for (size_t j = 0; j < frames.size(); ++j) {
    frames[j].guideLuma.assign(kN, j == 2 ? 0.9f : 0.1f);
    frames[j].rawMask.assign(kN, j == 2 ? 1.0f : 0.0f);
  }
  std::vector<WindowFrameView> views;
  for (const auto& f : frames) views.push_back({&f.guideLuma, &f.rawMask});
  auto got = smoothMaskTemporally(frames[2].rawMask, views, 2, 100.0f);
  for (float v : got) EXPECT_GT(v, 0.999f);
  // With the same luminance everywhere the neighbours pull it far down.
  for (auto& f : frames) f.guideLuma.assign(kN, 0.5f);
  got = smoothMaskTemporally(frames[2].rawMask, views, 2, 100.0f);
  for (float v : got) EXPECT_LT(v, 0.4f);
  // A single frame is left alone.
  EXPECT_EQ(smoothMaskTemporally(frames[2].rawMask, {views[2]}, 0, 100.0f), frames[2].rawMask);
}

TEST(TemporalSmoothing, FollowsTheWeightedAverageForAnyGuide) {
  // Luminance as the pipeline makes it (bytes / 255) and arbitrary values take the same weights.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (bool quantised : {true, false}) {
    std::vector<BufferedMaskPlanes> frames(4);
    for (auto& f : frames) {
      f.guideLuma.resize(kN);
      f.rawMask.resize(kN);
      for (float& v : f.guideLuma) v = quantised ? static_cast<float>(byte(rng)) * (1.0f / 255.0f) : unit(rng);
      for (float& v : f.rawMask) v = unit(rng);
    }
    std::vector<WindowFrameView> views;
    for (const auto& f : frames) views.push_back({&f.guideLuma, &f.rawMask});
    const size_t r = 1;
    const float strength = 70.0f, F = 0.7f;
    const double sigma = 1.35 * F + 0.55, spread = 0.085 * F + 0.045, G = 1.0 / (spread * spread);
    auto got = smoothMaskTemporally(frames[r].rawMask, views, r, strength);
    for (size_t i = 0; i < kN; ++i) {
      double num = frames[r].rawMask[i], den = 1;
      for (size_t j = 0; j < frames.size(); ++j) {
        if (j == r) continue;
        const double dj = static_cast<double>(j) - static_cast<double>(r);
        const double d = frames[r].guideLuma[i] - frames[j].guideLuma[i];
        const double wt = std::exp(-0.5 * dj * dj / (sigma * sigma)) * F * std::exp(-G * d * d);
        num += wt * frames[j].rawMask[i];
        den += wt;
      }
      ASSERT_NEAR(got[i], std::min(num / den, 1.0), 2e-5) << (quantised ? "quantised" : "arbitrary") << " at " << i;
    }
  }
}

TEST(TemporalSmoothing, TheGuidesBytesGiveTheSameMatteBitForBit) {
  // Masks with clear background, solid matte and soft values between, so both the agreement
  // short cut and the weighted sum are taken; the frame in the middle and at each end.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<BufferedMaskPlanes> frames(5);
  for (auto& f : frames) {
    for (size_t i = 0; i < kN; ++i) {
      const uint8_t b = static_cast<uint8_t>(byte(rng));
      f.guideBytes.push_back(b);
      f.guideLuma.push_back(static_cast<float>(b) * (1.0f / 255.0f));
      const int k = kind(rng);
      f.rawMask.push_back(k == 0 ? 0.0f : k == 1 ? 1.0f : unit(rng));
    }
  }
  std::vector<WindowFrameView> withBytes, without;
  for (const auto& f : frames) {
    withBytes.push_back({&f.guideLuma, &f.rawMask, &f.guideBytes});
    without.push_back({&f.guideLuma, &f.rawMask});
  }
  for (size_t r : {size_t{0}, size_t{2}, size_t{4}}) {
    for (float strength : {20.0f, 100.0f}) {
      EXPECT_EQ(smoothMaskTemporally(frames[r].rawMask, withBytes, r, strength),
                smoothMaskTemporally(frames[r].rawMask, without, r, strength))
          << "frame " << r << " strength " << strength;
    }
  }
  // Bytes of the wrong length are not read.
  std::vector<uint8_t> shortBytes(kN / 2, 0);
  withBytes[1].guideBytes = &shortBytes;
  EXPECT_EQ(smoothMaskTemporally(frames[2].rawMask, withBytes, 2, 60.0f),
            smoothMaskTemporally(frames[2].rawMask, without, 2, 60.0f));
}

TEST(TemporalSmoothing, TheRawMasksBytesGiveTheSameMatteBitForBit) {
  // Raw masks as the pipeline holds them (bytes / 255), laid out so that whole runs of clear
  // background and solid matte agree (and are passed over), runs where a single neighbour pixel
  // breaks the agreement, runs where the frame itself is solid but its neighbours are not, and
  // soft values everywhere else.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 2);
  auto rawByteAt = [&](size_t frame, size_t i) -> uint8_t {
    if (i < 96) return frame == 3 && i == 40 ? 255 : 0;
    if (i < 192) return frame == 1 && i == 150 ? 128 : 255;
    if (i < 288) {
      const int k = kind(rng);
      return static_cast<uint8_t>(k == 0 ? 0 : k == 1 ? 255 : byte(rng));
    }
    return frame % 2 == 0 ? 0 : 255;
  };
  std::vector<BufferedMaskPlanes> frames(5);
  for (size_t f = 0; f < frames.size(); ++f) {
    for (size_t i = 0; i < kN; ++i) {
      const uint8_t g = static_cast<uint8_t>(byte(rng)), m = rawByteAt(f, i);
      frames[f].guideBytes.push_back(g);
      frames[f].guideLuma.push_back(static_cast<float>(g) * (1.0f / 255.0f));
      frames[f].rawBytes.push_back(m);
      frames[f].rawMask.push_back(static_cast<float>(m) * (1.0f / 255.0f));
    }
  }
  struct Case {
    size_t first, count, current;  // window frames[first … first + count), frame refined
    float strength;
  };
  for (const Case& c : std::vector<Case>{{0, 5, 2, 60.0f},
                                         {0, 5, 0, 100.0f},
                                         {0, 5, 4, 20.0f},
                                         {1, 3, 1, 60.0f},
                                         {3, 2, 0, 80.0f},
                                         {0, 2, 1, 60.0f}}) {
    std::vector<WindowFrameView> withRaw, withoutRaw;
    for (size_t j = c.first; j < c.first + c.count; ++j) {
      const BufferedMaskPlanes& f = frames[j];
      withRaw.push_back({&f.guideLuma, &f.rawMask, &f.guideBytes, &f.rawBytes});
      withoutRaw.push_back({&f.guideLuma, &f.rawMask, &f.guideBytes});
    }
    const std::vector<float>& own = frames[c.first + c.current].rawMask;
    const std::vector<float> expected = smoothMaskTemporally(own, withoutRaw, c.current, c.strength);
    EXPECT_EQ(smoothMaskTemporally(own, withRaw, c.current, c.strength), expected)
        << "window from " << c.first << " of " << c.count << ", frame " << c.current;
    // The refined mask of the frame itself, not its raw mask, is what is smoothed.
    std::vector<float> refined = own;
    refined[10] = 1.0f;
    refined[100] = 0.0f;
    refined[200] = 0.5f;
    EXPECT_EQ(smoothMaskTemporally(refined, withRaw, c.current, c.strength),
              smoothMaskTemporally(refined, withoutRaw, c.current, c.strength))
        << "refined, window from " << c.first << " of " << c.count << ", frame " << c.current;
  }
  // The block of clear background passed over really is left alone, and the pixel that breaks
  // its agreement is not.
  std::vector<WindowFrameView> views;
  for (const auto& f : frames) views.push_back({&f.guideLuma, &f.rawMask, &f.guideBytes, &f.rawBytes});
  const std::vector<float> got = smoothMaskTemporally(frames[2].rawMask, views, 2, 100.0f);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[39], 0.0f);
  EXPECT_GT(got[40], 0.0f);
  // Raw bytes of the wrong length are not read.
  std::vector<uint8_t> shortBytes(kN / 2, 0);
  views[1].rawBytes = &shortBytes;
  std::vector<WindowFrameView> plain;
  for (const auto& f : frames) plain.push_back({&f.guideLuma, &f.rawMask, &f.guideBytes});
  EXPECT_EQ(smoothMaskTemporally(frames[2].rawMask, views, 2, 60.0f),
            smoothMaskTemporally(frames[2].rawMask, plain, 2, 60.0f));
}

TEST(MotionBlurRecovery, MovingEdgesGainAndNothingIsLost) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> mask(kN), neighbourMask(kN, 0.95f), still(kN, 0.5f), moved(kN);
  for (float& v : mask) v = unit(rng);
  for (float& v : moved) v = unit(rng);  // a busy, changing picture: high motion energy
  mask[0] = 0.03f;
  mask[1] = 0.04f;
  mask[2] = 0.4f;

  MotionNeighbours stillAround{&still, &still, &still, &neighbourMask, &neighbourMask};
  MotionNeighbours movingAround{&still, &moved, &moved, &neighbourMask, &neighbourMask};
  for (float strength : {10.0f, 50.0f, 100.0f}) {
    auto calm = recoverMotionBlur(mask, stillAround, kW, kH, strength);
    auto moving = recoverMotionBlur(mask, movingAround, kW, kH, strength);
    for (size_t i = 0; i < kN; ++i) {
      if (mask[i] <= 0.04f) {
        EXPECT_EQ(calm[i], 0.0f);
        EXPECT_EQ(moving[i], 0.0f);
        continue;
      }
      EXPECT_GE(calm[i], mask[i]);
      EXPECT_GE(moving[i], mask[i]);
      EXPECT_LE(moving[i], 1.0f);
      EXPECT_GE(moving[i], calm[i] - 1e-6f) << "motion should only add matte, at " << i;
    }
    EXPECT_GT(moving[2], calm[2] + 0.02f) << "strength " << strength;
  }
}

TEST(MotionBlurRecovery, StillPixelsOfEveryByteAgreeWithTheValueNextToIt) {
  // Where nothing moves a value re-tones on its own, and values made from bytes are worked out
  // once per byte: each byte's result must be what the value one step above it gives.
  std::vector<float> quantised(kN), nudged(kN), guide(kN, 0.3f), neighbourMask(kN, 0.9f);
  for (size_t i = 0; i < kN; ++i) {
    quantised[i] = static_cast<float>(i % 256) * (1.0f / 255.0f);
    nudged[i] = std::nextafter(quantised[i], 2.0f);
  }
  MotionNeighbours still{&guide, &guide, &guide, &neighbourMask, &neighbourMask};
  for (float strength : {10.0f, 60.0f, 100.0f}) {
    const auto fromBytes = recoverMotionBlur(quantised, still, kW, kH, strength);
    const auto fromValues = recoverMotionBlur(nudged, still, kW, kH, strength);
    for (size_t i = 0; i < kN; ++i) {
      ASSERT_NEAR(fromBytes[i], fromValues[i], 1e-5f) << "byte " << i % 256 << " strength " << strength;
    }
  }
}

TEST(MotionBlurRecovery, SmallEdgeBandGivesWhatTheWholeFrameGives) {
  // Motion energy is only worked out around the band between background and solid matte; a far
  // corner pixel in the band makes it cover the whole frame. Around the first band both agree.
  const int w = 100, h = 80;
  const size_t n = static_cast<size_t>(w * h);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> guide(n), prev(n), next(n), mask(n, 0.0f), neighbourMask(n);
  for (size_t i = 0; i < n; ++i) {
    guide[i] = unit(rng);
    prev[i] = unit(rng);
    next[i] = guide[i];
    neighbourMask[i] = unit(rng);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float& m = mask[static_cast<size_t>(y * w + x)];
      if (x >= 50) m = 1.0f;
      if (x >= 44 && x < 56 && y >= 30 && y < 50) m = unit(rng);
    }
  std::vector<float> wide = mask;
  wide[0] = 0.5f;
  wide[n - 1] = 0.5f;
  MotionNeighbours around{&guide, &prev, &next, &neighbourMask, &neighbourMask};
  auto cropped = recoverMotionBlur(mask, around, w, h, 80.0f);
  auto whole = recoverMotionBlur(wide, around, w, h, 80.0f);
  for (int y = 10; y < 70; ++y)
    for (int x = 10; x < 90; ++x) {
      const size_t i = static_cast<size_t>(y * w + x);
      ASSERT_NEAR(cropped[i], whole[i], 1e-5f) << x << "," << y;
    }
}

TEST(MotionBlurRecovery, SolidStaysSolid) {
  std::vector<float> ones(kN, 1.0f), guide(kN, 0.2f);
  MotionNeighbours around{&guide, &guide, &guide, &ones, &ones};
  for (float v : recoverMotionBlur(ones, around, kW, kH, 100.0f)) EXPECT_EQ(v, 1.0f);
}

}  // namespace
}  // namespace quorvel::vision
