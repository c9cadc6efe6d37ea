/*
 * Turns the command line into a map from flag name to text, converts values when they are asked
 * for, and reports the names that were not asked for. The typed readers go through readText, which
 * notes the name as read whether or not it was given. That set of read names decides which flags
 * are unknown and also supplies the candidates for spelling suggestions. The warning therefore has
 * to be built after the reads are done: a flag read later would still be listed as unknown.
 */
#include "frame/flags.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "frame/text.h"

namespace quorvel::vision {
namespace {

bool startsWithDashes(const std::string& token) { return token.size() >= 2 && token[0] == '-' && token[1] == '-'; }

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Levenshtein distance kept in a single row: after pass i, row[j] is the cost of turning the first
// i characters of a into the first j of b. A swap of neighbours counts as two edits, so "widht" is
// 2 away from "width".
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous pass's row[j - 1], which the inner loop has already overwritten by the
    // time it is needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The name that was read nearest to a misspelt one: within two edits (a third of the name for
// long names), case aside; the first of equally near names.
std::optional<std::string> nearestReadName(const Flags& flags, const std::string& given) {
  const std::string lowered = asciiLowercase(given);
  // Names of up to 8 characters allow 2 edits, and one of 12 allows 4.
  const size_t allowed = std::max<size_t>(2, lowered.size() / 3);
  std::optional<std::string> best;
  size_t bestDistance = allowed + 1;
  for (const std::string& name : flags.namesRead()) {
    size_t distance = editDistance(lowered, name);
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

// How to write what the user meant: "--name value" for "--name=value", else the nearest name.
std::optional<std::string> suggestionFor(const Flags& flags, const std::string& given) {
  size_t equals = given.find('=');
  if (equals != std::string::npos) {
    std::optional<std::string> name = nearestReadName(flags, given.substr(0, equals));
    std::string value = given.substr(equals + 1);
    // "--widht=40" becomes "--width 40" when "width" has been read. If the part before "=" is near
    // no read name, the whole text is tried below.
    if (name) return "--" + *name + " " + (value.empty() ? "value" : value);
  }
  std::optional<std::string> name = nearestReadName(flags, given);
  if (name) return "--" + *name;
  return std::nullopt;
}

}  // namespace

Flags parseFlags(const std::vector<std::string>& arguments) {
  Flags flags;
  size_t i = 0;
  while (i < arguments.size()) {
    const std::string& token = arguments[i];
    if (!startsWithDashes(token)) {
      ++i;
      continue;
    }
    std::string name = token.substr(2);
    // A flag at the end, or followed by another flag, is a switch and stores "true". A single dash
    // does not count as a flag, so "--offset -5" keeps "-5" as its value. When a flag is repeated,
    // the last one wins.
    if (i + 1 >= arguments.size() || startsWithDashes(arguments[i + 1])) {
      flags[name] = "true";
      i += 1;
    } else {
      flags[name] = arguments[i + 1];
      i += 2;
    }
  }
  return flags;
}

std::optional<std::string> readText(const Flags& flags, const std::string& name) {
  // Noted before the lookup, so that an absent flag's name can still be suggested for a misspelt
  // one.
  flags.noteRead(name);
  auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

std::optional<double> parseNumber(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes no leading "+"; a sign must still be followed by the number itself.
  if (first != last && *first == '+') {
    ++first;
    // Without this, "+-5" would be read as -5 once the plus is skipped.
    if (first != last && (*first == '-' || *first == '+')) return std::nullopt;
  }
  if (first == last) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // The whole text must be a number, so "12px" gives nothing. On a range error ptr still marks the
  // end of the matched number, so this check comes first and also refuses "1e999px".
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity and underflow as zero (or the nearest subnormal), as strtod does.
    return std::strtod(std::string(first, last).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<double> readNumber(const Flags& flags, const std::string& name) {
  auto text = readText(flags, name);
  return text ? parseNumber(*text) : std::nullopt;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  if (first == last) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  // Unlike parseNumber, a value outside the int64_t range gives nothing rather than a substitute.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::optional<int64_t> readInteger(const Flags& flags, const std::string& name) {
  auto text = readText(flags, name);
  return text ? parseInteger(*text) : std::nullopt;
}

double readClampedNumber(const Flags& flags, const std::string& name, double fallback, double low, double high) {
  double value = readNumber(flags, name).value_or(fallback);
  // from_chars accepts "nan", and a NaN would pass through std::clamp unchanged because its
  // comparisons are false. Infinities need no such care: they clamp to a bound. The fallback is
  // clamped as well.
  if (std::isnan(value)) value = fallback;
  // + 0.0 turns -0 into 0, which the result echoes as written.
  return std::clamp(value, low, high) + 0.0;
}

// An absent flag gives nothing, while a present one with any text other than "true" gives false,
// so callers can tell the two apart.
std::optional<bool> readBool(const Flags& flags, const std::string& name, BoolMatch match) {
  auto text = readText(flags, name);
  if (!text) return std::nullopt;
  return (match == BoolMatch::lowercased ? asciiLowercase(*text) : *text) == "true";
}

// Pieces that are empty or not numbers are dropped, so "1, x,3" gives {1, 3} and positions can
// shift. A flag that is present without any usable number gives an empty list, not nothing.
std::optional<std::vector<double>> readNumberList(const Flags& flags, const std::string& name) {
  auto text = readText(flags, name);
  if (!text) return std::nullopt;
  std::vector<double> numbers;
  size_t start = 0;
  while (start <= text->size()) {
    size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    std::string piece = text->substr(start, comma - start);
    size_t b = 0, e = piece.size();
    while (b < e && isSpace(piece[b])) ++b;
    while (e > b && isSpace(piece[e - 1])) --e;
    piece = piece.substr(b, e - b);
    if (!piece.empty()) {
      if (auto number = parseNumber(piece)) numbers.push_back(*number);
    }
    // After the last piece this is size() + 1, which ends the loop.
    start = comma + 1;
  }
  return numbers;
}

std::vector<std::string> unreadFlags(const Flags& flags) {
  std::vector<std::string> unread;
  for (const auto& [name, value] : flags) {
    if (!flags.namesRead().contains(name)) unread.push_back(name);
  }
  return unread;
}

std::optional<std::string> unreadFlagsWarning(const Flags& flags) {
  const std::vector<std::string> unread = unreadFlags(flags);
  if (unread.empty()) return std::nullopt;
  if (unread.size() == 1) {
    std::string warning = "Ignored unknown flag --" + unread[0];
    std::optional<std::string> suggestion = suggestionFor(flags, unread[0]);
    return warning + (suggestion ? "; did you mean " + *suggestion + "?" : ".");
  }
  std::string warning = "Ignored unknown flags ";
  for (size_t i = 0; i < unread.size(); ++i) {
    if (i > 0) warning += ", ";
    warning += "--" + unread[i];
    if (std::optional<std::string> suggestion = suggestionFor(flags, unread[i])) {
      warning += " (did you mean " + *suggestion + "?)";
    }
  }
  return warning + ".";
}

std::string withEqualsFormHint(const Flags& flags, std::string message) {
  const std::string prefix = "Missing required --";
  if (message.rfind(prefix, 0) != 0) return message;
  // The name ends at a space or "<": "Missing required --input <path>" yields "input".
  size_t end = message.find_first_of(" <", prefix.size());
  const std::string name =
      message.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  // parseFlags does not split at "=", so "--input=a.png" is stored under the name "input=a.png".
  // Finding such an entry adds "(use --input a.png)" to the message.
  for (const auto& [given, value] : flags) {
    if (given.size() > name.size() && given.rfind(name + "=", 0) == 0) {
      std::string text = given.substr(name.size() + 1);
      return message + " (use --" + name + " " + (text.empty() ? "value" : text) + ")";
    }
  }
  return message;
}

}  // namespace quorvel::vision
