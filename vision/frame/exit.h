// How a run ends: the error record, the failure a driver throws and the two failure exits.
//
// Exit statuses: 0 success, 1 every reported failure, 2 no face found. Drivers never end the
// process themselves: they throw a DriverFailure (or let an error escape), the stack unwinds
// (background work is waited for, partial files are removed) and runDriverToStatus writes the
// one ErrorPayload line and exits, so a run never prints twice.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "frame/json.h"

namespace quorvel::vision {

struct ErrorPayload {
  bool ok = false;
  std::string error;
  std::optional<std::string> error_code;
  std::optional<int> faces;
  QUORVEL_JSON_FIELDS(ok, error, error_code, faces)
};

inline constexpr const char* kNoFaceMessage = "No face found in the visible image.";
inline constexpr int kFailureStatus = 1;
inline constexpr int kNoFaceStatus = 2;

// A failure a driver reports: its message exactly as the error line carries it, and the status.
// Status kNoFaceStatus writes the no-face record ("no_face_detected", faces 0). It is no
// std::exception, so a driver's own catch of std::exception (which adds its "<subcommand>
// failed: " prefix) lets it pass unchanged.
struct DriverFailure {
  std::string message;
  int status = kFailureStatus;
};

// The plain failure: the message, status 1.
inline DriverFailure failure(std::string message) { return {std::move(message), kFailureStatus}; }
// No face where the target needs one: the no-face record, status 2.
inline DriverFailure noFaceFailure() { return {kNoFaceMessage, kNoFaceStatus}; }

[[noreturn]] void failAndExit(const std::string& message, int code = kFailureStatus);
[[noreturn]] void failNoFaceAndExit(const std::string& message = kNoFaceMessage);

// An error's description as the run's error line gives it: "out of memory" for every way of
// running out (std::bad_alloc, a library's failed allocation), the error's own text otherwise.
std::string describeFailure(const std::exception& error);
// The same for a description passed on as text (an analysis request's detail).
std::string describeFailure(const std::string& text);

// Runs a subcommand's driver and returns the process status: 0, or 1 when its answer had to be
// the "JSON encoding failed: " line. A DriverFailure ends the run through failAndExit (or
// failNoFaceAndExit for status 2) with its message as it stands; whatever else escapes ends it
// through failAndExit with "<subcommand> failed: <description>" ("out of memory" for
// std::bad_alloc, "unknown error" for what is not a std::exception), so every run answers with
// one line. Either way the driver's stack is unwound before the line is written.
int runDriverToStatus(const std::string& subcommand, const std::function<void()>& driver);

}  // namespace quorvel::vision
