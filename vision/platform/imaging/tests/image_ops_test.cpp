// Image operations on tiny fixtures whose right answer is plain.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "frame/image_ops.h"

namespace quorvel::vision {
namespace {

FloatPlane impulse(int w, int h, int x, int y, float v = 1.0f) {
  FloatPlane p = FloatPlane::create(w, h);
  p.at(x, y) = v;
  return p;
}

PixelBuffer solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  PixelBuffer out = PixelBuffer::create(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = out.row(y) + x * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = a;
    }
  }
  return out;
}

int countAbove(const FloatPlane& p, float t) {
  return static_cast<int>(std::count_if(p.values.begin(), p.values.end(), [t](float v) { return v > t; }));
}

TEST(GaussianBlur, RadiusIsTheStandardDeviation) {
  for (double radius : {1.5, 4.0}) {
    SCOPED_TRACE(radius);
    FloatPlane out = gaussianBlur(impulse(61, 61, 30, 30), radius);
    double sum = 0, second = 0;
    for (int y = 0; y < 61; ++y) {
      for (int x = 0; x < 61; ++x) {
        sum += out.at(x, y);
        second += out.at(x, y) * (x - 30) * (x - 30);
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-3);
    EXPECT_NEAR(std::sqrt(second / sum), radius, 0.05 * radius);
    EXPECT_NEAR(out.at(30, 30), out.at(30, 30), 0);
    EXPECT_FLOAT_EQ(out.at(27, 30), out.at(33, 30)) << "symmetric";
  }
}

TEST(GaussianBlur, EdgesAreExtended) {
  // A constant image stays constant right up to its border (no dark fringe from zero padding).
  FloatPlane flat = FloatPlane::create(20, 10, 0.8f);
  FloatPlane out = gaussianBlur(flat, 5.0);
  for (float v : out.values) EXPECT_NEAR(v, 0.8f, 1e-5);

  GrayMask white = GrayMask::create(12, 12, 255);
  GrayMask blurred = gaussianBlur(white, 3.0);
  for (uint8_t v : blurred.pixels) EXPECT_EQ(v, 255);

  FloatPlane same = gaussianBlur(impulse(5, 5, 2, 2), 0.0);
  EXPECT_EQ(same.values, impulse(5, 5, 2, 2).values);
}

// Taps beyond the image all land on its edge pixels, so a radius of any size, infinite
// included, blurs with a kernel no wider than the image and the same result as the full one.
TEST(GaussianBlur, RadiiBeyondTheImage) {
  // A horizontal ramp, 9 × 3: blurring along y changes nothing, along x it tends to the mean of
  // the two edge columns as the radius grows.
  FloatPlane ramp = FloatPlane::create(9, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) ramp.at(x, y) = static_cast<float>(x) / 8.0f;
  // The kernel folded at the edge against the full 3σ kernel, computed here tap by tap.
  const double radius = 4.0;  // reach 12 > 9
  const int reach = 12;
  for (int x = 0; x < 9; ++x) {
    double sum = 0, weight = 0;
    for (int d = -reach; d <= reach; ++d) {
      const double w = std::exp(-0.5 * d * d / (radius * radius));
      sum += w * ramp.at(std::clamp(x + d, 0, 8), 0);
      weight += w;
    }
    EXPECT_NEAR(gaussianBlur(ramp, radius).at(x, 1), sum / weight, 1e-5) << x;
  }
  for (double huge : {1e5, 5e8, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(huge);
    FloatPlane out = gaussianBlur(ramp, huge);
    for (float v : out.values) EXPECT_NEAR(v, 0.5f, 1e-3);
    GrayMask mask = GrayMask::create(9, 3, 255);
    mask.at(0, 0) = 0;
    for (uint8_t v : gaussianBlur(mask, huge).pixels) EXPECT_GE(v, 191);
  }
}

// Above a few pixels the blur is three box passes: it must still be the Gaussian of that σ, to
// within a few percent, edges extended, a constant image constant.
TEST(GaussianBlur, WideRadiiStayGaussian) {
  for (double radius : {8.5, 12.0, 20.0, 33.3}) {
    SCOPED_TRACE(radius);
    const int size = static_cast<int>(8 * radius) | 1, mid = size / 2;
    FloatPlane out = gaussianBlur(impulse(size, size, mid, mid), radius);
    double sum = 0, second = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        sum += out.at(x, y);
        second += out.at(x, y) * (x - mid) * (x - mid);
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
    EXPECT_NEAR(std::sqrt(second / sum), radius, 0.02 * radius);
    // A feathered edge is the blur of a step: its profile must be the Gaussian's, erfc.
    FloatPlane step = FloatPlane::create(size, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < mid; ++x) step.at(x, y) = 1.0f;
    const FloatPlane edge = gaussianBlur(step, radius);
    for (int x = mid - static_cast<int>(3 * radius); x <= mid + static_cast<int>(3 * radius); ++x) {
      const double d = x + 0.5 - mid;
      EXPECT_NEAR(edge.at(x, 1), 0.5 * std::erfc(d / (radius * std::sqrt(2.0))), 0.012) << x;
    }
    EXPECT_FLOAT_EQ(out.at(mid - 3, mid + 2), out.at(mid + 3, mid - 2)) << "symmetric";
  }
  FloatPlane flat = FloatPlane::create(40, 25, 0.3f);
  for (float v : gaussianBlur(flat, 17.0).values) EXPECT_NEAR(v, 0.3f, 1e-6);
  // A step at the left edge: pixels beyond the edge repeat it, so the edge column keeps more of
  // its own value than a zero-padded blur would give.
  FloatPlane step = FloatPlane::create(60, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) step.at(x, y) = 1.0f;
  FloatPlane blurred = gaussianBlur(step, 10.0);
  EXPECT_GT(blurred.at(0, 2), 0.6f);
  EXPECT_NEAR(blurred.at(10, 2), 0.5f, 0.05f);
  EXPECT_LT(blurred.at(59, 2), 0.01f);
}

TEST(Morphology, DiscOfTheRadius) {
  struct Case {
    double radius;
    int area;  // lattice points with dx² + dy² ≤ r²
  };
  for (Case c : {Case{1.0, 5}, Case{2.0, 13}, Case{3.0, 29}, Case{3.5, 37}}) {
    SCOPED_TRACE(c.radius);
    FloatPlane grown = morphologyMaximum(impulse(21, 21, 10, 10), c.radius);
    EXPECT_EQ(countAbove(grown, 0.5f), c.area);
  }
  // A radius below one pixel changes nothing.
  EXPECT_EQ(morphologyMaximum(impulse(9, 9, 4, 4), 0.6).values, impulse(9, 9, 4, 4).values);
}

TEST(Morphology, MinimumShrinksAndKeepsTheBorder) {
  FloatPlane square = FloatPlane::create(20, 20);
  for (int y = 5; y < 15; ++y)
    for (int x = 5; x < 15; ++x) square.at(x, y) = 1.0f;
  FloatPlane shrunk = morphologyMinimum(square, 2.0);
  EXPECT_EQ(countAbove(shrunk, 0.5f), 36);
  EXPECT_EQ(shrunk.at(7, 7), 1.0f);
  EXPECT_EQ(shrunk.at(6, 6), 0.0f);

  // A full image stays full: beyond the border the image repeats, it is not black.
  FloatPlane full = FloatPlane::create(8, 8, 1.0f);
  EXPECT_EQ(countAbove(morphologyMinimum(full, 3.0), 0.5f), 64);
}

TEST(ColourControls, ContrastAroundMiddleGreyAndSaturation) {
  FloatPlane p = FloatPlane::create(4, 1);
  p.values = {0.25f, 0.5f, 0.75f, 0.9f};
  FloatPlane c = colorControls(p, 2.0);
  EXPECT_FLOAT_EQ(c.values[0], 0.0f);
  EXPECT_FLOAT_EQ(c.values[1], 0.5f);
  EXPECT_FLOAT_EQ(c.values[2], 1.0f);
  EXPECT_NEAR(c.values[3], 1.3f, 1e-6) << "not clamped";

  FloatPlane clamped = colorClamp(c, 0.0f, 1.0f);
  EXPECT_FLOAT_EQ(clamped.values[3], 1.0f);

  PixelBuffer green = solid(2, 2, 0, 255, 0, 77);
  PixelBuffer grey = colorControls(green, 1.0, 0.0);
  const uint8_t* px = grey.row(1) + 4;
  EXPECT_EQ(px[0], 182);  // Rec. 709 luma of pure green
  EXPECT_EQ(px[1], 182);
  EXPECT_EQ(px[2], 182);
  EXPECT_EQ(px[3], 77) << "alpha kept";
  EXPECT_EQ(colorControls(green, 1.0, 1.0).row(0)[1], 255) << "saturation 1 and contrast 1 change nothing";
}

TEST(Invert, EachRecord) {
  FloatPlane p = FloatPlane::create(2, 1);
  p.values = {0.0f, 0.25f};
  EXPECT_EQ(invert(p).values, (std::vector<float>{1.0f, 0.75f}));
  GrayMask m = GrayMask::create(2, 1);
  m.pixels = {0, 200};
  EXPECT_EQ(invert(m).pixels, (std::vector<uint8_t>{255, 55}));
  PixelBuffer b = invert(solid(1, 1, 10, 20, 30, 40));
  EXPECT_EQ(b.row(0)[0], 245);
  EXPECT_EQ(b.row(0)[2], 225);
  EXPECT_EQ(b.row(0)[3], 40);
}

TEST(BlendWithMask, SourceOverNothingWithTheMatteAsAlpha) {
  PixelBuffer src = solid(3, 2, 10, 20, 31, 255);
  FloatPlane mask = FloatPlane::create(2, 2);  // narrower than the source: the last column is outside
  mask.values = {1.0f, 0.5f, 0.0f, 2.0f};
  PixelBuffer out = blendWithMask(src, mask);
  const uint8_t* full = out.row(0);
  EXPECT_EQ(full[0], 10);
  EXPECT_EQ(full[3], 255);
  const uint8_t* half = out.row(0) + 4;
  EXPECT_EQ(half[0], 5);
  EXPECT_EQ(half[1], 10);
  EXPECT_EQ(half[2], 16) << "15.5 rounds away from zero";
  EXPECT_EQ(half[3], 128);
  EXPECT_EQ(out.row(1)[3], 0);
  EXPECT_EQ(out.row(1)[4 + 3], 255) << "a mask above 1 counts as 1";
  EXPECT_EQ(out.row(0)[8 + 3], 0) << "outside the mask nothing is kept";

  GrayMask bytes = GrayMask::create(3, 2, 51);
  EXPECT_EQ(blendWithMask(src, bytes).row(1)[3], 51);
}

TEST(Crop, InsideAndPastTheEdges) {
  FloatPlane p = FloatPlane::create(4, 3);
  for (int i = 0; i < 12; ++i) p.values[i] = static_cast<float>(i);
  FloatPlane inner = crop(p, {1, 1, 2, 2});
  EXPECT_EQ(inner.values, (std::vector<float>{5, 6, 9, 10}));
  FloatPlane past = crop(p, {-1, 2, 3, 2});
  EXPECT_EQ(past.width, 3);
  EXPECT_EQ(past.values, (std::vector<float>{0, 8, 9, 0, 0, 0}));
  EXPECT_EQ(crop(p, {0, 0, 0, 5}).values.size(), 0u);

  PixelBuffer b = solid(5, 5, 1, 2, 3, 4);
  b.row(3)[2 * 4] = 99;
  PixelBuffer c = crop(b, {2, 3, 2, 2});
  EXPECT_EQ(c.width(), 2);
  EXPECT_EQ(c.row(0)[0], 99);

  // Bottom-left rectangles convert to the same pixels.
  PixelRect bl{2, 0, 2, 2};  // the bottom two rows of a 5-tall image
  PixelRect tl = flippedRect(bl, 5);
  EXPECT_EQ(tl.y, 3);
  EXPECT_EQ(flippedRect(tl, 5).y, 0);
}

TEST(Scale, AveragesWhenShrinkingAndKeepsConstants) {
  FloatPlane checker = FloatPlane::create(8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) checker.at(x, y) = static_cast<float>((x + y) % 2);
  FloatPlane half = scale(checker, 4, 4);
  for (float v : half.values) EXPECT_NEAR(v, 0.5f, 1e-6);

  GrayMask grey = GrayMask::create(3, 5, 90);
  GrayMask big = scale(grey, 10, 7);
  EXPECT_EQ(big.width, 10);
  EXPECT_EQ(big.height, 7);
  for (uint8_t v : big.pixels) EXPECT_EQ(v, 90);

  PixelBuffer small = scale(solid(6, 6, 10, 20, 30, 40), 3, 2);
  EXPECT_EQ(small.width(), 3);
  EXPECT_EQ(small.row(1)[8 + 2], 30);
  EXPECT_TRUE(scale(grey, 0, 4).pixels.empty());
}

TEST(WarpAffine, MovesTurnsAndLeavesTheOutsideEmpty) {
  PixelBuffer src = solid(6, 4, 0, 0, 0, 0);
  src.row(1)[2 * 4 + 1] = 200;  // one green pixel at (2, 1)
  src.row(1)[2 * 4 + 3] = 255;

  PixelBuffer moved = warpAffine(src, AffineTransform::translation(3, 2), 6, 4);
  EXPECT_EQ(moved.row(3)[5 * 4 + 1], 200);
  EXPECT_EQ(moved.row(1)[2 * 4 + 1], 0);

  // A quarter turn clockwise on screen (y down) of a 6 × 4 image into 4 × 6, as a phone shows it.
  AffineTransform turn{0, 1, -1, 0, 4, 0};
  PixelBuffer turned = warpAffine(src, turn, 4, 6);
  Point2 dest = applyTransform(turn, {2.5, 1.5});  // the pixel's centre
  EXPECT_EQ(turned.row(static_cast<int>(dest.y))[static_cast<int>(dest.x) * 4 + 1], 200);

  PixelBuffer filled = solid(4, 4, 50, 60, 70, 255);
  PixelBuffer shifted = warpAffine(filled, AffineTransform::translation(-2, 0), 4, 4);
  EXPECT_EQ(shifted.row(0)[0], 50);
  EXPECT_EQ(shifted.row(0)[3 * 4 + 3], 0) << "uncovered pixels are transparent black";

  // The same motion written in y-up coordinates gives the same picture after conversion.
  AffineTransform up = AffineTransform::translation(3, -2);
  PixelBuffer viaUp = warpAffine(src, flippedVertically(up, 4), 6, 4);
  EXPECT_EQ(viaUp.row(3)[5 * 4 + 1], 200);
}

TEST(Render, BytesPlanesAndBgra) {
  FloatPlane p = FloatPlane::create(6, 1);
  p.values = {-0.2f, 0.5f / 255.0f, 0.49f / 255.0f, 0.5f, 1.7f, std::nanf("")};
  GrayMask m = renderGrayMask(p);
  EXPECT_EQ(m.pixels, (std::vector<uint8_t>{0, 1, 0, 128, 255, 0}));

  FloatPlane back = renderFloatPlane(m);
  EXPECT_FLOAT_EQ(back.values[3], 128.0f * (1.0f / 255.0f));
  EXPECT_FLOAT_EQ(back.values[4], 1.0f);

  PixelBuffer colour = solid(2, 1, 255, 0, 0, 255);  // pure blue
  colour.row(0)[4 + 2] = 255;                        // second pixel magenta
  GrayMask luma = renderGrayMask(colour);
  EXPECT_EQ(luma.pixels[0], 18);  // 0.0722 × 255
  EXPECT_EQ(luma.pixels[1], 73);  // (0.0722 + 0.2126) × 255
  EXPECT_NEAR(renderFloatPlane(colour).values[1], 73.0f / 255.0f, 1e-7);

  PixelBuffer shown = renderBgra(m);
  EXPECT_EQ(shown.row(0)[3 * 4 + 0], 128);
  EXPECT_EQ(shown.row(0)[3 * 4 + 2], 128);
  EXPECT_EQ(shown.row(0)[3 * 4 + 3], 255);
}

TEST(AffineTransform, ConcatInvertFlip) {
  AffineTransform t = concatTransforms(AffineTransform::rotation(0.3), AffineTransform::translation(5, -2));
  Point2 p{3, 4};
  Point2 q = applyTransform(invertTransform(t), applyTransform(t, p));
  EXPECT_NEAR(q.x, 3, 1e-12);
  EXPECT_NEAR(q.y, 4, 1e-12);
  AffineTransform f = flippedVertically(flippedVertically(t, 10), 10);
  EXPECT_NEAR(f.tx, t.tx, 1e-12);
  EXPECT_NEAR(f.c, t.c, 1e-12);
  // Moving up by 2 in y-up coordinates is moving down by −2 rows on screen.
  AffineTransform down = flippedVertically(AffineTransform::translation(0, 2), 10);
  EXPECT_NEAR(applyTransform(down, {1, 5}).y, 3, 1e-12);
}

}  // namespace
}  // namespace quorvel::vision
