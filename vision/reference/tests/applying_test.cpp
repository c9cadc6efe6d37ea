// How to apply a stabilize solve, as the reference states it, measured on a real photo shaken by
// a known camera path: rotating about the centre, shifting, then scaling leaves the picture
// still, while keying the shift unscaled (a layer's Position at centre + shift) leaves the zoom
// times every shift as new motion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "stabilize/tests/shake_clip.h"
#include "support/json_line.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

using quorvel::testing::ShakeRecipe;
using quorvel::testing::ShakeTruth;

struct Point {
  double x = 0, y = 0;
};

Point rotated(Point p, double degrees) {
  const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
  return {c * p.x - s * p.y, s * p.x + c * p.y};
}

// The RMS distance, over frames and points, of the corrected points from their mean position:
// for a locked-off solve, what motion the correction leaves.
double spreadAfter(const std::vector<std::vector<Point>>& corrected) {
  double sum = 0;
  size_t count = 0;
  for (const std::vector<Point>& track : corrected) {
    Point mean;
    for (Point p : track) mean = {mean.x + p.x / track.size(), mean.y + p.y / track.size()};
    for (Point p : track) {
      sum += (p.x - mean.x) * (p.x - mean.x) + (p.y - mean.y) * (p.y - mean.y);
      ++count;
    }
  }
  return std::sqrt(sum / count);
}

TEST(ApplyingStabilize, RotateShiftThenScaleLeavesThePictureStill) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  quorvel::testing::TempDir dir;
  ShakeRecipe recipe;
  recipe.frames = 48;
  recipe.wavesX = {{16, 0.37, 0}, {5, 1.3, 0}};
  recipe.wavesY = {{12, 0.23, 1}, {4, 1.7, 0}};
  recipe.rollAmp = 0.015;
  recipe.rollFreq = 0.29;
  const auto clip = quorvel::testing::makeShakeClip(dir.path(), "shaken.mp4", photo, recipe);
  const ShakeTruth truth = quorvel::testing::shakeTruth(recipe);

  quorvel::testing::JsonLineRun run =
      quorvel::testing::runVisionSubcommand("stabilize", {"--input", clip.string(), "--method", "no_motion"});
  ASSERT_EQ(run.status, 0) << run.line;
  const nlohmann::json& frames = run.out.at("frames");
  ASSERT_EQ(frames.size(), static_cast<size_t>(recipe.frames));
  const double s = run.out.at("recommended_scale_pct").get<double>() / 100;
  ASSERT_GT(s, 1.1) << "the shake must need a zoom for the order to matter";

  // Points of frame 0 (offsets from the centre C) and where the truth puts them in frame n:
  // R(a_n)·P + anchor_n, since frame 0 is not turned.
  const Point C{recipe.width / 2.0, recipe.height / 2.0};
  const std::vector<Point> grid = {{-80, -60}, {80, -60}, {0, 0}, {-80, 60}, {80, 60}};
  std::vector<std::vector<Point>> documented(grid.size()), unscaledShift(grid.size());
  for (int n = 0; n < recipe.frames; ++n) {
    const nlohmann::json& f = frames[n];
    const Point d{f.at("position_dx").get<double>(), f.at("position_dy").get<double>()};
    const double v = f.at("rotation_deg").get<double>();
    for (size_t k = 0; k < grid.size(); ++k) {
      const Point seen = rotated(grid[k], truth.cumRot[n]);
      const Point q{seen.x + truth.anchorX[n], seen.y + truth.anchorY[n]};  // from C
      const Point turned = rotated(q, v);
      documented[k].push_back({C.x + s * (turned.x + d.x), C.y + s * (turned.y + d.y)});
      unscaledShift[k].push_back({C.x + s * turned.x + d.x, C.y + s * turned.y + d.y});
    }
  }
  const double left = spreadAfter(documented);
  const double leftUnscaled = spreadAfter(unscaledShift);
  RecordProperty("documented_order_px", std::to_string(left));
  RecordProperty("unscaled_shift_px", std::to_string(leftUnscaled));
  EXPECT_LT(left, 0.5);
  EXPECT_GT(leftUnscaled, 2 * left + (s - 1) * 4);
}

}  // namespace
