/*
 * Turns whatever escapes a driver into one JSON error record and an exit status. runDriverToStatus
 * reduces the failure to a message and a status, then calls one of two exits that emit the record
 * and end the process. Only a driver that finishes normally lets it return.
 */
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

// A case-sensitive substring search, so text around the words does not matter; unmatched text
// comes back unchanged.
std::string describeFailure(const std::string& text) {
  // OpenCV's allocator reports "Failed to allocate N bytes" and "Insufficient memory"; a
  // bad_alloc passed on as another error keeps only its text.
  for (const char* words : {"Failed to allocate", "Insufficient memory", "std::bad_alloc"}) {
    if (text.find(words) != std::string::npos) return "out of memory";
  }
  return text;
}

std::string describeFailure(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "out of memory";
  return describeFailure(std::string(error.what()));
}

int runDriverToStatus(const std::string& subcommand, const std::function<void()>& driver) {
  DriverFailure failed;
  try {
    driver();
    return jsonEncodingFailed() ? 1 : 0;
  } catch (const DriverFailure& reported) {
    failed = reported;
  } catch (const std::bad_alloc&) {
    // This handler must precede the std::exception one, which would also catch bad_alloc.
    failed = failure(subcommand + " failed: out of memory");
  } catch (const std::exception& error) {
    failed = failure(subcommand + " failed: " + describeFailure(error));
  } catch (...) {
    failed = failure(subcommand + " failed: unknown error");
  }
  // Neither exit returns, so the second call is reached only for other statuses.
  if (failed.status == kNoFaceStatus) failNoFaceAndExit(failed.message);
  failAndExit(failed.message, failed.status);
}

}  // namespace quorvel::vision
