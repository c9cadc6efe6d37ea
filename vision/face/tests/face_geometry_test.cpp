// The face frame in the analysis raster: defaults, the eye-based frame, rolled and narrow faces.
#include <gtest/gtest.h>

#include "face/face_geometry.h"
#include "face/tests/face_fixtures.h"

namespace quorvel::vision {
namespace {

using testing::faceWithBox;

TEST(BuildAnalysisFaceGeom, FaceWithoutLandmarksUsesTheDefaults) {
  FaceObservation f = faceWithBox(0.2, 0.3, 0.5, 0.4);
  AnalysisFaceGeom g = buildAnalysisFaceGeom(f, 200, 100);
  EXPECT_EQ(g.obs, &f);
  EXPECT_DOUBLE_EQ(g.boxTL.x, 40);
  EXPECT_NEAR(g.boxTL.y, 30, 1e-9);
  EXPECT_DOUBLE_EQ(g.boxTL.width, 100);
  EXPECT_NEAR(g.boxTL.height, 40, 1e-9);
  EXPECT_FLOAT_EQ(g.faceH, 40);
  EXPECT_FLOAT_EQ(g.eyeMid.x, 90);
  EXPECT_FLOAT_EQ(g.eyeMid.y, 30 + 0.38f * 40);
  EXPECT_FLOAT_EQ(g.rightVec.x, 1);
  EXPECT_FLOAT_EQ(g.rightVec.y, 0);
  EXPECT_FLOAT_EQ(g.upVec.x, 0);
  EXPECT_FLOAT_EQ(g.upVec.y, -1);
  EXPECT_FLOAT_EQ(g.chinProj, -0.55f * 40);
  EXPECT_FLOAT_EQ(g.browTopProj, 0.14f * 40);
  EXPECT_FLOAT_EQ(g.chinToBrow, 0.69f * 40);
  EXPECT_FLOAT_EQ(g.mouthTopProj, g.chinProj + 0.34f * g.chinToBrow);
  EXPECT_FLOAT_EQ(g.noseBottomProj, g.chinProj + 0.48f * g.chinToBrow);
  EXPECT_FLOAT_EQ(g.faceW, 100);
  EXPECT_FLOAT_EQ(g.faceMinDim, 40);
  EXPECT_FLOAT_EQ(g.browHalfSpan, 38);
  EXPECT_TRUE(g.contourTL.empty());
  EXPECT_FLOAT_EQ(g.faceCenter.x, 90);
  EXPECT_FLOAT_EQ(g.faceCenter.y, g.eyeMid.y + 0.22f * g.chinToBrow);  // below the eyes
}

TEST(BuildAnalysisFaceGeom, EyesUnderAPixelApartCentreButDoNotRotate) {
  FaceObservation f = faceWithBox(0, 0, 1, 1);
  f.landmarks = FaceLandmarkRegions{};
  f.landmarks->leftEye = {{0.5, 0.6}};
  f.landmarks->rightEye = {{0.504, 0.603}};  // 0.4 × 0.3 pixels away in a 100 × 100 raster
  AnalysisFaceGeom g = buildAnalysisFaceGeom(f, 100, 100);
  EXPECT_NEAR(g.eyeMid.x, 50.2f, 1e-4);
  EXPECT_NEAR(g.eyeMid.y, 100 - 60.15f, 1e-4);
  EXPECT_FLOAT_EQ(g.rightVec.x, 1);
  EXPECT_FLOAT_EQ(g.rightVec.y, 0);
}

TEST(BuildAnalysisFaceGeom, RolledFaceProjectsAlongTheFace) {
  // Rolled 90 degrees: the top of the head points to the image's right. In box coordinates
  // (y up) the eyes sit one above the other at x 0.6, the brows at x 0.75, the chin at x 0.05.
  FaceObservation f = faceWithBox(0, 0, 1, 1);
  f.landmarks = FaceLandmarkRegions{};
  FaceLandmarkRegions& r = *f.landmarks;
  r.leftEye = {{0.6, 0.7}};
  r.rightEye = {{0.6, 0.3}};
  r.leftEyebrow = {{0.75, 0.8}, {0.78, 0.65}};
  r.rightEyebrow = {{0.78, 0.35}, {0.75, 0.2}};
  r.faceContour = {{0.5, 0.98}, {0.2, 0.8}, {0.05, 0.5}, {0.2, 0.2}, {0.5, 0.02}};
  r.outerLips = {{0.25, 0.4}, {0.3, 0.5}, {0.25, 0.6}};
  r.nose = {{0.42, 0.45}, {0.4, 0.5}, {0.42, 0.55}};
  AnalysisFaceGeom g = buildAnalysisFaceGeom(f, 100, 100);
  EXPECT_NEAR(g.rightVec.x, 0, 1e-6);
  EXPECT_NEAR(g.rightVec.y, 1, 1e-6);
  EXPECT_NEAR(g.upVec.x, 1, 1e-6);
  EXPECT_NEAR(g.upVec.y, 0, 1e-6);
  EXPECT_NEAR(g.eyeMid.x, 60, 1e-4);
  EXPECT_NEAR(g.eyeMid.y, 50, 1e-4);
  EXPECT_NEAR(g.chinProj, 5 - 60, 1e-4);
  EXPECT_NEAR(g.browTopProj, 78 - 60, 1e-4);
  EXPECT_NEAR(g.mouthTopProj, 30 - 60, 1e-4);
  EXPECT_NEAR(g.noseBottomProj, 40 - 60, 1e-4);
  EXPECT_NEAR(g.faceW, 96, 1e-3);  // along the right vector: image rows 2 … 98
  EXPECT_NEAR(g.browHalfSpan, std::max(30.0f, 0.28f * 96), 1e-3);
  EXPECT_NEAR(g.chinToBrow, 73, 1e-3);
  EXPECT_NEAR(g.faceCenter.x, 60 - 0.22f * 73, 1e-3);  // towards the chin, sideways in the image
  EXPECT_NEAR(g.faceCenter.y, 50, 1e-3);
  ASSERT_EQ(g.contourTL.size(), 5u);
  EXPECT_NEAR(g.contourTL[0].x, 50, 1e-4);
  EXPECT_NEAR(g.contourTL[0].y, 2, 1e-4);
}

TEST(BuildAnalysisFaceGeom, NarrowContourKeepsAFloorOnTheWidth) {
  FaceObservation f = faceWithBox(0.1, 0.1, 0.8, 0.8);
  f.landmarks = FaceLandmarkRegions{};
  f.landmarks->faceContour = {{0.45, 0.6}, {0.48, 0.2}, {0.5, 0.0}, {0.52, 0.2}, {0.55, 0.6}};
  AnalysisFaceGeom g = buildAnalysisFaceGeom(f, 200, 200);
  EXPECT_FLOAT_EQ(g.faceW, 0.65f * 160);
  EXPECT_NEAR(g.chinProj, -(160 - 0.38f * 160), 1e-3);  // chin at the box bottom, eyes at 38 %
}

}  // namespace
}  // namespace quorvel::vision
