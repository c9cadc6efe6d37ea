// quorvel-vision face-landmarks --input <image> [--preview marked.png]: the faces of one still image, largest first,
// each with its box and named points (pixels, top-left origin) for placing nulls and effects.
//
// Points a caller can rely on (left = the one with the smaller x):
//   left_eye, right_eye, nose_center, lips_center  the centroids of their regions;
//   nose_left / nose_right, mouth_left / mouth_right  the leftmost and rightmost points of the
//     nose and outer-lip outlines; nose_width, mouth_width  the distance between those two;
//   eye_radius  half the horizontal extent of an eye outline, averaged over the eyes found;
//   cheek_left / cheek_right  the contour 1/16 of the way in from each end (beside the
//     cheekbones); jaw_left / jaw_right  a quarter of the way in (the jaw angles); chin  the
//     lowest contour point.
// A missing region leaves its points out; its widths and radius are then 0.
// Exit: 0 with the result, 1 for bad input or a failed request, 2 when no face is found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/analysis.h"
#include "frame/flags.h"
#include "frame/json.h"

namespace quorvel::vision {

struct FaceLandmarkPoint {
  double x = 0;
  double y = 0;
  QUORVEL_JSON_FIELDS(x, y)
};

struct FaceLandmarkBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  QUORVEL_JSON_FIELDS(x, y, width, height)
};

struct FaceLandmarkEntry {
  FaceLandmarkBox face_box;
  std::optional<FaceLandmarkPoint> left_eye;
  std::optional<FaceLandmarkPoint> right_eye;
  double eye_radius = 0;
  std::optional<FaceLandmarkPoint> nose_center;
  std::optional<FaceLandmarkPoint> nose_left;
  std::optional<FaceLandmarkPoint> nose_right;
  double nose_width = 0;
  std::optional<FaceLandmarkPoint> lips_center;
  std::optional<FaceLandmarkPoint> mouth_left;
  std::optional<FaceLandmarkPoint> mouth_right;
  double mouth_width = 0;
  std::optional<FaceLandmarkPoint> jaw_left;
  std::optional<FaceLandmarkPoint> jaw_right;
  std::optional<FaceLandmarkPoint> cheek_left;
  std::optional<FaceLandmarkPoint> cheek_right;
  std::optional<FaceLandmarkPoint> chin;
  QUORVEL_JSON_FIELDS(face_box, left_eye, right_eye, eye_radius, nose_center, nose_left, nose_right, nose_width,
                      lips_center, mouth_left, mouth_right, mouth_width, jaw_left, jaw_right, cheek_left, cheek_right,
                      chin)
};

struct FaceLandmarksResult {
  bool ok = true;
  int width = 0;
  int height = 0;
  int face_count = 0;
  std::vector<FaceLandmarkEntry> faces;
  std::optional<std::string> preview_path;  // the --preview picture, when one was asked for
  int64_t elapsed_ms = 0;
  QUORVEL_JSON_FIELDS(ok, width, height, face_count, faces, preview_path, elapsed_ms)
};

// Region points in image pixels, top-left origin: (imgW · (bx + bw · px), imgH − imgH · (by + bh · py)).
std::vector<FaceLandmarkPoint> regionTopLeftPoints(const std::vector<NormalizedPoint>& region,
                                                   const NormalizedRect& faceBox, double imgW, double imgH);

// The mean of the points, each coordinate rounded to 2 decimals; nothing for no points.
std::optional<FaceLandmarkPoint> centroidPoint(const std::vector<FaceLandmarkPoint>& points);

// The faces sorted by box area, largest first; equal areas keep their order.
std::vector<FaceObservation> sortFacesByArea(std::vector<FaceObservation> faces);

// One face's entry for an image of imgW × imgH pixels.
FaceLandmarkEntry buildFaceLandmarkEntry(const FaceObservation& face, int imgW, int imgH);

void runFaceLandmarks(const Flags& flags);

}  // namespace quorvel::vision
