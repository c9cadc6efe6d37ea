#include "face/face_landmarks.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/exit.h"
#include "frame/still_image.h"
#include "frame/timing.h"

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

void runFaceLandmarks(const Flags& flags) {
  RunClock clock;
  const std::string input = readText(flags, "input").value_or("");
  if (input.empty()) throw failure("Missing required --input <image_path>");

  FoundFaces found = findFaces(input);
  if (found.faces.empty()) throw noFaceFailure();
  FaceLandmarksResult result;
  result.width = found.width;
  result.height = found.height;
  for (const FaceObservation& face : sortFacesByArea(std::move(found.faces))) {
    result.faces.push_back(buildFaceLandmarkEntry(face, result.width, result.height));
  }
  result.face_count = static_cast<int>(result.faces.size());

  result.elapsed_ms = clock.elapsedMs();
  emitJSON(result);
}

}  // namespace quorvel::vision
