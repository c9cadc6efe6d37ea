#include "face/face_landmarks.h"

#include <exception>
#include <optional>
#include <string>

#include "frame/exit.h"
#include "frame/still_image.h"
#include "frame/timing.h"

namespace quorvel::vision {

void runFaceLandmarks(const Flags& flags) {
  RunClock clock;
  const std::string input = readText(flags, "input").value_or("");
  if (input.empty()) failAndExit("Missing required --input <image_path>");
  // The shape model is read in the background while the image decodes; a set-up error is
  // reported only once the image has been read, so a bad path is named first.
  std::optional<FaceLandmarker> landmarker;
  std::string setupError;
  try {
    landmarker.emplace();
  } catch (const std::exception& error) {
    setupError = error.what();
  }
  std::string unreadable;
  std::optional<PixelBuffer> image = decodeStillImage(input, &unreadable);
  if (!image) failAndExit("Failed to read input image: " + input + " (" + unreadable + ")");
  if (!landmarker) failAndExit("face-landmarks failed: " + setupError);

  std::vector<FaceObservation> faces;
  try {
    AnalysisAnswer<std::vector<FaceObservation>> answer = landmarker->detectFaceLandmarks(*image);
    if (answer.outcome == AnalysisOutcome::failed) {
      failAndExit("face-landmarks failed: " + (answer.detail.empty() ? describeOutcome(answer.outcome) : answer.detail));
    }
    if (answer.value) faces = std::move(*answer.value);
  } catch (const std::exception& error) {
    failAndExit(std::string("face-landmarks failed: ") + error.what());
  }
  if (faces.empty()) failNoFaceAndExit();

  FaceLandmarksResult result;
  result.width = image->width();
  result.height = image->height();
  for (const FaceObservation& face : sortFacesByArea(std::move(faces))) {
    result.faces.push_back(buildFaceLandmarkEntry(face, result.width, result.height));
  }
  result.face_count = static_cast<int>(result.faces.size());
  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
