// The HOG face search shared among threads. dlib's frontal face detector spends its time on one
// image pyramid: the HOG features of every level and the detector's filters run over them. The
// levels are independent once their images exist, so workers take them in turn (the largest
// first) and the detections are merged exactly as the detector merges them: the same boxes, the
// same scores, in the same order as `detector(image, found)` on the whole image.
//
//   FaceSearchOptions options;
//   options.workers = 2;
//   std::vector<dlib::rect_detection> faces = searchFaces(detector, dlib::cv_image<unsigned char>(gray), options);
#pragma once

#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

namespace quorvel::vision::analysis_detail {

struct FaceSearchOptions {
  // Threads searching, the caller's included. Level 0 holds about a third of the work, so more
  // than three or four gain little.
  unsigned workers = 1;
  // Pyramid levels searched at most, from the image's own size down (0: the detector's own
  // limit). A caller that has already searched a reduced copy of the image leaves out the levels
  // that copy covered.
  unsigned long maxLevels = 0;
  // Run the detector's filters on 256-bit registers when the processor has them (the same
  // responses, bit for bit, in about half the instructions); off, dlib's own filtering runs.
  bool wideRegisters = true;
};

// Faces of `image` as dlib's detector finds them, within the levels the options allow. Throws
// what the detector would throw (std::bad_alloc); a worker's failure ends the search.
std::vector<dlib::rect_detection> searchFaces(const dlib::frontal_face_detector& detector,
                                              const dlib::cv_image<unsigned char>& image,
                                              const FaceSearchOptions& options);

// The responses of the detector's filter `filter` over the HOG features of `image` itself (the
// pyramid's first level) and the area where they are whole, as the search thresholds them: on
// 256-bit registers when `wideRegisters` (and the processor has them), else by dlib.
struct FaceFilterResponses {
  dlib::array2d<float> values;
  dlib::rectangle area;
};
FaceFilterResponses faceFilterResponses(const dlib::frontal_face_detector& detector,
                                        const dlib::cv_image<unsigned char>& image, unsigned long filter,
                                        bool wideRegisters);

// Levels of the detector's pyramid on an image of `width` × `height` pixels.
unsigned long faceSearchLevels(const dlib::frontal_face_detector& detector, long width, long height);

// The scale of pyramid level `level` relative to the image (the detector steps down by 5/6).
double faceSearchLevelScale(unsigned long level);

// Worker threads this process can use: the cores it may run on, at most `cap`.
unsigned usableWorkers(unsigned cap);

}  // namespace quorvel::vision::analysis_detail
