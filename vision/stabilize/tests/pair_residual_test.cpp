// One pair of corrected keyframes registered against each other, as the residual measurement
// runs it: a real photo, one keyframe corrected by a known shift and turn and the other left
// alone, must come back as that shift and turn. With two keyframes, no_motion reports half the
// pair's offset and half its roll (each the spread of the pair's value and the middle's zero).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame/image_ops.h"
#include "frame/still_image.h"
#include "stabilize/residual.h"
#include "stabilize/trajectory.h"
#include "support/media.h"

namespace {

using namespace quorvel::vision;

constexpr double kW = 480;
constexpr double kH = 360;

class PairResidual : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = quorvel::testing::findRealMedia("graf1.png");
    if (!found) GTEST_SKIP() << "real media graf1.png is not installed (scripts/install-deps)";
    std::optional<PixelBuffer> photo = decodeStillImage(found->string());
    ASSERT_TRUE(photo);
    frame_ = scale(*photo, static_cast<int>(kW), static_cast<int>(kH));
  }

  KeyframeResidual measure(double dx, double dy, double rotDeg) {
    const std::vector<StabilizeKeyframe> keyframes = {makeKeyframe(0, frame_, {}), makeKeyframe(1, frame_, {})};
    const StabilizeCorrections corrections{{dx, 0}, {dy, 0}, {rotDeg, 0}};
    const StabilizeTargetPaths paths{{0, 0}, {0, 0}, {0, 0}};
    return measureKeyframeResidual(keyframes, corrections, paths, kW, kH, StabilizeMethod::noMotion);
  }

  PixelBuffer frame_;
};

TEST_F(PairResidual, KnownCorrectionsAreMeasured) {
  struct Case {
    double dx, dy, rot;
  } cases[] = {{0, 0, 0}, {5, 3, 0}, {-7.5, 2.25, 0}, {0, 0, 1}, {0, 0, -1.5}, {4, -6, 0.8}};
  for (const Case& c : cases) {
    std::string label = std::to_string(c.dx) + "," + std::to_string(c.dy) + "," + std::to_string(c.rot);
    KeyframeResidual r = measure(c.dx, c.dy, c.rot);
    EXPECT_NEAR(r.measured, std::hypot(c.dx, c.dy) / 2, 0.07) << label;
    EXPECT_NEAR(r.roll, std::abs(c.rot) / 2, 0.025) << label;
  }
}

TEST_F(PairResidual, ShiftsOfThirtyPercentAreAbsent) {
  // 0.3 × 480 = 144 px: the pair is not trusted rather than clamped, and the lone middle keyframe
  // has no spread. The frames still overlap enough for the pair crop (the corrected rectangle is
  // 144 px narrower).
  EXPECT_EQ(measure(150, 0, 0).measured, 0);
  EXPECT_NEAR(measure(100, 0, 0).measured, 50, 0.07);
}

TEST_F(PairResidual, LargeTurnsKeepOnlyTheShift) {
  // A turn of 7 degrees is beyond the 6 degrees the homography may report: the pair counts its
  // shift and no roll.
  KeyframeResidual r = measure(2, 0, 7);
  EXPECT_GT(r.measured, 0);
  EXPECT_EQ(r.roll, 0);
}

}  // namespace
