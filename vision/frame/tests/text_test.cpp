/*
 * Tests asciiLowercase on chosen strings, then on all 256 byte values against a separately
 * computed result.
 */
#include "frame/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::vision {
namespace {

TEST(AsciiLowercase, OnlyTheAsciiCapitalsChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Lips", "lips"},
      {"NO_MOTION", "no_motion"},
      {".MP4", ".mp4"},
      {" Skin\n", " skin\n"},
      {"@[`{", "@[`{"},                  // the neighbours of A-Z and a-z
      {"\xC3\x84PFEL", "\xC3\x84pfel"},  // UTF-8 bytes are left as they are
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(asciiLowercase(text), want) << text;
}

TEST(AsciiLowercase, EveryByteValue) {
  // Includes byte 0, so the size check below also catches a result cut at a NUL.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string lowered = asciiLowercase(all);
  ASSERT_EQ(lowered.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const int want = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    // Where char is signed, byte 200 would otherwise read as -56 and not match.
    EXPECT_EQ(static_cast<unsigned char>(lowered[static_cast<size_t>(b)]), want) << "byte " << b;
  }
}

}  // namespace
}  // namespace quorvel::vision
