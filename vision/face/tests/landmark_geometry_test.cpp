// Landmark drawing geometry: point mapping, smooth paths, region drawing and the face dome,
// checked on path elements and on rasterised pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "face/landmark_geometry.h"
#include "face/tests/face_fixtures.h"

namespace quorvel::vision {
namespace {

using testing::faceWithBox;
using testing::uprightRegions;
using Kind = PathElement::Kind;

// The comparison adds 1 or 0, so n ends as the number of elements of that kind.
int countKind(const DrawPath& p, Kind k) {
  int n = 0;
  for (const auto& e : p.elements()) n += e.kind == k;
  return n;
}

// The painted area in pixels. Partly covered edge pixels count by their share, which lets the
// result be compared with a geometric area.
double coverage(const GrayMask& m) {
  double s = 0;
  for (uint8_t v : m.pixels) s += v / 255.0;
  return s;
}

// Each call starts from a surface of its own, so drawings never add up between checks. The size
// must be one that GraySurface can create, as the result is used directly.
GrayMask draw(int w, int h, const std::function<void(GraySurface&)>& f) {
  auto s = GraySurface::create(w, h);
  f(*s);
  return s->bytes();
}

TEST(RegionCGPoints, MapsIntoTheBoxWithoutFlipping) {
  EXPECT_TRUE(regionCGPoints({}, {0.1, 0.2, 0.5, 0.4}, 200, 100).empty());
  // The y axis stays up, in contrast to regionTopLeftPoints. The third point gives x = (0.1 + 0.5
  // · 0.5) · 200 = 70 and y = (0.2 + 0.25 · 0.4) · 100 = 30.
  auto pts = regionCGPoints({{0, 0}, {1, 1}, {0.5, 0.25}}, {0.1, 0.2, 0.5, 0.4}, 200, 100);
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_DOUBLE_EQ(pts[0].x, 20);
  EXPECT_DOUBLE_EQ(pts[0].y, 20);
  EXPECT_DOUBLE_EQ(pts[1].x, 120);
  EXPECT_DOUBLE_EQ(pts[1].y, 60);
  EXPECT_DOUBLE_EQ(pts[2].x, 70);
  EXPECT_DOUBLE_EQ(pts[2].y, 30);
}

TEST(BuildSmoothLandmarkPath, SegmentCountsByPointCountAndClosure) {
  struct Case {
    int points;
    bool closed;
    int moves, lines, curves, closes;
  };
  // Below two points there is no path, and two give a straight line. From three on, each pair of
  // neighbours gets a curve: n − 1 when open, n when closed, because the side back to the start is
  // curved before the close element.
  const Case cases[] = {
      {0, false, 0, 0, 0, 0}, {1, true, 0, 0, 0, 0}, {2, false, 1, 1, 0, 0}, {2, true, 1, 1, 0, 1},
      {3, false, 1, 0, 2, 0}, {3, true, 1, 0, 3, 1}, {7, false, 1, 0, 6, 0}, {7, true, 1, 0, 7, 1},
  };
  for (const Case& c : cases) {
    std::vector<DrawPoint> pts;
    // Points on a parabola are all distinct and never three in a line, so no segment is
    // degenerate.
    for (int i = 0; i < c.points; ++i) pts.push_back({static_cast<double>(i), static_cast<double>(i * i)});
    DrawPath p = buildSmoothLandmarkPath(pts, c.closed);
    SCOPED_TRACE(::testing::Message() << c.points << (c.closed ? " closed" : " open"));
    EXPECT_EQ(countKind(p, Kind::moveTo), c.moves);
    EXPECT_EQ(countKind(p, Kind::lineTo), c.lines);
    EXPECT_EQ(countKind(p, Kind::curveTo), c.curves);
    EXPECT_EQ(countKind(p, Kind::close), c.closes);
  }
}

TEST(BuildSmoothLandmarkPath, ControlPointsOfAClosedSquareWrap) {
  const std::vector<DrawPoint> sq = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // A control point leaves its end along the line between that end's two neighbours, scaled by
  // 0.14. For P0 → P1, control1 = P0 + 0.14 · (P1 − P3) = (0.14, −0.14) and control2 = P1 − 0.14 ·
  // (P2 − P0) = (0.86, −0.14).
  DrawPath p = buildSmoothLandmarkPath(sq, true, 0.14);
  // One move, four curves and one close; the curves therefore sit at indices 1 to 4.
  ASSERT_EQ(p.elements().size(), 6u);
  const PathElement& first = p.elements()[1];  // P0 → P1: prev is P3, next is P2
  EXPECT_NEAR(first.control1.x, 0.14, 1e-12);
  EXPECT_NEAR(first.control1.y, -0.14, 1e-12);
  EXPECT_NEAR(first.control2.x, 0.86, 1e-12);
  EXPECT_NEAR(first.control2.y, -0.14, 1e-12);
  const PathElement& last = p.elements()[4];  // P3 → P0: prev is P2, next is P1
  // The closing curve has to land on P0 itself, otherwise the close element would add a short
  // straight side.
  EXPECT_DOUBLE_EQ(last.point.x, 0);
  EXPECT_DOUBLE_EQ(last.point.y, 0);
  EXPECT_NEAR(last.control1.x, 0 + 0.14 * (0 - 1), 1e-12);
  EXPECT_NEAR(last.control1.y, 1 + 0.14 * (0 - 1), 1e-12);
  EXPECT_NEAR(last.control2.x, 0 - 0.14 * (1 - 0), 1e-12);
  EXPECT_NEAR(last.control2.y, 0 - 0.14 * (0 - 1), 1e-12);
}

TEST(BuildSmoothLandmarkPath, OpenPathClampsItsEnds) {
  const std::vector<DrawPoint> sq = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  DrawPath p = buildSmoothLandmarkPath(sq, false, 0.14);
  // One move and three curves, with no side from P3 back to P0.
  ASSERT_EQ(p.elements().size(), 4u);
  // With no point before P0, it stands in for its own predecessor: control1 = P0 + 0.14 · (P1 −
  // P0) = (0.14, 0). Wrapping round to P3 would pull y to −0.14.
  const PathElement& first = p.elements()[1];  // prev clamps to P0
  EXPECT_NEAR(first.control1.x, 0.14, 1e-12);
  EXPECT_NEAR(first.control1.y, 0, 1e-12);
  const PathElement& last = p.elements()[3];  // P2 → P3, next clamps to P3
  // The end behaves alike: control2 = P3 − 0.14 · (P3 − P2) = (0.14, 1), so the curve arrives
  // straight along the last side.
  EXPECT_NEAR(last.control2.x, 0 - 0.14 * (0 - 1), 1e-12);
  EXPECT_NEAR(last.control2.y, 1 - 0.14 * (1 - 1), 1e-12);
}

TEST(DrawLandmarkPolygon, FillsStrokesOrDrawsNothing) {
  // With the box covering the whole image, region coordinates are plain fractions of the 100 × 100
  // surface.
  const NormalizedRect box{0, 0, 1, 1};
  const LandmarkRegion triangle = {{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}};
  const LandmarkRegion segment = {{0.1, 0.5}, {0.9, 0.5}};
  // Fill and stroke are both on for the empty region and the single point, so it is the point
  // count that stops the drawing.
  EXPECT_EQ(coverage(draw(100, 100, [&](GraySurface& s) { drawLandmarkPolygon(s, {}, box, 100, 100, true, 5); })), 0);
  EXPECT_EQ(coverage(draw(100, 100,
                          [&](GraySurface& s) {
                            drawLandmarkPolygon(s, {{0.5, 0.5}}, box, 100, 100, true, 5);
                          })),
            0);
  EXPECT_EQ(
      coverage(draw(100, 100, [&](GraySurface& s) { drawLandmarkPolygon(s, triangle, box, 100, 100, false, 0); })), 0);
  // A closed two-point region fills nothing but its stroke draws the segment (80 × 4 + caps).
  EXPECT_EQ(coverage(draw(100, 100, [&](GraySurface& s) { drawLandmarkPolygon(s, segment, box, 100, 100, true, 0); })),
            0);
  double stroked =
      coverage(draw(100, 100, [&](GraySurface& s) { drawLandmarkPolygon(s, segment, box, 100, 100, true, 4); }));
  // The two round caps of radius 2 add π · 2², about 12.6 pixels. The tolerance of 8 is smaller
  // than that, so flat ends would fail.
  EXPECT_NEAR(stroked, 80 * 4 + std::numbers::pi * 4, 8);
  // A filled smooth triangle bulges a little past the straight one (area 0.5 · 80 · 80).
  double filled = coverage(draw(100, 100, [&](GraySurface& s) { drawLandmarkPolygon(s, triangle, box, 100, 100); }));
  // The lower bound shows the curves bulge outward; the upper one, 5120, catches control points
  // that overshoot.
  EXPECT_GT(filled, 3200);
  EXPECT_LT(filled, 3200 * 1.6);
}

TEST(DrawFaceDome, FallsBackToTheInscribedEllipse) {
  FaceObservation bare = faceWithBox(0.2, 0.3, 0.5, 0.4);
  FaceObservation fewPoints = bare;
  fewPoints.landmarks = FaceLandmarkRegions{};
  // Four contour points are too few to shape a dome, so this face must draw the same as one
  // without landmarks.
  fewPoints.landmarks->faceContour = {{0, 0.5}, {0.2, 0.1}, {0.5, 0}, {0.8, 0.1}};
  // The box in pixels is x 0.2 · 200 = 40, y 0.3 · 100 = 30, width 100 and height 40. The bytes
  // are compared exactly, so the fallback must draw this very ellipse.
  GrayMask ellipse = draw(200, 100, [](GraySurface& s) { s.fillEllipseInRect({40, 30, 100, 40}); });
  for (const FaceObservation* f : {&bare, &fewPoints}) {
    GrayMask dome = draw(200, 100, [&](GraySurface& s) { drawFaceDome(s, *f, 200, 100); });
    EXPECT_EQ(dome.pixels, ellipse.pixels);
  }
}

TEST(DrawFaceDome, TopSitsForeheadScaleOfTheSpanAboveTheBrows) {
  FaceObservation face = faceWithBox(0.25, 0.2, 0.5, 0.5);
  face.landmarks = uprightRegions();
  const double W = 400, H = 400;
  // The forehead scale is passed explicitly, so a change of its default leaves this expectation
  // valid.
  GrayMask dome = draw(400, 400, [&](GraySurface& s) { drawFaceDome(s, face, W, H, 0.44); });
  // Box 200 × 200 at (100, 80); eyes at y = 80 + 0.62 · 200 = 204; brows top 0.75 → 230;
  // chin 0.6 − 0.58 = 0.02 → 84; span = 230 − 84 = 146; top = 230 + 0.44 · 146 = 294.24.
  const double expectedTop = 230 + 0.44 * 146;
  int topRow = -1;
  // Rows count from the top while the dome is drawn with y up, so the first lit row r has its
  // upper edge at 400 − r. Column 200 is the middle of the face, where the dome's top and chin
  // lie.
  for (int y = 0; y < 400; ++y) {
    if (dome.at(200, y) > 127) {
      topRow = y;
      break;
    }
  }
  // Without this stop, an empty column would leave −1 and be measured as a height of 401.
  ASSERT_GE(topRow, 0);
  EXPECT_NEAR(400 - topRow, expectedTop, 1.5);
  // The chin is the bottom of the shape.
  int bottomRow = -1;
  for (int y = 399; y >= 0; --y) {
    if (dome.at(200, y) > 127) {
      bottomRow = y;
      break;
    }
  }
  // The lower edge of row r is at 400 − r − 1, one less than the upper edge used for the top: a
  // chin at 84 puts the last lit row at 315.
  EXPECT_NEAR(400 - bottomRow - 1, 84, 1.5);
}

TEST(DrawFaceDome, WithoutBrowsTheBrowLineSitsAboveTheCentre) {
  FaceObservation face = faceWithBox(0.25, 0.2, 0.5, 0.5);
  face.landmarks = uprightRegions();
  // An empty list is how a missing region is expressed, so clearing both leaves the dome without
  // brows to measure.
  face.landmarks->leftEyebrow.clear();
  face.landmarks->rightEyebrow.clear();
  GrayMask dome = draw(400, 400, [&](GraySurface& s) { drawFaceDome(s, face, 400, 400, 0.44); });
  // Centre at the eyes (y 204), brows 0.14 · 200 = 28 above it, chin at 84:
  // span = 232 − 84 = 148, top = 232 + 0.44 · 148.
  int topRow = -1;
  for (int y = 0; y < 400 && topRow < 0; ++y) {
    if (dome.at(200, y) > 127) topRow = y;
  }
  EXPECT_NEAR(400 - topRow, 232 + 0.44 * 148, 1.5);
}

TEST(FaceDomeFrame, FollowsTheEyes) {
  struct Case {
    const char* name;
    std::vector<NormalizedPoint> left, right;
    double cx, cy, rx, ry;
  };
  // Eyes set the centre and the direction separately. At 0.4 pixels apart their midpoint still
  // counts, (200.2, 200), but the direction falls back to level. In the last row the step from
  // left to right eye is (−80, −20); it is reversed to keep the face upright, and (80, 20) / 82.46
  // gives (0.970, 0.243).
  const Case cases[] = {
      {"no eyes: default upright centre", {}, {}, 200, 80 + 0.62 * 200, 1, 0},
      {"one eye: default frame", {{0.3, 0.6}}, {}, 200, 80 + 0.62 * 200, 1, 0},
      {"eyes under a pixel apart", {{0.5, 0.6}}, {{0.502, 0.6}}, 200.2, 200, 1, 0},
      {"tilted 30 degrees",
       {{0.3, 0.6}},
       {{0.3 + 0.4 * std::cos(0.5236), 0.6 + 0.4 * std::sin(0.5236)}},
       100 + 200 * (0.3 + 0.2 * std::cos(0.5236)),
       80 + 200 * (0.6 + 0.2 * std::sin(0.5236)),
       std::cos(0.5236),
       std::sin(0.5236)},
      {"right eye left of the left eye", {{0.7, 0.6}}, {{0.3, 0.5}}, 200, 190, 0.970142, 0.242536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaceObservation f = faceWithBox(0.25, 0.2, 0.5, 0.5);
    f.landmarks = FaceLandmarkRegions{};
    f.landmarks->leftEye = c.left;
    f.landmarks->rightEye = c.right;
    DomeFrame fr = faceDomeFrame(f, 400, 400);
    EXPECT_NEAR(fr.centre.x, c.cx, 1e-6);
    EXPECT_NEAR(fr.centre.y, c.cy, 1e-6);
    EXPECT_NEAR(fr.right.x, c.rx, 1e-5);
    EXPECT_NEAR(fr.right.y, c.ry, 1e-5);
    // The right axis never points to the image's left, and the up axis is that axis turned a
    // quarter counter-clockwise, so the frame cannot come out upside down or mirrored.
    EXPECT_GE(fr.right.x, 0);
    EXPECT_NEAR(fr.up.x, -fr.right.y, 1e-12);
    EXPECT_NEAR(fr.up.y, fr.right.x, 1e-12);
  }
}

TEST(DrawFaceDome, TiltsWithTheFace) {
  // The same face rolled 60 degrees about the box centre gives the upright dome rolled alike.
  FaceObservation upright = faceWithBox(0.25, 0.25, 0.5, 0.5);
  upright.landmarks = uprightRegions();
  FaceObservation rolled = upright;
  const double a = std::numbers::pi / 3, c = std::cos(a), s = std::sin(a);
  FaceLandmarkRegions& r = *rolled.landmarks;
  // Only the contour, eyes and brows are turned. Nose and lips stay as they were, so the match
  // also relies on the dome taking no shape from them.
  for (auto* region : {&r.faceContour, &r.leftEye, &r.rightEye, &r.leftEyebrow, &r.rightEyebrow}) {
    // Both new coordinates are computed from the old p before the assignment. Turning in box units
    // equals turning in pixels only because the box is square, 200 × 200; another ratio would skew
    // the face.
    for (auto& p : *region) p = {0.5 + c * (p.x - 0.5) - s * (p.y - 0.5), 0.5 + s * (p.x - 0.5) + c * (p.y - 0.5)};
  }
  GrayMask u = draw(400, 400, [&](GraySurface& g) { drawFaceDome(g, upright, 400, 400); });
  GrayMask t = draw(400, 400, [&](GraySurface& g) { drawFaceDome(g, rolled, 400, 400); });
  int checked = 0, mismatched = 0;
  for (int y = 0; y < 400; y += 5) {
    for (int x = 0; x < 400; x += 5) {
      double px = x + 0.5, py = y + 0.5;  // image space
      // Each sample's centre is carried forward by the same turn about the box centre, (200, 200),
      // and looked up in the rolled dome. Both lookups use 399 − y because the points have y up
      // and mask rows run down.
      double qx = 200 + c * (px - 200) - s * (py - 200), qy = 200 + s * (px - 200) + c * (py - 200);
      // Corners of the image turn out of view and have no counterpart to compare.
      if (qx < 0 || qy < 0 || qx >= 400 || qy >= 400) continue;
      bool in = u.at(x, 399 - y) > 127;
      bool inRolled = t.at(static_cast<int>(qx), 399 - static_cast<int>(qy)) > 127;
      ++checked;
      mismatched += in != inRolled;
    }
  }
  // The grid has 80 × 80 = 6400 samples; requiring most of them keeps the skip above from emptying
  // the comparison.
  EXPECT_GT(checked, 4000);
  // Samples on the outline may fall either way after truncation to a pixel, so one in a hundred
  // may differ.
  EXPECT_LT(mismatched, checked / 100);
}

}  // namespace
}  // namespace quorvel::vision
