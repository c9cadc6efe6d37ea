/*
 * Changes its own by-value copy: 'C' - 'A' + 'a' is 'c'.
 */
#include "frame/text.h"

namespace quorvel::vision {

std::string asciiLowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace quorvel::vision
