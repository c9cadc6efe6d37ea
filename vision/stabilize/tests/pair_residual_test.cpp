// One pair of corrected frames registered against each other: a real photo, corrected by known
// shifts and turns, must come back as that shift and turn in the result's conventions.
#include <gtest/gtest.h>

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

  std::optional<quorvel::vision::PairResidual> measure(double dx, double dy, double rotDeg) {
    StabilizedFrameImage ref = makeStabilizedFrameImage(frame_, 0, 0, 0, kW, kH);
    StabilizedFrameImage cur = makeStabilizedFrameImage(frame_, dx, dy, rotDeg, kW, kH);
    auto rect = intersectRects(stabilizedValidInteriorRect(0, 0, 0, kW, kH),
                               stabilizedValidInteriorRect(dx, dy, rotDeg, kW, kH));
    return measureStabilizedPairResidual(ref, cur, rect, kW, kH);
  }

  PixelBuffer frame_;
};

TEST_F(PairResidual, KnownCorrectionsAreMeasured) {
  struct Case {
    double dx, dy, rot;
  } cases[] = {{0, 0, 0}, {5, 3, 0}, {-7.5, 2.25, 0}, {0, 0, 1}, {0, 0, -1.5}, {4, -6, 0.8}};
  for (const Case& c : cases) {
    std::string label = std::to_string(c.dx) + "," + std::to_string(c.dy) + "," + std::to_string(c.rot);
    auto r = measure(c.dx, c.dy, c.rot);
    ASSERT_TRUE(r) << label;
    EXPECT_TRUE(r->homographyOk) << label;
    EXPECT_NEAR(r->dx, c.dx, 0.1) << label;
    EXPECT_NEAR(r->dy, c.dy, 0.1) << label;
    EXPECT_NEAR(r->rotDeg, c.rot, 0.05) << label;
  }
}

TEST_F(PairResidual, ShiftsOfThirtyPercentAreAbsent) {
  // 0.3 × 480 = 144 px: the pair is not trusted rather than clamped. The frames still overlap
  // enough for the pair crop (the corrected rectangle is 144 px narrower).
  EXPECT_FALSE(measure(150, 0, 0));
  EXPECT_TRUE(measure(100, 0, 0));
}

TEST_F(PairResidual, LargeTurnsKeepOnlyTheShift) {
  // A turn of 7 degrees is beyond the 6 degrees the homography may report.
  auto r = measure(2, 0, 7);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->homographyOk);
  EXPECT_EQ(r->rotDeg, 0);
}

}  // namespace
