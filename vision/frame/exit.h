// How a run ends: the error record, the two failure exits and the error type drivers catch.
//
// Exit statuses: 0 success, 1 every reported failure, 2 no face found. Each failure writes one
// ErrorPayload line through emitJSON and ends the process at once, so a run never prints twice.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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

[[noreturn]] void failAndExit(const std::string& message, int code = 1);
[[noreturn]] void failNoFaceAndExit(const std::string& message = kNoFaceMessage);

// Runs a subcommand's driver and returns the process status: 0, or 1 when its answer had to be
// the "JSON encoding failed: " line. Drivers report their own failures; whatever one still lets
// escape ends the run through failAndExit with "<subcommand> failed: <description>" ("out of
// memory" for std::bad_alloc, "unknown error" for what is not a std::exception), so every run
// answers with one line.
int runDriverToStatus(const std::string& subcommand, const std::function<void()>& driver);

// An error raised by the tool's own code or a platform layer: a domain, a code and the
// description that reaches the output after the driver's "<subcommand> failed: " prefix.
class VisionError : public std::runtime_error {
 public:
  VisionError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

inline constexpr const char* kVisionErrorDomain = "QuorvelVision";

}  // namespace quorvel::vision
