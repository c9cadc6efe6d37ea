#include "roto/mask_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::vision {
namespace {

TEST(Smoothstep, TableOfEdgesAndValues) {
  struct Case {
    float edge0, edge1, x, want;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 0.5f, 1.0f},  // equal edges: a hard step at the edge
      {0.5f, 0.5f, 0.4999f, 0.0f},
      {0.5f, 0.5000001f, 0.5f, 0.0f},  // closer than 1e-6: still a hard step, x below
                                       // edge1
      {0.0f, 1.0f, 0.5f, 0.5f},
      {0.0f, 1.0f, 0.25f, 0.15625f},
      {0.0f, 1.0f, -2.0f, 0.0f},
      {0.0f, 1.0f, 3.0f, 1.0f},
      {0.8f, 0.96f, 0.88f, 0.5f},
      {0.94f, 0.5f, 0.94f, 0.0f},  // falling edges
      {0.94f, 0.5f, 0.5f, 1.0f},
      {0.94f, 0.5f, 0.72f, 0.5f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(smoothstep(c.edge0, c.edge1, c.x), c.want, 1e-6f) << c.edge0 << " " << c.edge1 << " " << c.x;
  }
}

TEST(Clamp, MaxWithLowThenMinWithHigh) {
  EXPECT_EQ(clamp(-1.0f, 0.0f, 1.0f), 0.0f);
  EXPECT_EQ(clamp(2.0f, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(clamp(0.3f, 0.0f, 1.0f), 0.3f);
  // Inverted bounds: high wins because it is applied last.
  EXPECT_EQ(clamp(0.5f, 1.0f, 0.0f), 0.0f);
}

TEST(UnitToByte, RoundsHalfAwayAndClamps) {
  struct Case {
    float value;
    int want;
  };
  const Case cases[] = {{0.0f, 0}, {1.0f, 255}, {0.5f, 128}, {-0.2f, 0}, {1.7f, 255}, {100.0f / 255.0f, 100}, {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(unitToByte(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace quorvel::vision
