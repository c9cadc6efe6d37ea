// The fast reader of the shape model against dlib's own: the same landmarks on every Solvay face,
// and a clear refusal of files that are not a shape model.
#include <fstream>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/shape_model_file.h"
#include "frame/analysis.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

TEST(ShapeModelFile, GivesTheLandmarksOfDlibsOwnReader) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  const std::filesystem::path model = locateModelFile(kFaceShapeModel);
  dlib::shape_predictor fast = analysis_detail::readShapeModel(model);
  dlib::shape_predictor reference;
  dlib::deserialize(model.string()) >> reference;
  ASSERT_EQ(fast.num_parts(), 68u);

  cv::Mat gray = cv::imread(photo.string(), cv::IMREAD_GRAYSCALE), enlarged;
  cv::resize(gray, enlarged, cv::Size(), 2, 2, cv::INTER_LINEAR);
  dlib::cv_image<unsigned char> image(enlarged);
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  std::vector<dlib::rectangle> faces = detector(image);
  ASSERT_GE(faces.size(), 20u);
  for (const dlib::rectangle& face : faces) {
    dlib::full_object_detection a = fast(image, face), b = reference(image, face);
    for (unsigned long i = 0; i < 68; ++i) EXPECT_EQ(a.part(i), b.part(i)) << "point " << i;
  }
}

TEST(ShapeModelFile, RefusesWhatIsNotAShapeModel) {
  quorvel::testing::TempDir dir;
  const std::pair<const char*, std::string> cases[] = {
      {"empty.dat", ""}, {"text.dat", "not a model at all"}, {"short.dat", std::string("\x01\x01", 2)}};
  for (const auto& [name, content] : cases) {
    std::ofstream(dir / name, std::ios::binary) << content;
    EXPECT_THROW(analysis_detail::readShapeModel(dir / name), std::runtime_error) << name;
  }
  EXPECT_THROW(analysis_detail::readShapeModel(dir / "missing.dat"), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::vision
