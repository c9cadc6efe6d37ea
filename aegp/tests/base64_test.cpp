/*
 * Checks base64Encode against fixed input and output pairs, then by decoding its output with a
 * small decoder kept in the test itself. Both tests go through one helper that passes the length
 * explicitly, so zero bytes inside the input count as data. The decoder uses nothing from the
 * encoder, so an encoding error cannot cancel itself out.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::aegp {
namespace {

std::string encode(const std::string& bytes) {
  return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Base64, StandardVectorsAndPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two alphabet letters and bytes with the high bit set.
      {"\xfb\xff\xbf", "+/+/"},
      {"\xff", "/w=="},
      {"\xff\xfe", "//4="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode(in), out) << out;
}

TEST(Base64, EveryByteValueSurvivesADecode) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Divided by 3 these lengths leave 2, 0 and 1, which covers one, no and two padding signs; 254
  // bytes give 85 groups (340 characters), 256 give 86 (344).
  for (size_t len : {size_t{254}, size_t{255}, size_t{256}}) {
    const std::string text = encode(all.substr(0, len));
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // A plain decoder written from the alphabet's order.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string back;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
      if (c == '=') break;
      acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(c));
      bits += 6;
      // Fewer than 8 bits remain after each character, so old bits may fall off the top of acc
      // unharmed; the zero bits before the padding are dropped.
      if (bits >= 8) {
        bits -= 8;
        back += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    EXPECT_EQ(back, all.substr(0, len));
  }
}

}  // namespace
}  // namespace quorvel::aegp
