#include "frame/exit.h"

#include <cstdlib>

namespace quorvel::vision {

void failAndExit(const std::string& message, int code) {
  ErrorPayload payload;
  payload.error = message;
  emitJSON(payload);
  std::exit(code);
}

void failNoFaceAndExit(const std::string& message) {
  ErrorPayload payload;
  payload.error = message;
  payload.error_code = "no_face_detected";
  payload.faces = 0;
  emitJSON(payload);
  std::exit(2);
}

}  // namespace quorvel::vision
