// The face-landmarks entries: point mapping, centroids, ordering and the named points.
#include <gtest/gtest.h>

#include "face/face_landmarks.h"
#include "face/tests/face_fixtures.h"

namespace quorvel::vision {
namespace {

using testing::faceWithBox;
using testing::uprightRegions;

TEST(RegionTopLeftPoints, FlipsToATopLeftOrigin) {
  EXPECT_TRUE(regionTopLeftPoints({}, {0, 0, 1, 1}, 100, 50).empty());
  // A point is scaled into the box, then the box into the image, and only then flipped. For the
  // first, x = (0.2 + 0.5 · 0.4) · 100 = 40, and the height from the bottom is 0.1 + 0.5 · 0.6 =
  // 0.4 of 50, so y = 30 from the top.
  auto pts = regionTopLeftPoints({{0.5, 0.5}, {0, 1}}, {0.2, 0.1, 0.4, 0.6}, 100, 50);
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_DOUBLE_EQ(pts[0].x, 40);
  EXPECT_DOUBLE_EQ(pts[0].y, 50 - 50 * 0.4);
  EXPECT_DOUBLE_EQ(pts[1].x, 20);
  EXPECT_NEAR(pts[1].y, 50 - 50 * 0.7, 1e-12);
}

TEST(CentroidPoint, MeanRoundedToTwoDecimalsHalfAwayFromZero) {
  EXPECT_FALSE(centroidPoint({}).has_value());
  // The two signs pin the rounding rule: rounding half to even would give 0.12 for x, and rounding
  // half up would give −0.12 for y.
  auto c = centroidPoint({{0.1, -0.125}, {0.15, -0.125}});  // x mean 0.125, y mean −0.125
  ASSERT_TRUE(c.has_value());
  EXPECT_DOUBLE_EQ(c->x, 0.13);
  EXPECT_DOUBLE_EQ(c->y, -0.13);
  auto d = centroidPoint({{1, 2}, {2, 4}, {4, 9}});
  EXPECT_DOUBLE_EQ(d->x, 2.33);
  EXPECT_DOUBLE_EQ(d->y, 5);
}

TEST(SortFacesByArea, LargestFirstAndStableForTies) {
  // Each box's x serves as its identity after sorting. The areas are 0.01, 0.02, 0.02 and 0.0025;
  // the two middle ones multiply the same factors, so they tie exactly and an unstable sort could
  // swap them.
  std::vector<FaceObservation> faces = {faceWithBox(0, 0, 0.1, 0.1), faceWithBox(0.5, 0, 0.2, 0.1),
                                        faceWithBox(0.2, 0, 0.1, 0.2), faceWithBox(0.8, 0, 0.05, 0.05)};
  auto sorted = sortFacesByArea(faces);
  EXPECT_DOUBLE_EQ(sorted[0].boundingBox.x, 0.5);  // 0.02, first of the two equal areas
  EXPECT_DOUBLE_EQ(sorted[1].boundingBox.x, 0.2);
  EXPECT_DOUBLE_EQ(sorted[2].boundingBox.x, 0);
  EXPECT_DOUBLE_EQ(sorted[3].boundingBox.x, 0.8);
}

TEST(BuildFaceLandmarkEntry, FaceWithoutLandmarksHasOnlyItsBox) {
  FaceLandmarkEntry e = buildFaceLandmarkEntry(faceWithBox(0.1, 0.2, 0.3, 0.4), 640, 480);
  EXPECT_DOUBLE_EQ(e.face_box.x, 64);
  EXPECT_DOUBLE_EQ(e.face_box.y, 192);  // (1 − 0.6) · 480, from the top
  EXPECT_DOUBLE_EQ(e.face_box.width, 192);
  EXPECT_DOUBLE_EQ(e.face_box.height, 192);
  EXPECT_FALSE(e.left_eye || e.right_eye || e.nose_center || e.nose_left || e.lips_center || e.mouth_left ||
               e.jaw_left || e.cheek_right || e.chin);
  // Radii and widths are plain numbers, so 0 stands for "not measured", whereas a missing point is
  // an empty optional.
  EXPECT_EQ(e.eye_radius, 0);
  // The comparison is on the exact text: absent points leave no key, the zero measures are still
  // written, and keys come in alphabetical order. A new field or another order changes this
  // string.
  EXPECT_EQ(encodeJson(e),
            "{\"eye_radius\":0,\"face_box\":{\"height\":192,\"width\":192,\"x\":64,\"y\":192},"
            "\"mouth_width\":0,\"nose_width\":0}");
}

TEST(BuildFaceLandmarkEntry, PointsSitAtTheirAnatomicalPlaces) {
  FaceObservation f = faceWithBox(0.25, 0.25, 0.5, 0.5);
  f.landmarks = uprightRegions();
  FaceLandmarkEntry e = buildFaceLandmarkEntry(f, 400, 400);
  // Box 200 × 200 at (100, 100) top-left. Eyes at box 0.62 up → y = 300 − 124 = 176.
  ASSERT_TRUE(e.left_eye && e.right_eye);
  // The eyes sit at 0.3 and 0.7 of the box width, so x = 100 + 0.3 · 200 = 160 and 100 + 0.7 · 200
  // = 240.
  EXPECT_NEAR(e.left_eye->x, 160, 0.01);
  EXPECT_NEAR(e.left_eye->y, 176, 0.01);
  EXPECT_NEAR(e.right_eye->x, 240, 0.01);
  EXPECT_NEAR(e.eye_radius, 16, 0.01);  // eye half-width 0.08 · 200
  // Left and right mean the image's sides, so the left point has the smaller x.
  EXPECT_LT(e.nose_left->x, e.nose_right->x);
  EXPECT_NEAR(e.nose_width, 0.16 * 200, 0.01);
  EXPECT_NEAR(e.nose_center->x, 200, 0.01);
  EXPECT_LT(e.mouth_left->x, e.mouth_right->x);
  EXPECT_NEAR(e.mouth_width, 0.32 * 200, 0.01);
  // The entry's y grows downward, so a greater y is lower on the face.
  EXPECT_GT(e.lips_center->y, e.nose_center->y);  // below the nose
  EXPECT_GT(e.nose_center->y, e.left_eye->y);
  // Contour: cheeks high on the sides, jaw corners lower, chin lowest and central.
  EXPECT_LT(e.cheek_left->x, e.jaw_left->x);
  EXPECT_LT(e.cheek_left->y, e.jaw_left->y);
  EXPECT_GT(e.cheek_right->x, e.jaw_right->x);
  EXPECT_LT(e.jaw_left->x, e.chin->x);
  EXPECT_GT(e.chin->y, e.jaw_left->y);
  EXPECT_NEAR(e.chin->x, 200, 0.01);
  // The chin is 0.02 of the box height above its bottom edge, which lies at y = 300, giving 296.
  EXPECT_NEAR(e.chin->y, 300 - 200 * 0.02, 0.01);
}

TEST(BuildFaceLandmarkEntry, LeftIsTheSmallerXEvenForAReversedContour) {
  FaceObservation f = faceWithBox(0.25, 0.25, 0.5, 0.5);
  f.landmarks = uprightRegions();
  // The contour now runs from image right to image left, so code that picked sides by list
  // position alone would swap cheeks and jaw corners.
  std::reverse(f.landmarks->faceContour.begin(), f.landmarks->faceContour.end());
  FaceLandmarkEntry e = buildFaceLandmarkEntry(f, 400, 400);
  EXPECT_LT(e.cheek_left->x, e.cheek_right->x);
  EXPECT_LT(e.jaw_left->x, e.jaw_right->x);
}

}  // namespace
}  // namespace quorvel::vision
