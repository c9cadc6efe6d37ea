// The face-masks pieces that need no model: the inner-mouth polygon, the lip and teeth colour
// refinements, coverage, and the analysis size of the segmentation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "face/face_masks.h"
#include "face/portrait_segmentation.h"
#include "face/tests/face_fixtures.h"
#include "frame/exit.h"

namespace quorvel::vision {
namespace {

TEST(InnerMouthPoints, WidensTowardsTheLipCornersAndNeedsThreePoints) {
  // The face box is the whole image, so the lip coordinates are plain fractions of it and become
  // pixels when multiplied by 100.
  FaceObservation f = testing::faceWithBox(0, 0, 1, 1);
  f.landmarks = FaceLandmarkRegions{};
  f.landmarks->innerLips = {{0.4, 0.5}, {0.6, 0.5}};
  // Two points enclose no area, so the result is an empty list and not a line.
  EXPECT_TRUE(innerMouthPoints(f, 100, 100).empty());
  // The four points run left, bottom, right, top around the centre (50, 50), and the outer lip has
  // its corners 10 pixels further out on each side.
  f.landmarks->innerLips = {{0.4, 0.5}, {0.5, 0.52}, {0.6, 0.5}, {0.5, 0.48}};
  f.landmarks->outerLips = {{0.3, 0.5}, {0.5, 0.6}, {0.7, 0.5}, {0.5, 0.4}};
  auto pts = innerMouthPoints(f, 100, 100);
  ASSERT_EQ(pts.size(), 4u);
  // Left corner: a = 0 → x0 = 50 + 1.04 · (40 − 50) = 39.6, then 0.55 · (30 − 40) further out.
  EXPECT_NEAR(pts[0].x, 39.6 - 5.5, 1e-9);
  EXPECT_NEAR(pts[0].y, 50, 1e-9);
  // The right corner mirrors the left: 50 + 1.04 · 10 = 60.4, then 0.55 · (70 − 60) = 5.5 further
  // out, which gives 65.9.
  EXPECT_NEAR(pts[2].x, 60.4 + 5.5, 1e-9);
  EXPECT_NEAR(pts[1].x, 50, 1e-9);  // a = 0.5: only the 4 % scale about the centre
  // The lower point goes from 52 to 52.08 and is not drawn towards the outer lip at 60; the
  // widening acts at the corners, not in the middle.
  EXPECT_NEAR(pts[1].y, 50 + 1.04 * 2, 1e-9);
}

// Pixels are four bytes in the order blue, green, red, alpha, so the arguments are stored in
// reverse. Each row is addressed through row(y), so nothing here depends on how the rows are
// spaced in memory.
PixelBuffer filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  PixelBuffer p = PixelBuffer::create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p.row(y) + 4 * x;
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  return p;
}

// Recolours columns x0 up to but not including x1 in every row and leaves alpha alone. The columns
// must lie inside the image, as nothing here checks them.
void paint(PixelBuffer& p, int x0, int x1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = 0; y < p.height(); ++y)
    for (int x = x0; x < x1; ++x) {
      uint8_t* px = p.row(y) + 4 * x;
      px[0] = b, px[1] = g, px[2] = r;
    }
}

TEST(RefineLipsByColor, ClearsTeethAndMouthButKeepsLips) {
  PixelBuffer img = filled(30, 4, 170, 70, 80);  // lip red
  paint(img, 10, 15, 235, 230, 220);             // teeth: bright, barely red
  paint(img, 15, 20, 22, 20, 20);                // mouth opening: dark
  // The lip mask starts full and the inner mask empty, so whatever changes is the work of the
  // refinement. Columns 5, 12 and 17 then sample the lip, teeth and mouth stripes.
  GrayMask lips = GrayMask::create(30, 4, 255);
  GrayMask inner = GrayMask::create(30, 4, 0);
  refineLipsByColor(img, lips, inner);
  EXPECT_EQ(lips.at(5, 1), 255);
  EXPECT_EQ(lips.at(12, 1), 0);
  EXPECT_EQ(lips.at(17, 1), 0);
  // Tooth pixels taken from the lips are not just dropped: they are set in the inner mask.
  EXPECT_EQ(inner.at(12, 1), 255);
  EXPECT_EQ(inner.at(5, 1), 0);
  // Twenty strong pixels are too few to judge.
  GrayMask few = GrayMask::create(30, 4, 0);
  // Ten columns in two rows make the twenty pixels. They lie on the teeth and mouth stripes, so
  // they would be cleared if the refinement acted at all.
  for (int x = 10; x < 20; ++x) few.at(x, 0) = few.at(x, 1) = 255;
  GrayMask before = few;
  refineLipsByColor(img, few, inner);
  EXPECT_EQ(few.pixels, before.pixels);
}

TEST(RefineTeethByColor, KeepsBrightWhitePixelsAndDropsRedOnes) {
  PixelBuffer img = filled(20, 2, 240, 235, 225);
  paint(img, 10, 20, 160, 60, 70);
  GrayMask teeth = GrayMask::create(20, 2, 255);
  refineTeethByColor(img, teeth);
  EXPECT_EQ(teeth.at(3, 0), 255);
  EXPECT_EQ(teeth.at(15, 0), 0);
  PixelBuffer dark = filled(20, 2, 70, 70, 70);  // brightest luma 70: left as drawn
  // The value 200 is neither empty nor full, so the check shows that the mask was left alone and
  // not rewritten either way.
  GrayMask drawn = GrayMask::create(20, 2, 200);
  refineTeethByColor(dark, drawn);
  EXPECT_EQ(drawn.at(0, 0), 200);
}

TEST(MaskCoveragePct, RoundedShareOfFullWhite) {
  // A mask without pixels has nothing to divide by and counts as 0 %.
  EXPECT_EQ(maskCoveragePct(GrayMask{}), 0);
  EXPECT_EQ(maskCoveragePct(GrayMask::create(10, 10, 255)), 100);
  // One white pixel of three is 33.333… %, which rounds to 33.33 at two decimals. The other two
  // must start at 0 for this to hold.
  GrayMask third = GrayMask::create(3, 1);
  third.at(0, 0) = 255;
  EXPECT_DOUBLE_EQ(maskCoveragePct(third), 33.33);
}

// The first failing check wins, in the order input, output, target; the target is lowercased but
// not trimmed.
TEST(ReadFaceMaskSettings, ArgumentErrorsInOrder) {
  const std::string invalid = "Expected one of: subject, skin, face, eyes, lips, teeth, eyebrows, nose, hair.";
  struct Case {
    Flags flags;
    std::string error;
  };
  // An empty input counts as missing, while an empty target counts as given and is rejected as
  // invalid. Leaving the target out is not an error.
  const Case cases[] = {
      {{{"output", "o.png"}, {"target", "bogus"}}, "Missing required --input <image_path>"},
      {{{"input", ""}, {"output", "o.png"}}, "Missing required --input <image_path>"},
      {{{"input", "p.png"}, {"target", "bogus"}}, "Missing required --output <mask.png>"},
      {{{"input", "p.png"}, {"output", "o.png"}, {"target", "Bogus"}}, "Invalid --target \"bogus\". " + invalid},
      {{{"input", "p.png"}, {"output", "o.png"}, {"target", " lips"}}, "Invalid --target \" lips\". " + invalid},
      {{{"input", "p.png"}, {"output", "o.png"}, {"target", ""}}, "Invalid --target \"\". " + invalid},
  };
  for (const Case& c : cases) {
    try {
      readFaceMaskSettings(c.flags);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "no failure; expected " << c.error;
    } catch (const DriverFailure& failure) {
      EXPECT_EQ(failure.message, c.error);
      EXPECT_EQ(failure.status, 1);
    }
  }
}

TEST(ReadFaceMaskSettings, TargetsAndSwitches) {
  const Flags paths = {{"input", "p.png"}, {"output", "o.png"}};
  // Adds the two required paths, so that each call below names only the flag it is about.
  auto read = [&](Flags extra) {
    extra.insert(paths.begin(), paths.end());
    return readFaceMaskSettings(extra);
  };
  const FaceMaskSettings defaults = read({});
  // The names are C strings, so STREQ compares their text; EXPECT_EQ would compare the pointers.
  EXPECT_STREQ(defaults.target->name, "skin");
  EXPECT_TRUE(defaults.excludeInnerMouth);
  EXPECT_FALSE(defaults.invert);
  EXPECT_TRUE(defaults.feather.isAuto);
  EXPECT_STREQ(read({{"target", "LIPS"}}).target->name, "lips");
  for (const char* name : {"subject", "skin", "face", "eyes", "lips", "teeth", "eyebrows", "nose", "hair"}) {
    EXPECT_STREQ(read({{"target", name}}).target->name, name);
  }
  // Only "false" keeps the mouth; only "true" inverts; both after lowercasing.
  const std::tuple<const char*, bool, bool> switches[] = {
      {"false", false, false}, {"FALSE", false, false}, {"no", true, false},  {"0", true, false},
      {"true", true, true},    {"True", true, true},    {"yes", true, false}, {" true", true, false},
  };
  // The same text goes to both switches, which shows their opposite defaults: "no" leaves the
  // exclusion on and the inversion off, as neither word is recognised.
  for (auto [text, exclude, invert] : switches) {
    const FaceMaskSettings s = read({{"exclude-inner-mouth", text}, {"invert", text}});
    EXPECT_EQ(s.excludeInnerMouth, exclude) << text;
    EXPECT_EQ(s.invert, invert) << text;
  }
  // Unlike the target, a feather with a leading space is still taken as a number and does not fall
  // back to automatic.
  EXPECT_FALSE(read({{"feather", " 4.5"}}).feather.isAuto);
}

// Which requests a target runs decides whether it can end with the no-face status: every target
// but the person mask looks for faces; the person segmentation runs only where it is used.
TEST(FaceMaskTargets, WhatEachNeeds) {
  struct Case {
    const char* name;
    bool faces, person;
  };
  // Skin, face and hair need both the faces and the person, so they depend on two kinds of
  // analysis; the small features need the faces alone.
  const Case cases[] = {
      {"subject", false, true},  {"skin", true, true},  {"face", true, true},
      {"eyes", true, false},     {"lips", true, false}, {"teeth", true, false},
      {"eyebrows", true, false}, {"nose", true, false}, {"hair", true, true},
  };
  for (const Case& c : cases) {
    // An unknown name gives a null pointer, so this has to be checked before the fields are read.
    const FaceMaskTarget* t = findFaceMaskTarget(c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->needsFaces(), c.faces) << c.name;
    EXPECT_EQ(t->needsPerson, c.person) << c.name;
  }
  // The lookup itself is exact. Upper case works on the command line only because
  // readFaceMaskSettings lowercases the value first.
  EXPECT_EQ(findFaceMaskTarget("Lips"), nullptr);
  EXPECT_EQ(findFaceMaskTarget(""), nullptr);
}

TEST(AnalysisSizeFor, Cases) {
  struct Case {
    int w, h, aw, ah;
  };
  // The longer side is limited to 960 and the other follows in proportion, rounded: 1280 × 926
  // gives 926 · 0.75 = 694.5, so 695. No side goes below 32: 5000 × 100 would give 19.2 and
  // becomes 32, and 20 × 10 becomes 32 × 32, which gives up the proportions. Sizes between these
  // limits stay as they are.
  const Case cases[] = {{960, 500, 960, 500}, {512, 512, 512, 512},  {4000, 3000, 960, 720},
                        {5000, 100, 960, 32}, {1280, 926, 960, 695}, {20, 10, 32, 32}};
  for (const Case& c : cases) {
    AnalysisSize s = analysisSizeFor(c.w, c.h);
    EXPECT_EQ(s.width, c.aw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.ah) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace quorvel::vision
