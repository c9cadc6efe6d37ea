// The error type of the tool's own code and its platform layers: a domain, a code and the
// description that reaches the output after the driver's "<subcommand> failed: " prefix.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel::vision {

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
