#include "roto/refinement_chain.h"

#include <gtest/gtest.h>

namespace quorvel::vision {
namespace {

// A 40 × 20 mask: a solid square of 1 in the middle, 0.4 on the left half elsewhere, 0.6 on the right.
FloatPlane testMask() {
  FloatPlane p = FloatPlane::create(40, 20, 0.0f);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) p.at(x, y) = (x >= 15 && x < 25 && y >= 5 && y < 15) ? 1.0f : (x < 20 ? 0.4f : 0.6f);
  return p;
}

TEST(ApplyRefinementChain, StepsBelowTheirThresholdsLeaveTheMaskAlone) {
  const RefinementChainSettings off[] = {
      {}, {0.05, 0, 0, false}, {-0.05, 0, 0, false}, {0, 0.5, 0, false}, {0, 0, 0.05, false}};
  for (const auto& s : off) EXPECT_EQ(applyRefinementChain(testMask(), s).values, testMask().values);
}

TEST(ApplyRefinementChain, EachStepDoesWhatItSays) {
  // Choke: positive grows the solid square, negative shrinks it.
  FloatPlane grown = applyRefinementChain(testMask(), {3, 0, 0, false});
  EXPECT_EQ(grown.at(13, 10), 1.0f);
  FloatPlane shrunk = applyRefinementChain(testMask(), {-3, 0, 0, false});
  EXPECT_EQ(shrunk.at(16, 10), 0.4f);  // the least value within 3 px: the left half outside
  EXPECT_EQ(shrunk.at(20, 10), 1.0f);

  // Edge contrast 100: contrast 4 about 0.5, clamped to [0, 1].
  FloatPlane hard = applyRefinementChain(testMask(), {0, 100, 0, false});
  EXPECT_NEAR(hard.at(2, 2), 0.1f, 1e-5f);
  EXPECT_NEAR(hard.at(37, 2), 0.9f, 1e-5f);
  EXPECT_EQ(hard.at(20, 10), 1.0f);

  // Feather: the square's edge becomes a ramp.
  FloatPlane soft = applyRefinementChain(testMask(), {0, 0, 2, false});
  EXPECT_GT(soft.at(15, 10), 0.6f);
  EXPECT_LT(soft.at(15, 10), 1.0f);

  // Invert comes last: after everything else.
  FloatPlane inverted = applyRefinementChain(testMask(), {0, 100, 0, true});
  EXPECT_NEAR(inverted.at(2, 2), 0.9f, 1e-5f);
  EXPECT_EQ(inverted.at(20, 10), 0.0f);
}

}  // namespace
}  // namespace quorvel::vision
