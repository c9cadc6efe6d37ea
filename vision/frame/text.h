// Small text helpers the drivers share.
#pragma once

#include <string>

namespace quorvel::vision {

// The text with A-Z turned into a-z; every other byte (digits, punctuation, UTF-8) unchanged, so
// the result never depends on the locale.
std::string asciiLowercase(std::string text);

}  // namespace quorvel::vision
