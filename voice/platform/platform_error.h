// The failure every voice platform layer raises: a description written for a person, which the
// program reports after "Voice typing stopped: ".
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::voice {

class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace quorvel::voice
