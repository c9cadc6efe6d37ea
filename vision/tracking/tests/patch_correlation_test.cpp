#include "tracking/patch_correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quorvel::vision {
namespace {

// A BGRA buffer whose grey level at column x, row y (top-left origin) is f(x, y).
PixelBuffer grayImage(int w, int h, const std::function<double(int, int)>& f) {
  PixelBuffer pb = PixelBuffer::create(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t v = static_cast<uint8_t>(std::clamp(std::lround(f(x, y)), 0L, 255L));
      uint8_t* p = pb.row(y) + 4 * x;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return pb;
}

// A textured picture: smooth but not flat anywhere at the grid scale.
double texture(int x, int y) {
  return 128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + 30 * std::sin((x + 2 * y) * 0.05);
}

Quad rectangleBL(double x, double y, double w, double h) { return {{x, y + h}, {x + w, y + h}, {x, y}, {x + w, y}}; }

TEST(SampleQuadLumaGrid, LumaWeightsAndBilinearInterpolation) {
  PixelBuffer pb = PixelBuffer::create(4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = pb.row(y) + 4 * x;
      p[0] = 100;  // B
      p[1] = 50;   // G
      p[2] = 200;  // R
    }
  }
  // A one-cell grid samples u = v = 0.06 of the quad.
  QuadPatchTemplate t = sampleQuadLumaGrid(pb, rectangleBL(0, 0, 3, 3), 1);
  ASSERT_EQ(t.samples.size(), 1u);
  EXPECT_TRUE(t.valid[0]);
  EXPECT_NEAR(t.samples[0], 0.114 * 100 + 0.587 * 50 + 0.299 * 200, 1e-9);
  EXPECT_EQ(t.stdDev, 0);  // fewer than 9 samples

  // A horizontal ramp: value = 10 · column; bilinear sampling reads 10 · x exactly. Rows are
  // H − y, so the quad from y = 1 to y = 5 covers rows 4 to 0.
  PixelBuffer ramp = grayImage(11, 5, [](int x, int) { return 10.0 * x; });
  t = sampleQuadLumaGrid(ramp, rectangleBL(0, 1, 10, 4), 2);
  ASSERT_EQ(t.validCount, 4);
  EXPECT_NEAR(t.samples[0], 10 * 0.6, 1e-9);  // u = 0.06 of 10 px
  EXPECT_NEAR(t.samples[1], 10 * 9.4, 1e-9);  // u = 0.94
  EXPECT_NEAR(t.samples[2], 10 * 0.6, 1e-9);
  EXPECT_NEAR(t.samples[3], 10 * 9.4, 1e-9);
}

TEST(SampleQuadLumaGrid, RowZeroIsTheTopOfTheQuad) {
  // Bright top half of the image (small row numbers), dark bottom half.
  PixelBuffer pb = grayImage(20, 20, [](int, int y) { return y < 10 ? 200.0 : 20.0; });
  QuadPatchTemplate t = sampleQuadLumaGrid(pb, rectangleBL(0, 0, 19, 19), 2);
  ASSERT_EQ(t.validCount, 4);
  EXPECT_EQ(t.samples[0], 200);  // row 0, the quad's upper edge (high y, bottom-left origin)
  EXPECT_EQ(t.samples[2], 20);
}

TEST(SampleQuadLumaGrid, CellsOutsideTheFrameStayInvalid) {
  PixelBuffer pb = grayImage(40, 40, texture);
  // The quad's left half hangs outside the frame.
  QuadPatchTemplate t = sampleQuadLumaGrid(pb, rectangleBL(-39, 0, 78, 39), 10);
  EXPECT_EQ(t.validCount, 50);
  for (int j = 0; j < 10; ++j) {
    // Columns 0-4 sample at x < 0, columns 5-9 inside.
    EXPECT_EQ(t.valid[static_cast<size_t>(j)], j >= 5) << j;
    if (j < 5) {
      EXPECT_EQ(t.samples[static_cast<size_t>(j)], 0);
    }
  }

  // The last column and row are inside (x = W − 1) and interpolate with the clamped neighbour.
  PixelBuffer ramp = grayImage(5, 5, [](int x, int y) { return 10.0 * x + y; });
  QuadPatchTemplate edge = sampleQuadLumaGrid(ramp, {{4, 1}, {4, 1}, {4, 1}, {4, 1}}, 1);
  ASSERT_TRUE(edge.valid[0]);
  EXPECT_NEAR(edge.samples[0], 40 + 4, 1e-9);  // column 4, row H − 1 = 4
}

TEST(SampleQuadLumaGrid, EmptyTemplates) {
  PixelBuffer pb = grayImage(10, 10, texture);
  for (const auto& t : {sampleQuadLumaGrid(pb, {{0, 0}, {1, 1}, {2, 2}}, 5),
                        sampleQuadLumaGrid(grayImage(2, 10, texture), rectangleBL(0, 0, 1, 5), 5),
                        sampleQuadLumaGrid(PixelBuffer(), rectangleBL(0, 0, 1, 5), 5)}) {
    EXPECT_EQ(t.gridSize, 5);
    EXPECT_TRUE(t.samples.empty());
    EXPECT_EQ(t.validCount, 0);
    EXPECT_EQ(t.stdDev, 0);
  }
}

TEST(ComputeQuadNCC, IdenticalInvertedFlatAndMissing) {
  PixelBuffer pb = grayImage(100, 100, texture);
  PixelBuffer inverted = grayImage(100, 100, [](int x, int y) { return 255 - texture(x, y); });
  PixelBuffer flat = grayImage(100, 100, [](int, int) { return 128.0; });
  const Quad region = rectangleBL(20, 20, 60, 60);
  QuadPatchTemplate t = sampleQuadLumaGrid(pb, region, 28);
  ASSERT_EQ(t.validCount, 28 * 28);
  ASSERT_GT(t.stdDev, 2.5);

  EXPECT_NEAR(computeQuadNCC(t, pb, region).value(), 1.0, 1e-12);
  EXPECT_NEAR(computeQuadNCC(t, inverted, region).value(), -1.0, 1e-2);  // 8-bit rounding of 255 − v
  EXPECT_EQ(computeQuadNCC(t, flat, region), 0.0);  // present: the candidate is flat, not the template
  EXPECT_LT(std::fabs(computeQuadNCC(t, pb, rectangleBL(5, 30, 60, 60)).value()), 0.9);

  QuadPatchTemplate flatTemplate = sampleQuadLumaGrid(flat, region, 28);
  EXPECT_EQ(flatTemplate.stdDev, 0);
  EXPECT_FALSE(computeQuadNCC(flatTemplate, pb, region).has_value());

  // A grid of a different size cannot be compared.
  QuadPatchTemplate other = t;
  other.gridSize = 27;
  EXPECT_FALSE(computeQuadNCC(other, pb, region).has_value());
}

// A template with exactly `valid` valid cells (row-major from the first) of a 20 × 20 grid, and a
// candidate placement that keeps the first `common` of them inside the frame.
TEST(ComputeQuadNCC, CommonCellThresholds) {
  PixelBuffer pb = grayImage(200, 200, texture);
  const Quad region = rectangleBL(10, 10, 180, 180);
  QuadPatchTemplate full = sampleQuadLumaGrid(pb, region, 20);
  ASSERT_EQ(full.validCount, 400);

  auto keepFirst = [&](int valid) {
    QuadPatchTemplate t = full;
    for (size_t k = static_cast<size_t>(valid); k < t.valid.size(); ++k) {
      t.valid[k] = false;
      t.samples[k] = 0;
    }
    t.validCount = valid;
    return t;
  };
  // The candidate is the same region shifted down so only the top rows (20 cells each) stay
  // inside the frame: rows whose sampled y is at or above 0.
  auto candidateWithRows = [&](int rows) {
    // Row i samples at y_top = 10 + 180 · (0.06 + 0.88 · i / 19) from the top; shift the quad down
    // so row `rows` − 1 is the last inside.
    double last = 10 + 180 * (0.06 + 0.88 * (rows - 1) / 19.0);
    double next = 10 + 180 * (0.06 + 0.88 * rows / 19.0);
    double shift = 199 - (last + next) / 2;  // rows up to `rows` − 1 stay at or above row 199
    Quad q = region;
    for (auto& p : q) p.y -= shift;
    return q;
  };

  // 100 valid: needs 33 common. Two rows give 40 common; but only the first 100 cells (five rows)
  // are valid, so rows 0-1 → 40 ≥ 33 passes; one row and a half is not possible, so check 1 row.
  QuadPatchTemplate t100 = keepFirst(100);
  EXPECT_TRUE(computeQuadNCC(t100, pb, candidateWithRows(2)).has_value());
  EXPECT_FALSE(computeQuadNCC(t100, pb, candidateWithRows(1)).has_value());
  // 33 common exactly versus 32: drop cells from a two-row overlap.
  QuadPatchTemplate t100b = t100;
  for (size_t k = 33; k < 40; ++k) t100b.valid[k] = false;
  t100b.validCount = 100;  // count kept at 100: the need stays 100 / 3 = 33
  EXPECT_TRUE(computeQuadNCC(t100b, pb, candidateWithRows(2)).has_value());
  t100b.valid[32] = false;
  EXPECT_FALSE(computeQuadNCC(t100b, pb, candidateWithRows(2)).has_value());

  // 50 valid: needs 32.
  QuadPatchTemplate t50 = keepFirst(50);
  t50.validCount = 50;
  QuadPatchTemplate t50b = t50;
  for (size_t k = 32; k < 40; ++k) t50b.valid[k] = false;
  EXPECT_TRUE(computeQuadNCC(t50b, pb, candidateWithRows(2)).has_value());
  t50b.valid[31] = false;
  EXPECT_FALSE(computeQuadNCC(t50b, pb, candidateWithRows(2)).has_value());

  // Fewer than 32 valid template samples: never compared.
  EXPECT_FALSE(computeQuadNCC(keepFirst(31), pb, region).has_value());
}

TEST(ScorePlanarConfidence, PenaltiesAndCorrelationFactor) {
  const Quad prev = {{100, 300}, {300, 300}, {100, 100}, {300, 100}};  // diagonal 283, tolerance 22.6
  const double tolerance = 0.08 * std::sqrt(2.0) * 200;
  Quad shifted = prev;
  for (auto& p : shifted) p.x += 5;
  Quad oneCornerOff = prev;
  oneCornerOff[0].x += 2 * tolerance * 4.0 / 3.0;  // deviation from the mean motion: 2 · tolerance
  Quad longerTop = prev;
  longerTop[1].x += 24;  // top edge 12 % longer; the corner also deviates from the common motion
  Quad transFar = prev;
  for (auto& p : transFar) p.x += 1000;

  struct Case {
    const char* what;
    Quad cand;
    std::optional<Quad> trans;
    std::optional<double> ncc;
    double base;
    double expected;
  };
  const Case cases[] = {
      {"unchanged, no correlation", prev, {}, {}, 0.92, 0.92},
      {"base clamped up to 0.35", prev, {}, {}, 0.1, 0.35},
      {"base clamped down to 0.99", prev, {}, {}, 1.5, 0.99},
      {"correlation 0.6: factor 0.675", prev, {}, 0.6, 0.92, 0.92 * 0.675},
      {"correlation 0.95 leaves the score", prev, {}, 0.95, 0.92, 0.92},
      {"correlation 0.25 multiplies by 0.35", prev, {}, 0.25, 0.92, 0.92 * 0.35},
      {"negative correlation, floor of the factor", prev, {}, -1.0, 0.35, 0.35 * 0.35},
      {"pure shift costs nothing", shifted, shifted, {}, 0.9, 0.9},
      {"corner off by twice the tolerance: full 0.15", oneCornerOff, {}, {}, 0.9, 0.9 - 0.15 - 0.1},
      {"translation far away: full 0.18", prev, transFar, {}, 0.9, 0.9 - 0.18},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(scorePlanarConfidence(c.cand, prev, c.trans, c.ncc, c.base, 1920), c.expected, 1e-12) << c.what;
  }

  // The edge penalty alone: both top corners pushed apart symmetrically keeps the centroid and a
  // small shape deviation; 12 % longer is the full 0.1.
  Quad wider = prev;
  wider[0].x -= 12;
  wider[1].x += 12;
  const double shape = std::min(0.14 * 12 / tolerance, 0.15);
  EXPECT_NEAR(scorePlanarConfidence(wider, prev, {}, {}, 0.9, 1920), 0.9 - shape - 0.1, 1e-12);
  // A translation disagreement of 0.03 · maxDim (57.6 px at 1920) costs 0.14.
  Quad transNear = prev;
  for (auto& p : transNear) p.y += 57.6;
  EXPECT_NEAR(scorePlanarConfidence(prev, prev, transNear, {}, 0.9, 1920), 0.9 - 0.14, 1e-12);
  // Never below 0.1.
  EXPECT_NEAR(scorePlanarConfidence(oneCornerOff, prev, transFar, -1.0, 0.35, 1920), 0.35 * 0.35, 1e-12);
}

}  // namespace
}  // namespace quorvel::vision
