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
  std::exit(kNoFaceStatus);
}

int runDriverToStatus(const std::string& subcommand, const std::function<void()>& driver) {
  DriverFailure failed;
  try {
    driver();
    return jsonEncodingFailed() ? 1 : 0;
  } catch (const DriverFailure& reported) {
    failed = reported;
  } catch (const std::bad_alloc&) {
    failed = failure(subcommand + " failed: out of memory");
  } catch (const std::exception& error) {
    failed = failure(subcommand + " failed: " + error.what());
  } catch (...) {
    failed = failure(subcommand + " failed: unknown error");
  }
  if (failed.status == kNoFaceStatus) failNoFaceAndExit(failed.message);
  failAndExit(failed.message, failed.status);
}

}  // namespace quorvel::vision
