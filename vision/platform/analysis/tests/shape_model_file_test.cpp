// The packed face models against dlib's own: the same landmarks on every Solvay face, the same
// faces found; packs that are stale, damaged or cannot be written; files that are not a model.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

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

namespace fs = std::filesystem;
using analysis_detail::loadFrontalFaceDetector;
using analysis_detail::loadShapeModel;
using analysis_detail::ShapeModelOrigin;
using analysis_detail::shapeModelPackPath;

// The Solvay photo enlarged twice (its faces are about 40 pixels), and dlib's faces on it.
struct SolvayFaces {
  cv::Mat enlarged;
  std::vector<dlib::rectangle> faces;
};

const SolvayFaces& solvayFaces(const fs::path& photo) {
  static const SolvayFaces faces = [&] {
    SolvayFaces f;
    cv::Mat gray = cv::imread(photo.string(), cv::IMREAD_GRAYSCALE);
    cv::resize(gray, f.enlarged, cv::Size(), 2, 2, cv::INTER_LINEAR);
    dlib::cv_image<unsigned char> image(f.enlarged);
    f.faces = dlib::get_frontal_face_detector()(image);
    return f;
  }();
  return faces;
}

void expectDlibsLandmarks(const analysis_detail::ShapeModel& model, const SolvayFaces& solvay) {
  dlib::shape_predictor reference;
  dlib::deserialize(locateModelFile(kFaceShapeModel).string()) >> reference;
  ASSERT_EQ(model.numParts(), 68u);
  dlib::cv_image<unsigned char> image(solvay.enlarged);
  for (const dlib::rectangle& face : solvay.faces) {
    dlib::full_object_detection a = model(image, face), b = reference(image, face);
    ASSERT_EQ(a.num_parts(), 68u);
    for (unsigned long i = 0; i < 68; ++i) EXPECT_EQ(a.part(i), b.part(i)) << "point " << i;
  }
}

TEST(ShapeModelPack, BuiltThenMappedBothGiveDlibsLandmarks) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  const SolvayFaces& solvay = solvayFaces(photo);
  ASSERT_GE(solvay.faces.size(), 20u);
  quorvel::testing::TempDir cache;
  const fs::path source = locateModelFile(kFaceShapeModel);
  {
    analysis_detail::ShapeModel built = loadShapeModel(source, cache.path() / "models");
    EXPECT_EQ(built.origin(), ShapeModelOrigin::rebuilt);
    EXPECT_TRUE(fs::is_regular_file(shapeModelPackPath(source, cache.path() / "models")));
    expectDlibsLandmarks(built, solvay);
  }
  analysis_detail::ShapeModel mapped = loadShapeModel(source, cache.path() / "models");
  EXPECT_EQ(mapped.origin(), ShapeModelOrigin::mapped);
  expectDlibsLandmarks(mapped, solvay);
}

// A pack built for one content is never used for another, and a damaged pack is rebuilt.
TEST(ShapeModelPack, StaleOrDamagedPacksAreRebuilt) {
  quorvel::testing::TempDir dir;
  const fs::path source = dir.path() / "shape.dat";
  fs::copy_file(locateModelFile(kFaceShapeModel), source);
  const fs::path pack = shapeModelPackPath(source, dir.path());
  ASSERT_EQ(loadShapeModel(source, dir.path()).origin(), ShapeModelOrigin::rebuilt);
  const auto packSize = fs::file_size(pack);

  // Touched but unchanged: the content's SHA-256 still matches, and the pack is stamped again.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  EXPECT_EQ(loadShapeModel(source, dir.path()).origin(), ShapeModelOrigin::mapped);
  EXPECT_EQ(loadShapeModel(source, dir.path()).origin(), ShapeModelOrigin::mapped);

  struct Damage {
    const char* what;
    std::function<void(std::fstream&)> apply;
  };
  const Damage damages[] = {
      {"magic",
       [](std::fstream& f) {
         f.seekp(0);
         f.write("XXXX", 4);
       }},
      {"a split index far out of range",
       [&](std::fstream& f) {
         // Header fields at 64: landmarks, cascades, trees, splits, features. The first split
         // follows the 96-byte header, the mean shape, the anchors and the offsets.
         f.seekg(64);
         uint32_t dims[5];
         f.read(reinterpret_cast<char*>(dims), sizeof dims);
         const std::streamoff at = 96 + 8ll * dims[0] + 12ll * dims[1] * dims[4];
         const uint32_t huge = 0x7fffffff;
         f.seekp(at);
         f.write(reinterpret_cast<const char*>(&huge), sizeof huge);
       }},
      // Damage that leaves every size and index valid: only a digest of the content shows it.
      {"the last leaf value",
       [&](std::fstream& f) {
         f.seekp(static_cast<std::streamoff>(packSize) - 4);
         const float changed = 12.5f;
         f.write(reinterpret_cast<const char*>(&changed), sizeof changed);
       }},
      {"one byte of the mean shape",
       [](std::fstream& f) {
         f.seekg(100);
         const char byte = static_cast<char>(f.get() ^ 0x10);
         f.seekp(100);
         f.put(byte);
       }},
  };
  for (const Damage& d : damages) {
    {
      std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
      d.apply(f);
    }
    EXPECT_EQ(loadShapeModel(source, dir.path()).origin(), ShapeModelOrigin::rebuilt) << d.what;
    EXPECT_EQ(fs::file_size(pack), packSize) << d.what;
  }
  fs::resize_file(pack, packSize / 2);
  EXPECT_EQ(loadShapeModel(source, dir.path()).origin(), ShapeModelOrigin::rebuilt) << "truncated";

  // New content under the same name: the old pack does not answer for it.
  std::ofstream(source, std::ios::binary | std::ios::trunc) << "not a model at all";
  EXPECT_THROW(loadShapeModel(source, dir.path()), std::runtime_error);
}

// A FIFO where the pack or the model should be is never opened for a blocking read: the pack is
// built again over it, the model is refused.
TEST(ShapeModelPack, FifosInPlaceOfModelFilesNeverBlock) {
  quorvel::testing::TempDir dir;
  const fs::path source = dir.path() / "shape.dat";
  fs::copy_file(locateModelFile(kFaceShapeModel), source);
  const fs::path pack = shapeModelPackPath(source, dir.path());
  ASSERT_EQ(::mkfifo(pack.c_str(), 0600), 0);
  EXPECT_EQ(loadShapeModel(source, dir.path()).origin(), ShapeModelOrigin::rebuilt);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pack)));

  const fs::path detector = dir.path() / "frontal_face_detector.pack";
  ASSERT_EQ(::mkfifo(detector.c_str(), 0600), 0);
  EXPECT_EQ(loadFrontalFaceDetector(dir.path()).num_detectors(), dlib::get_frontal_face_detector().num_detectors());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(detector)));

  const fs::path fifoSource = dir.path() / "fifo.dat";
  ASSERT_EQ(::mkfifo(fifoSource.c_str(), 0600), 0);
  try {
    loadShapeModel(fifoSource, dir.path() / "cache");
    ADD_FAILURE() << "a FIFO read as a model";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), fifoSource.string() + " is not a regular file");
  }
}

TEST(ShapeModelPack, AnUnwritableCacheStillGivesTheModel) {
  quorvel::testing::TempDir dir;
  // A cache folder below a plain file can be neither made nor written, whoever runs the test.
  std::ofstream(dir / "file") << "x";
  const fs::path cache = dir / "file" / "models";
  analysis_detail::ShapeModel model = loadShapeModel(locateModelFile(kFaceShapeModel), cache);
  EXPECT_EQ(model.origin(), ShapeModelOrigin::inMemory);
  EXPECT_EQ(model.numParts(), 68u);
  EXPECT_EQ(loadFrontalFaceDetector(cache).num_detectors(), dlib::get_frontal_face_detector().num_detectors());
}

TEST(ShapeModelPack, RefusesWhatIsNotAShapeModel) {
  quorvel::testing::TempDir dir;
  const std::pair<const char*, std::string> cases[] = {
      {"empty.dat", ""}, {"text.dat", "not a model at all"}, {"short.dat", std::string("\x01\x01", 2)}};
  for (const auto& [name, content] : cases) {
    std::ofstream(dir / name, std::ios::binary) << content;
    EXPECT_THROW(loadShapeModel(dir / name, dir.path() / "cache"), std::runtime_error) << name;
    EXPECT_FALSE(fs::exists(shapeModelPackPath(dir / name, dir.path() / "cache"))) << name;
  }
  EXPECT_THROW(loadShapeModel(dir / "missing.dat", dir.path()), std::runtime_error);
}

TEST(FaceDetectorCache, TheCachedDetectorFindsDlibsFaces) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  const SolvayFaces& solvay = solvayFaces(photo);
  quorvel::testing::TempDir cache;
  const fs::path file = cache.path() / "frontal_face_detector.pack";
  dlib::cv_image<unsigned char> image(solvay.enlarged);
  auto expectSameFaces = [&](dlib::frontal_face_detector detector, const char* when) {
    EXPECT_EQ(detector(image), solvay.faces) << when;
  };
  expectSameFaces(loadFrontalFaceDetector(cache.path()), "built");
  ASSERT_TRUE(fs::is_regular_file(file));
  const auto written = fs::last_write_time(file);
  expectSameFaces(loadFrontalFaceDetector(cache.path()), "read back");
  EXPECT_EQ(fs::last_write_time(file), written) << "an intact copy is not written again";
  {
    // One flipped byte in the payload: its SHA-256 no longer matches, the copy is rebuilt.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(1000);
    f.write(&c, 1);
  }
  expectSameFaces(loadFrontalFaceDetector(cache.path()), "after damage");
}

}  // namespace
}  // namespace quorvel::vision
