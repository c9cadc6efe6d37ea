// The shared face search against dlib's own detector on real photos: the same detections (boxes,
// scores, filters, order) whatever the number of workers and with or without the wide-register
// filters, and fewer levels leaving out only the large faces.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/face_search.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_detail::faceSearchLevels;
using analysis_detail::faceSearchLevelScale;
using analysis_detail::FaceSearchOptions;
using analysis_detail::searchFaces;

const dlib::frontal_face_detector& detector() {
  static const dlib::frontal_face_detector instance = dlib::get_frontal_face_detector();
  return instance;
}

std::vector<dlib::rect_detection> dlibsFaces(const cv::Mat& gray) {
  dlib::frontal_face_detector copy = detector();
  std::vector<dlib::rect_detection> found;
  copy(dlib::cv_image<unsigned char>(gray), found);
  return found;
}

void expectSameDetections(const std::vector<dlib::rect_detection>& ours,
                          const std::vector<dlib::rect_detection>& dlibs) {
  ASSERT_EQ(ours.size(), dlibs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].rect, dlibs[i].rect) << "detection " << i;
    EXPECT_EQ(ours[i].detection_confidence, dlibs[i].detection_confidence) << "detection " << i;
    EXPECT_EQ(ours[i].weight_index, dlibs[i].weight_index) << "detection " << i;
  }
}

cv::Mat grayPhoto(const std::filesystem::path& path, double scale) {
  cv::Mat gray = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  if (scale != 1.0 && !gray.empty()) cv::resize(gray, gray, cv::Size(), scale, scale, cv::INTER_LINEAR);
  return gray;
}

struct PhotoCase {
  const char* name;
  double scale;
  size_t minFaces;  // a few at least, so the comparison is not of two empty lists
};

TEST(FaceSearch, GivesDlibsDetectionsWithAnyNumberOfWorkers) {
  const PhotoCase cases[] = {
      {"faces/1280px-Solvay_conference_1927.png", 2.0, 20},  // faces of 40 pixels, many levels
      {"skimage/astronaut.png", 1.0, 1},                     // one large face
      {"messi5.jpg", 2.0, 1},                                // a face of 40 pixels among players
  };
  int compared = 0;
  for (const PhotoCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto photo = quorvel::testing::findRealMedia(c.name);
    if (!photo) continue;
    ++compared;
    cv::Mat gray = grayPhoto(*photo, c.scale);
    ASSERT_FALSE(gray.empty());
    const std::vector<dlib::rect_detection> reference = dlibsFaces(gray);
    ASSERT_GE(reference.size(), c.minFaces);
    const struct {
      unsigned workers;
      bool wide;
    } settings[] = {{1, false}, {1, true}, {2, true}, {3, false}, {16, true}};
    for (const auto& s : settings) {
      SCOPED_TRACE(::testing::Message() << s.workers << " workers, wide registers " << s.wide);
      FaceSearchOptions options;
      options.workers = s.workers;
      options.wideRegisters = s.wide;
      expectSameDetections(searchFaces(detector(), dlib::cv_image<unsigned char>(gray), options), reference);
    }
  }
  if (compared == 0) GTEST_SKIP() << "neither visp-images-data nor opencv-doc nor scikit-image's photos are installed";
}

// Every response, not only those that reach a threshold: the wide filters take eight columns at a
// time and the last few in masked lanes, so the photo is cut to widths whose feature planes end at
// every place within a block of eight, and each plane is filtered by each of the detector's filters.
TEST(FaceSearch, WideRegisterFiltersGiveDlibsResponsesBitForBit) {
  if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "this processor has no 256-bit registers";
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  cv::Mat gray = grayPhoto(photo, 1.0);
  ASSERT_FALSE(gray.empty());
  for (int cells = 24; cells < 32; ++cells) {
    cv::Mat cut = gray(cv::Rect(300, 300, cells * 8 + 3, 150)).clone();
    for (unsigned long f = 0; f < detector().num_detectors(); ++f) {
      SCOPED_TRACE(::testing::Message() << cut.cols << " pixels wide, filter " << f);
      auto wide = analysis_detail::faceFilterResponses(detector(), dlib::cv_image<unsigned char>(cut), f, true);
      auto plain = analysis_detail::faceFilterResponses(detector(), dlib::cv_image<unsigned char>(cut), f, false);
      ASSERT_EQ(wide.area, plain.area);
      ASSERT_FALSE(plain.area.is_empty());
      long differing = 0;
      for (long r = plain.area.top(); r <= plain.area.bottom(); ++r) {
        for (long c = plain.area.left(); c <= plain.area.right(); ++c)
          differing += wide.values[r][c] != plain.values[r][c];
      }
      EXPECT_EQ(differing, 0) << "of " << plain.area.area() << " responses";
    }
  }
}

TEST(FaceSearch, FewerLevelsLeaveOutOnlyTheLargeFaces) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "skimage/astronaut.png");
  cv::Mat gray = grayPhoto(photo, 2.0);
  const std::vector<dlib::rect_detection> all = dlibsFaces(gray);
  ASSERT_EQ(all.size(), 1u);
  // Enlarged twice, the face is about 180 pixels: levels 0 to 2 search windows of 80 to 115
  // pixels and see nothing; the face needs the levels whose window comes near its size.
  FaceSearchOptions options;
  options.workers = 2;
  options.maxLevels = 3;
  EXPECT_TRUE(searchFaces(detector(), dlib::cv_image<unsigned char>(gray), options).empty());
  options.maxLevels = faceSearchLevels(detector(), gray.cols, gray.rows);
  expectSameDetections(searchFaces(detector(), dlib::cv_image<unsigned char>(gray), options), all);
}

TEST(FaceSearch, LevelsFollowTheDetectorsPyramid) {
  // The pyramid steps down by 5/6 until a level would be smaller than 64 pixels.
  EXPECT_EQ(faceSearchLevels(detector(), 64, 64), 1u);
  EXPECT_EQ(faceSearchLevels(detector(), 80, 80), 2u);
  EXPECT_EQ(faceSearchLevels(detector(), 2560, 1852), 19u);
  EXPECT_NEAR(faceSearchLevelScale(6), 0.3349, 1e-4);
}

TEST(FaceSearch, EmptyAndTinyImagesHaveNoFaces) {
  for (cv::Size size : {cv::Size(0, 0), cv::Size(1, 1), cv::Size(40, 30)}) {
    cv::Mat gray(size, CV_8UC1, cv::Scalar(128));
    FaceSearchOptions options;
    options.workers = 2;
    EXPECT_TRUE(searchFaces(detector(), dlib::cv_image<unsigned char>(gray), options).empty()) << size;
  }
}

}  // namespace
}  // namespace quorvel::vision
