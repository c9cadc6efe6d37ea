// The face models, kept ready to load fast. The 68-point face shape model: dlib's model file is 100 MB of
// variable-length numbers that take about a second to parse; the first run decodes it once into a pack of plain arrays
// (mean shape, feature anchors and offsets, splits, leaf vectors) in the model cache, and later runs map that pack and
// walk the trees straight from the mapping.
//
// The pack records the source file's size, modification time and SHA-256, and a CRC-32 of its own
// content. A pack is used when the size and time still match, or, after the source was touched,
// when its SHA-256 still does; otherwise, and when the pack is damaged (wrong magic, sizes that do
// not add up, an index out of range, any byte that no longer matches the CRC), it is rebuilt. When
// the cache cannot be written the pack is built in memory for the run. Model files and packs are
// read only when they are regular files, opened without blocking: a FIFO in a pack's place is
// built over, one in the model's place is refused ("<path> is not a regular file").
//
//   ShapeModel model = loadShapeModel(source, cacheDir);   // throws std::runtime_error
//   dlib::full_object_detection shape = model(image, faceBox);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/full_object_detection.h>
#include <dlib/opencv/cv_image.h>

namespace quorvel::vision::analysis_detail {

enum class ShapeModelOrigin {
  mapped,    // an up-to-date pack from the cache
  rebuilt,   // decoded from the source and written to the cache
  inMemory,  // decoded from the source; the cache could not be written
};

class ShapeModel {
 public:
  ShapeModel();
  ~ShapeModel();
  ShapeModel(ShapeModel&&) noexcept;
  ShapeModel& operator=(ShapeModel&&) noexcept;

  ShapeModelOrigin origin() const;
  unsigned long numParts() const;

  // The landmarks of the face in `box`, the same points dlib's own predictor gives.
  dlib::full_object_detection operator()(const dlib::cv_image<unsigned char>& image, const dlib::rectangle& box) const;

  struct State;

 private:
  friend ShapeModel loadShapeModel(const std::filesystem::path&, const std::filesystem::path&);
  std::unique_ptr<State> state_;
};

// dlib's frontal face detector, kept in `cacheDir` as dlib's own plain serialisation (with the
// dlib version it came from and a SHA-256 of its bytes) instead of being decoded again from the
// compressed copy built into dlib, which costs a third of a second. A missing, damaged or
// foreign copy is rebuilt; when the cache cannot be written the detector is simply built.
dlib::frontal_face_detector loadFrontalFaceDetector(const std::filesystem::path& cacheDir);

// The model of `source` through its pack in `cacheDir` (created when missing). Throws
// std::runtime_error when the source cannot be read or is not a shape model of the known format.
ShapeModel loadShapeModel(const std::filesystem::path& source, const std::filesystem::path& cacheDir);

// Where loadShapeModel keeps the pack of `source`.
std::filesystem::path shapeModelPackPath(const std::filesystem::path& source, const std::filesystem::path& cacheDir);

}  // namespace quorvel::vision::analysis_detail
