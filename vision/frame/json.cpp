/*
 * Turns text and numbers into JSON tokens and writes a finished answer to stdout as one line.
 * Strings come out as well-formed UTF-8 whatever bytes go in, while non-finite numbers are refused
 * by throwing JsonEncodingError. A process-wide flag records that some encoding failed, for
 * callers to query later. Writing first asks beginAnswer() for leave, and ends the process if the
 * output cannot be delivered.
 */
#include "frame/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "frame/stop_signals.h"

namespace quorvel::vision {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when it is malformed.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length;
  unsigned int minimum;
  unsigned int codepoint;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codepoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codepoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codepoint = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, so byte(i + k) never reads past the end of a cut-off sequence.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codepoint = (codepoint << 6) | (byte(i + k) & 0x3F);
  }
  // The bit pattern alone is not enough: C0 80 decodes to 0, below the two-byte minimum of 0x80,
  // so it is refused as overlong, as are surrogates and values above 0x10FFFF.
  if (codepoint < minimum || codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '/':
        out += "\\/";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
      ++i;
      continue;
    }
    size_t length = utf8SequenceLength(text, i);
    // A malformed sequence yields U+FFFD and skips one byte only, so a valid character right after
    // a bad byte is still kept.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

std::string jsonNumber(double value, std::string_view where) {
  if (!std::isfinite(value)) {
    throw JsonEncodingError("the number in " + std::string(where) + " is not finite (" +
                            (std::isnan(value) ? "nan"
                             : value > 0       ? "inf"
                                               : "-inf") +
                            ")");
  }
  // Negative zero compares equal to 0, so only signbit can keep its sign.
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  // Shortest round-trip digits, then laid out the way JavaScript prints numbers.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int k = static_cast<int>(digits.size());
  int n = exponent + 1;  // value = 0.d1d2...dk × 10^n

  // The k digits are placed by n: 1500 has digits 15, k = 2, n = 4 and gains two zeros; 12.5 has n
  // = 2, so the point follows two digits; 0.05 has n = -1, so one zero follows "0."; 1e21 has n =
  // 22 and prints as 1e+21.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace {
bool g_encodingFailed = false;
}  // namespace

void noteJsonEncodingFailure() { g_encodingFailed = true; }
bool jsonEncodingFailed() { return g_encodingFailed; }

void writeJsonLine(const std::string& text) {
  // When beginAnswer() returns false this call never returns; pause() comes back after a handled
  // signal, hence the loop.
  if (!beginAnswer()) {
    for (;;) ::pause();
  }
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The earlier result stands last in each &&, so the newline and the flush are still attempted
  // after a failure; the flush reveals errors that buffering had hidden.
  written = std::fputc('\n', stdout) != EOF && written;
  written = std::fflush(stdout) == 0 && written;
  // Nobody reads the answer any more (a closed pipe, a full disk): the status is all that is left.
  if (!written) std::exit(1);
}

}  // namespace quorvel::vision
