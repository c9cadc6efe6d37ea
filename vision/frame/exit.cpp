#include "frame/exit.h"

#include <cstdlib>
#include <exception>
#include <new>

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

int runDriverToStatus(const std::string& subcommand, const std::function<void()>& driver) {
  std::string escaped;
  try {
    driver();
    return jsonEncodingFailed() ? 1 : 0;
  } catch (const std::bad_alloc&) {
    escaped = "out of memory";
  } catch (const std::exception& error) {
    escaped = error.what();
  } catch (...) {
    escaped = "unknown error";
  }
  failAndExit(subcommand + " failed: " + escaped);
}

}  // namespace quorvel::vision
