// Faces on real photos: the 1927 Solvay conference photo against its 30 ground-truth boxes,
// landmark regions in their anatomical places on the astronaut, and no face where there is none.
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::overlap;
using analysis_testing::pixelBox;
using analysis_testing::readPhoto;

// The ground truth lists four corners per face as "row column" lines.
std::vector<cv::Rect2d> readGroundTruth(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<cv::Rect2d> boxes;
  std::string label;
  // Each record opens with a label token, which is read only to step over it; the four corner
  // pairs follow.
  while (in >> label) {
    // The extremes start inverted so that the first corner replaces all of them, and the corners
    // may come in any order.
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (int i = 0; i < 4; ++i) {
      double row = 0, col = 0;
      in >> row >> col;
      minX = std::min(minX, col), maxX = std::max(maxX, col);
      minY = std::min(minY, row), maxY = std::max(maxY, row);
    }
    // A record cut short leaves the stream failed, so its partial box is dropped and the outer
    // loop ends.
    if (in) boxes.emplace_back(minX, minY, maxX - minX, maxY - minY);
  }
  return boxes;
}

FaceLandmarker& landmarker() {
  // Built on first use and shared by the tests in this file, so the landmarker is constructed only
  // once per process.
  static FaceLandmarker instance;
  return instance;
}

TEST(FaceLandmarks, FindsTheSolvayFaces) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  QUORVEL_REAL_MEDIA_OR_SKIP(truthFile, "faces/ground_truth_detection.txt");
  std::vector<cv::Rect2d> truth = readGroundTruth(truthFile);
  // Checked first because the match threshold and the limit on false faces below both assume 30
  // boxes.
  ASSERT_EQ(truth.size(), 30u);
  cv::Mat image = readPhoto(photo);
  auto answer = landmarker().detectFaceLandmarks(bufferOf(image));
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;

  int matched = 0;
  // Marks detections already claimed by a truth box, so one large detection cannot count for two
  // neighbouring faces.
  std::vector<bool> used(answer.value->size(), false);
  for (const cv::Rect2d& t : truth) {
    for (size_t i = 0; i < answer.value->size(); ++i) {
      cv::Rect2d found = pixelBox((*answer.value)[i].boundingBox, image.cols, image.rows);
      // Takes the first free detection that overlaps enough, not the best one. For two 40-pixel
      // squares, a 15-pixel sideways offset gives 1000 / 2200 = 0.45 and matches, while 20 pixels
      // gives 800 / 2400 = 0.33 and does not.
      if (!used[i] && overlap(found, t) >= 0.4) {
        used[i] = true;
        ++matched;
        break;
      }
    }
  }
  // Up to five of the 30 faces may be missed, and at most 32 detections may be reported in all.
  EXPECT_GE(matched, 25) << "of " << answer.value->size() << " faces found";
  EXPECT_LE(answer.value->size(), truth.size() + 2) << "few false faces";
}

NormalizedPoint centroid(const std::vector<NormalizedPoint>& points) {
  NormalizedPoint c;
  // Dividing inside the loop means an empty region never divides by zero.
  for (const auto& p : points) c.x += p.x / points.size(), c.y += p.y / points.size();
  return c;
}

TEST(FaceLandmarks, RegionsSitInTheirPlacesOnTheAstronaut) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  cv::Mat image = readPhoto(photo);
  auto answer = landmarker().detectFaceLandmarks(bufferOf(image));
  ASSERT_TRUE(answer);
  // Must stop the test here, since front() on an empty list is undefined.
  ASSERT_FALSE(answer.value->empty());
  const FaceObservation& face = answer.value->front();
  // The face (brows to chin) lies about x 180…265, y 80…170 of the 512-pixel photo.
  cv::Rect2d box = pixelBox(face.boundingBox, image.cols, image.rows);
  EXPECT_GT(overlap(box, cv::Rect2d(180, 80, 85, 90)), 0.6) << box;
  EXPECT_GT(face.confidence, 0.5f);
  ASSERT_TRUE(face.landmarks);
  const FaceLandmarkRegions& r = *face.landmarks;
  // The sizes follow the 68-point layout, so a region cut at the wrong index fails here before its
  // position is compared.
  EXPECT_EQ(r.faceContour.size(), 17u);
  EXPECT_EQ(r.leftEye.size(), 6u);
  EXPECT_EQ(r.outerLips.size(), 12u);
  EXPECT_EQ(r.innerLips.size(), 8u);
  EXPECT_EQ(r.noseCrest.size(), 4u);
  // Normalised inside the box, y up: eyes above the nose above the mouth; left is image-left.
  NormalizedPoint leftEye = centroid(r.leftEye), rightEye = centroid(r.rightEye);
  NormalizedPoint nose = centroid(r.nose), lips = centroid(r.outerLips);
  EXPECT_LT(leftEye.x, rightEye.x);
  EXPECT_LT(centroid(r.leftEyebrow).x, centroid(r.rightEyebrow).x);
  // With y pointing up, the higher feature has the larger y.
  EXPECT_GT(leftEye.y, nose.y);
  EXPECT_GT(nose.y, lips.y);
  EXPECT_GT(centroid(r.leftEyebrow).y, leftEye.y);
  for (const auto& p : r.faceContour) {
    // Contour points may fall outside the box, by up to 30% of its size on each side.
    EXPECT_GT(p.x, -0.3);
    EXPECT_LT(p.x, 1.3);
    EXPECT_GT(p.y, -0.3);
    EXPECT_LT(p.y, 1.3);
  }
}

TEST(FaceLandmarks, NoFaceOnFaceFreeImages) {
  for (const char* name : {"apple.jpg", "graf1.png"}) {
    auto photo = quorvel::testing::findRealMedia(name);
    // Skipping leaves the whole test, so the remaining names are not tried either.
    if (!photo) GTEST_SKIP() << name << " is not installed";
    auto answer = landmarker().detectFaceLandmarks(bufferOf(readPhoto(*photo)));
    // Finding no face is a successful answer with an empty list, not a failure outcome.
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer.value->empty()) << name;
  }
}

TEST(FaceLandmarks, TinyAndBlankImagesGiveNoFaces) {
  // A buffer without pixels has its own outcome, unlike the blank images below, which succeed with
  // no faces.
  EXPECT_EQ(landmarker().detectFaceLandmarks(PixelBuffer{}).outcome, AnalysisOutcome::emptyImage);
  for (cv::Size size : {cv::Size(1, 1), cv::Size(2, 2), cv::Size(320, 240)}) {
    auto answer = landmarker().detectFaceLandmarks(bufferOf(cv::Mat(size, CV_8UC3, cv::Scalar(200, 200, 200))));
    ASSERT_TRUE(answer) << size;
    EXPECT_TRUE(answer.value->empty());
  }
}

}  // namespace
}  // namespace quorvel::vision
