#include "face/face_landmarks.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/exit.h"
#include "frame/still_image.h"
#include "frame/timing.h"
#include "preview/preview.h"

namespace quorvel::vision {

namespace {

struct FoundFaces {
  int width = 0;
  int height = 0;
  std::vector<FaceObservation> faces;
};

// The faces of the image and its size; throws DriverFailure for a failed read or request.
FoundFaces findFaces(const std::string& input) {
  // The shape model is read in the background while the image decodes; a set-up error is
  // reported only once the image has been read, so a bad path is named first. A failure on the
  // way waits for that load as the landmarker goes out of scope.
  std::optional<FaceLandmarker> landmarker;
  std::string setupError;
  try {
    landmarker.emplace();
  } catch (const std::exception& error) {
    setupError = describeFailure(error);
  }
  std::string unreadable;
  std::optional<PixelBuffer> image = decodeStillImage(input, &unreadable);
  if (!image) throw failure("Failed to read input image: " + input + " (" + unreadable + ")");
  if (!landmarker) throw failure("face-landmarks failed: " + setupError);

  FoundFaces found{image->width(), image->height(), {}};
  try {
    AnalysisAnswer<std::vector<FaceObservation>> answer = landmarker->detectFaceLandmarks(*image);
    if (answer.outcome == AnalysisOutcome::failed) {
      throw failure("face-landmarks failed: " +
                    (answer.detail.empty() ? describeOutcome(answer.outcome) : describeFailure(answer.detail)));
    }
    if (answer.value) found.faces = std::move(*answer.value);
  } catch (const std::exception& error) {
    throw failure(std::string("face-landmarks failed: ") + describeFailure(error));
  }
  return found;
}

}  // namespace

namespace {

// The photo with every face's box and named points drawn.
std::string writeLandmarkPreview(PreviewOutput& preview, const std::string& input, const FaceLandmarksResult& result) {
  std::optional<PixelBuffer> photo = decodeStillImage(input);
  if (!photo) throw failure("Failed to read input image: " + input);
  std::vector<PreviewBox> boxes;
  std::vector<PreviewPoint> points;
  for (const FaceLandmarkEntry& face : result.faces) {
    boxes.push_back({face.face_box.x, face.face_box.y, face.face_box.width, face.face_box.height});
    FaceLandmarkEntry::forEachJsonField(face, [&](const char*, const auto& field) {
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<FaceLandmarkPoint>>) {
        if (field) points.push_back({field->x, field->y});
      }
    });
  }
  return writeMarkedPhoto(preview, *photo, boxes, points);
}

}  // namespace

void runFaceLandmarks(const Flags& flags) {
  RunClock clock;
  const std::string input = readText(flags, "input").value_or("");
  if (input.empty()) throw failure("Missing required --input <image_path>");
  std::optional<PreviewOutput> preview = claimPreview(flags, input);

  FoundFaces found = findFaces(input);
  if (found.faces.empty()) throw noFaceFailure();
  FaceLandmarksResult result;
  result.width = found.width;
  result.height = found.height;
  for (const FaceObservation& face : sortFacesByArea(std::move(found.faces))) {
    result.faces.push_back(buildFaceLandmarkEntry(face, result.width, result.height));
  }
  result.face_count = static_cast<int>(result.faces.size());
  if (preview) result.preview_path = writeLandmarkPreview(*preview, input, result);

  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
