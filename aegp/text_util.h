// Small text helpers of the plug-in: blank trimming, ASCII lower-casing, a comparison whose time
// does not depend on where two texts differ, and compact JSON that never throws.
// Included only by QuorvelAEGP.cpp (the plug-in's one unit) and its tests.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::aegp {

// Without leading and trailing space, tab, carriage return and line feed.
inline std::string trimAscii(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Only A-Z change; bytes above 127 are left as they are.
inline std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// False when the lengths differ; otherwise every byte pair is compared, so the time taken says
// nothing about where a wrong token first differs.
inline bool constantTimeEquals(const std::string& presented, const std::string& expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

// Compact JSON text; a fixed error object when the value cannot be written (text that is not
// valid UTF-8).
inline std::string serializeJsonObject(const nlohmann::json& object) {
  try {
    return object.dump();
  } catch (...) {
    return "{\"ok\":false,\"error\":\"JSON serialization failed\"}";
  }
}

}  // namespace quorvel::aegp
