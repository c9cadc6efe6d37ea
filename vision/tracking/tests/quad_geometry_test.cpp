#include "tracking/quad_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::vision {
namespace {

const Quad kUnitSquare = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};

// An axis-aligned rectangle as a quad: upper-left, upper-right, lower-left, lower-right (y up).
Quad rectangle(double x, double y, double w, double h) { return {{x, y + h}, {x + w, y + h}, {x, y}, {x + w, y}}; }

Quad moved(Quad q, double dx, double dy) {
  for (auto& p : q) {
    p.x += dx;
    p.y += dy;
  }
  return q;
}

TEST(QuadGeometry, UnitSquare) {
  EXPECT_DOUBLE_EQ(quadSignedArea(kUnitSquare), 1.0);
  EXPECT_EQ(quadEdgeLengths(kUnitSquare), (std::array<double, 4>{1, 1, 1, 1}));
  auto angles = quadInteriorAnglesDeg(kUnitSquare);
  for (double a : angles) EXPECT_NEAR(a, 90.0, 1e-12);
  EXPECT_TRUE(quadIsStrictlyConvex(kUnitSquare));
  EXPECT_DOUBLE_EQ(quadMaxDiagonal(kUnitSquare), std::sqrt(2.0));
  auto c = quadCentroid(kUnitSquare);
  EXPECT_DOUBLE_EQ(c.x, 0.5);
  EXPECT_DOUBLE_EQ(c.y, 0.5);
}

TEST(QuadGeometry, ConvexityAndAnglesOfOddQuads) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Quad q;
    bool convex;
  };
  const Case cases[] = {
      {"unit square", kUnitSquare, true},
      {"opposite winding (mirrored)", {{1, 1}, {0, 1}, {1, 0}, {0, 0}}, true},
      {"upper-right and lower-right swapped crosses itself", {{0, 1}, {1, 0}, {0, 0}, {1, 1}}, false},
      {"two equal corners", {{0, 1}, {0, 1}, {0, 0}, {1, 0}}, false},
      {"a dent (lower-right pushed inside)", {{0, 10}, {10, 10}, {0, 0}, {3, 3}}, false},
      {"three corners on a line", {{0, 1}, {1, 1}, {0, 0}, {2, 1}}, false},
      {"tiny turn below 0.001", {{0, 0.01}, {0.01, 0.01}, {0, 0}, {0.01, 0}}, false},
      {"a corner that is not a number", {{0, 1}, {nan, 1}, {0, 0}, {1, 0}}, false},
      {"a general convex quad", {{10, 90}, {110, 95}, {0, 0}, {100, 10}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(quadIsStrictlyConvex(c.q), c.convex) << c.what;

  EXPECT_EQ(quadInteriorAnglesDeg({{0, 1}, {0, 1}, {0, 0}, {1, 0}}), (std::array<double, 4>{0, 0, 0, 0}));
  // A crossed quad still has a non-negative area (unsigned triangles).
  EXPECT_GE(quadSignedArea({{0, 1}, {1, 0}, {0, 0}, {1, 1}}), 0.0);
  EXPECT_DOUBLE_EQ(quadSignedArea({{1, 1}, {0, 1}, {1, 0}, {0, 0}}), 1.0);
}

TEST(QuadGeometry, AnglesComeInOutlineOrder) {
  // A right trapezoid: upper-left 90°, lower-left 90°, upper-right 135°, lower-right 45°.
  const Quad q = {{0, 1}, {1, 1}, {0, 0}, {2, 0}};
  auto a = quadInteriorAnglesDeg(q);
  EXPECT_NEAR(a[0], 90, 1e-9);   // upper-left
  EXPECT_NEAR(a[1], 135, 1e-9);  // upper-right
  EXPECT_NEAR(a[2], 45, 1e-9);   // lower-right
  EXPECT_NEAR(a[3], 90, 1e-9);   // lower-left
}

TEST(QuadGeometry, IndexingAShortQuadThrows) {
  const Quad three = {{0, 0}, {1, 0}, {0, 1}};
  EXPECT_THROW(quadSignedArea(three), std::out_of_range);
  EXPECT_THROW(quadEdgeLengths(three), std::out_of_range);
  EXPECT_THROW(quadIsStrictlyConvex(three), std::out_of_range);
}

TEST(ApplyHomographyBottomLeft, IdentityScaleAndVanishingW) {
  Matrix3f identity;
  auto p = applyHomographyBottomLeft(identity, {123.456789, -7.25});
  EXPECT_EQ(p.x, static_cast<double>(123.456789f));
  EXPECT_EQ(p.y, -7.25);

  Matrix3f projective;  // W = 0.5 everywhere: coordinates doubled
  projective.at(2, 2) = 0.5f;
  p = applyHomographyBottomLeft(projective, {3, 4});
  EXPECT_DOUBLE_EQ(p.x, 6);
  EXPECT_DOUBLE_EQ(p.y, 8);

  Matrix3f shift;  // the third column is the translation
  shift.at(0, 2) = 10;
  shift.at(1, 2) = -2;
  p = applyHomographyBottomLeft(shift, {1, 1});
  EXPECT_DOUBLE_EQ(p.x, 11);
  EXPECT_DOUBLE_EQ(p.y, -1);

  Matrix3f vanishing;  // third row zero: X and Y come back undivided
  vanishing.at(2, 2) = 0;
  vanishing.at(0, 0) = 2;
  p = applyHomographyBottomLeft(vanishing, {3, 4});
  EXPECT_DOUBLE_EQ(p.x, 6);
  EXPECT_DOUBLE_EQ(p.y, 4);
}

struct ValidationFixture {
  Quad prev = rectangle(100, 100, 200, 100);
  PlanarReference ref = makePlanarReference(rectangle(100, 100, 200, 100));
  double wF = 640, hF = 480, maxStep = 40;

  bool check(const Quad& cand, double jump = 7, double drift = 22) const {
    return validatePlanarCandidate(cand, prev, ref.area, ref.angles, ref.edges, wF, hF, maxStep, jump, drift);
  }
};

TEST(ValidatePlanarCandidate, EachTestCatchesItsFault) {
  ValidationFixture f;
  const Quad& p = f.prev;
  auto withCorner = [&](size_t i, QuadPoint pt) {
    Quad q = p;
    q[i] = pt;
    return q;
  };
  // Area grown by exactly 20 % by widening: edges also change, so the area test must come first.
  Quad grown20 = rectangle(100, 100, 240, 100);
  struct Case {
    const char* what;
    Quad cand;
    bool ok;
  };
  const Case cases[] = {
      {"identical passes", p, true},
      {"a three-corner candidate", Quad(p.begin(), p.begin() + 3), false},
      {"moved by the step limit passes", moved(p, f.maxStep, 0), true},
      {"moved one pixel further fails", moved(p, f.maxStep + 1, 0), false},
      {"area grown 20 %", grown20, false},
      {"crossed", {p[0], p[3], p[2], p[1]}, false},
      {"not a number", withCorner(0, {std::nan(""), 200}), false},
      {"one corner dragged against the common motion", withCorner(1, {300 + 18, 200}), false},
      {"one corner moved within the tolerance", withCorner(1, {300 + 12, 200}), true},
      {"edge 13 % longer than before", rectangle(100, 100, 226, 100), false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.check(c.cand), c.ok) << c.what;

  // Concave and alike in every other respect: the lower-left corner lies 7 px outside the
  // diagonal of its neighbours and steps 7 px inside it, keeping its (unsigned) angle, the edges'
  // lengths and the area within their limits; only the convexity test refuses it.
  ValidationFixture nearlyFlat;
  nearlyFlat.prev = {{100, 100}, {300, 100}, {195, 205}, {300, 300}};
  nearlyFlat.ref = makePlanarReference(nearlyFlat.prev);
  EXPECT_TRUE(nearlyFlat.check(nearlyFlat.prev));
  EXPECT_FALSE(nearlyFlat.check({{100, 100}, {300, 100}, {205, 195}, {300, 300}}));
}

TEST(ValidatePlanarCandidate, FrameBoundsAreInclusive) {
  ValidationFixture f;
  f.prev = rectangle(900, 100, 60, 60);
  f.ref = makePlanarReference(f.prev);
  f.maxStep = 1000;
  // Right edge exactly at 1.5 · wF = 960 passes; one pixel beyond fails.
  EXPECT_TRUE(f.check(f.prev));
  EXPECT_FALSE(f.check(moved(f.prev, 1, 0)));
  Quad low = rectangle(100, -240, 60, 60);  // bottom at −0.5 · hF
  f.prev = low;
  f.ref = makePlanarReference(low);
  EXPECT_TRUE(f.check(low));
  EXPECT_FALSE(f.check(moved(low, 0, -1)));
}

TEST(ValidatePlanarCandidate, RatioLimits) {
  // Squares scaled uniformly keep their shape, so only the area test decides near 0.85 and 1.18.
  ValidationFixture f;
  f.prev = rectangle(100, 100, 100, 100);
  f.ref = makePlanarReference(f.prev);
  auto squareOfArea = [](double ratio) { return rectangle(100, 100, 100 * std::sqrt(ratio), 100 * std::sqrt(ratio)); };
  EXPECT_TRUE(f.check(squareOfArea(0.8501)));
  EXPECT_FALSE(f.check(squareOfArea(0.8499)));
  EXPECT_TRUE(f.check(squareOfArea(1.1799)));
  EXPECT_FALSE(f.check(squareOfArea(1.1801)));
  // An edge ratio of exactly 1.12 (112 / 100) is inside the limit; 113 / 100 is not.
  EXPECT_TRUE(f.check(rectangle(100, 100, 112, 100)));
  EXPECT_FALSE(f.check(rectangle(100, 100, 113, 100)));
}

TEST(ValidatePlanarCandidate, AgainstTheOriginalRegion) {
  // Each step small, but the quad has drifted from the user's region: the original limits apply.
  ValidationFixture f;
  f.prev = rectangle(100, 100, 300, 100);     // edges 1.5 × the original 200 wide
  Quad cand = rectangle(100, 100, 330, 100);  // +10 % against prev, 1.65 × the original: passes
  EXPECT_TRUE(f.check(cand));
  f.prev = rectangle(100, 100, 350, 100);
  cand = rectangle(100, 100, 380, 100);  // 1.9 × the original width: fails
  EXPECT_FALSE(f.check(cand));
}

TEST(ValidatePlanarCandidate, AngleLimits) {
  ValidationFixture f;
  f.prev = rectangle(100, 100, 200, 200);
  f.ref = makePlanarReference(f.prev);
  // Shear the top edge sideways by d: the upper corners' angles change by atan(d / 200).
  auto sheared = [&](double d) {
    Quad q = f.prev;
    q[0].x += d;
    q[1].x += d;
    return q;
  };
  const double fiveDeg = 200 * std::tan(5 * M_PI / 180);
  EXPECT_TRUE(f.check(sheared(fiveDeg)));
  EXPECT_FALSE(f.check(sheared(fiveDeg), 4.5, 18));
  // Total drift: the previous frame already sheared by 20°, the candidate by 23°.
  f.prev = sheared(200 * std::tan(20 * M_PI / 180));
  Quad cand = rectangle(100, 100, 200, 200);
  cand[0].x += 200 * std::tan(23 * M_PI / 180);
  cand[1].x += 200 * std::tan(23 * M_PI / 180);
  f.maxStep = 1000;
  EXPECT_FALSE(f.check(cand, 7, 22));
  EXPECT_TRUE(f.check(cand, 7, 24));
}

TEST(QuadShapeTolerance, RaisedToSixteen) {
  EXPECT_DOUBLE_EQ(quadShapeTolerance({{0, 0}, {0, 0}, {0, 0}, {100, 0}}), 16.0);
  EXPECT_DOUBLE_EQ(quadShapeTolerance({{0, 0}, {0, 0}, {0, 0}, {1000, 0}}), 80.0);
  EXPECT_DOUBLE_EQ(quadShapeTolerance({{0, 0}, {0, 0}, {0, 0}, {0.5, 0}}), 16.0);
}

TEST(ValidatePlanarCandidate, ShapeToleranceFollowsTheDiagonal) {
  // A large quad (diagonal 1000 · √2 ≈ 1414, tolerance 113) allows a corner to lag by 100 px where
  // a small one (tolerance 16) does not.
  ValidationFixture f;
  f.wF = 4000;
  f.hF = 4000;
  f.maxStep = 200;
  f.prev = rectangle(100, 100, 1000, 1000);
  f.ref = makePlanarReference(f.prev);
  Quad cand = moved(f.prev, 100, 0);
  cand[0].x -= 100;  // this corner did not move; the others moved 100
  // Its edges change by 10 % and the angle by about 5.7°, inside the limits.
  EXPECT_TRUE(f.check(cand));
  f.prev = rectangle(100, 100, 150, 150);
  f.ref = makePlanarReference(f.prev);
  cand = moved(f.prev, 20, 0);
  cand[0].x -= 20;
  EXPECT_FALSE(f.check(cand));
}

}  // namespace
}  // namespace quorvel::vision
