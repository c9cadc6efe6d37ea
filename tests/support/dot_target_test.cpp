// The dot target's truth finder: drawn targets with known dot centres (and things that look like
// dots but are not printed on the target), and the real hand-held sequence it serves.
#include "support/dot_target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/media.h"

namespace quorvel::testing {
namespace {

struct Disc {
  double x, y, r;  // pixels, origin at the top-left corner of the top-left pixel
  uint8_t value;
};

// A grey card with a black square on it, and discs drawn with their area coverage (sixteen
// samples a pixel side), in order over each other.
GrayImage drawTarget(const std::vector<Disc>& discs, int w = 320, int h = 240) {
  GrayImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h, 170)};
  for (int y = 60; y < 200; ++y) {
    for (int x = 70; x < 260; ++x) img.pixels[static_cast<size_t>(y) * w + x] = 25;
  }
  constexpr int kSub = 16;
  for (const Disc& d : discs) {
    for (int y = static_cast<int>(d.y - d.r) - 1; y <= static_cast<int>(d.y + d.r) + 1; ++y) {
      for (int x = static_cast<int>(d.x - d.r) - 1; x <= static_cast<int>(d.x + d.r) + 1; ++x) {
        int in = 0;
        for (int sy = 0; sy < kSub; ++sy) {
          for (int sx = 0; sx < kSub; ++sx) {
            const double px = x + (sx + 0.5) / kSub, py = y + (sy + 0.5) / kSub;
            in += std::hypot(px - d.x, py - d.y) <= d.r;
          }
        }
        uint8_t& p = img.pixels[static_cast<size_t>(y) * w + x];
        const double a = in / double(kSub * kSub);
        p = static_cast<uint8_t>(std::lround(p * (1 - a) + d.value * a));
      }
    }
  }
  return img;
}

const std::vector<Disc> kTarget = {{165.3, 131.8, 24, 250},
                                   {96.4, 83.2, 6, 245},
                                   {231.7, 86.9, 6, 245},
                                   {99.1, 178.6, 6, 245},
                                   {236.2, 175.4, 6, 245}};

void expectCorners(const DotCorners& c, const std::vector<Disc>& truth, double within) {
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(c[i].x, truth[i + 1].x, within) << "corner " << i;
    EXPECT_NEAR(c[i].y, truth[i + 1].y, within) << "corner " << i;
  }
}

TEST(DotTarget, FindsTheSmallDotsCentresInUprightOrder) {
  std::optional<DotCorners> c = findDotTargetCorners(drawTarget(kTarget));
  ASSERT_TRUE(c);
  expectCorners(orderCornersUpright(*c), kTarget, 0.05);
}

TEST(DotTarget, LeavesOutWhatIsNotPrintedOnTheTarget) {
  struct Case {
    const char* name;
    std::vector<Disc> extra;
    bool found;
  };
  const Case cases[] = {
      // White things on the grey card have no dark ring around them.
      {"a bright spot on the card", {{40, 40, 6, 255}, {290, 220, 9, 255}}, true},
      // A fifth dot on the print that does not fit the pattern around the large one.
      {"a speck of glare on the print", {{120, 110, 2.5, 255}}, true},
      {"a dot's twin on the print", {{200, 120, 6, 245}}, true},
      // A small dot covered by the black print: three are not a target.
      {"one dot covered", {{231.7, 86.9, 7, 25}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Disc> discs = kTarget;
    discs.insert(discs.end(), c.extra.begin(), c.extra.end());
    std::optional<DotCorners> found = findDotTargetCorners(drawTarget(discs));
    ASSERT_EQ(found.has_value(), c.found);
    if (found) expectCorners(orderCornersUpright(*found), kTarget, 0.05);
  }
}

TEST(DotTarget, KeepsEachCornerInItsPlaceAsTheTargetTurns) {
  const DotCorners upright = {{{0, 0}, {10, 0}, {0, 10}, {10, 10}}};
  // The same corners turned by a small angle and listed in every order: each lands where it was.
  for (double turn : {-0.6, -0.1, 0.2, 0.7}) {
    DotCorners turned;
    for (size_t i = 0; i < 4; ++i) {
      const double x = upright[i].x - 5, y = upright[i].y - 5;
      turned[i] = {5 + x * std::cos(turn) - y * std::sin(turn), 5 + x * std::sin(turn) + y * std::cos(turn)};
    }
    DotCorners shuffled = {turned[3], turned[0], turned[2], turned[1]};
    const DotCorners ordered = orderCornersLike(shuffled, upright);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(ordered[i].x, turned[i].x) << turn << " corner " << i;
      EXPECT_DOUBLE_EQ(ordered[i].y, turned[i].y) << turn << " corner " << i;
    }
  }
}

TEST(DotTarget, FollowsTheHandHeldSequenceWithoutJumps) {
  QUORVEL_REAL_MEDIA_OR_SKIP(dir, "mire-2");
  std::vector<std::filesystem::path> frames;
  for (int n = 1; n <= 501; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "image.%04d.pgm", n);
    frames.push_back(dir / name);
  }
  const std::vector<std::optional<DotCorners>> truth = trackDotTarget(frames);
  ASSERT_EQ(truth.size(), frames.size());
  ASSERT_TRUE(truth[0]);
  int found = 0;
  std::optional<DotCorners> last;
  for (size_t n = 0; n < truth.size(); ++n) {
    if (!truth[n]) continue;
    ++found;
    // The camera moves at most some 15 px a frame; a wrong dot taken for a corner would jump.
    if (last) {
      for (size_t i = 0; i < 4; ++i) {
        EXPECT_LT(std::hypot((*truth[n])[i].x - (*last)[i].x, (*truth[n])[i].y - (*last)[i].y), 16) << n;
      }
    }
    last = truth[n];
  }
  EXPECT_GE(found, 440);
}

}  // namespace
}  // namespace quorvel::testing
