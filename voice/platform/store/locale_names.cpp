// Locale identifiers: their parts and the form the recogniser names them in.
#include <algorithm>
#include <cctype>

#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

bool allOf(const std::string& text, int (*test)(int)) {
  // The unsigned char parameter keeps bytes above 127 from reaching the ctype test as negative
  // values. Empty text passes, so callers check the length as well.
  return std::all_of(text.begin(), text.end(), [test](unsigned char c) { return test(c) != 0; });
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string uppered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<LocaleParts> parseLocale(const std::string& identifier) {
  // Without a "." or "@" the search gives npos, and substr then keeps the whole identifier.
  std::string text = identifier.substr(0, identifier.find_first_of(".@"));
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find_first_of("-_", start);
    // Text without a separator still gives one piece, so pieces[0] exists even for an empty
    // identifier. Doubled or trailing separators give an empty piece, which fits neither script
    // nor region: "en__US" and "en_" are refused.
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string& language = pieces[0];
  if (language.size() < 2 || language.size() > 3 || !allOf(language, std::isalpha)) {
    return std::nullopt;
  }
  LocaleParts parts{lowered(language), "", ""};
  size_t next = 1;
  // Script and region are told apart by length, as either may be missing. In "zh-Hant-TW" the
  // script moves next to 2; in "zh-TW" it stays at 1 and TW is read as the region.
  if (next < pieces.size() && pieces[next].size() == 4 && allOf(pieces[next], std::isalpha)) {
    parts.script = lowered(pieces[next]);
    parts.script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(parts.script[0])));
    ++next;
  }
  if (next < pieces.size()) {
    const std::string& region = pieces[next];
    bool letters = region.size() == 2 && allOf(region, std::isalpha);
    // Three digits form an area code, as in "es-419"; uppered leaves digits unchanged.
    bool digits = region.size() == 3 && allOf(region, std::isdigit);
    if (!letters && !digits) return std::nullopt;
    parts.region = uppered(region);
    ++next;
  }
  // Leftover pieces refuse the whole identifier, so "en_US_POSIX" is no locale rather than being
  // shortened to "en_US".
  if (next != pieces.size()) return std::nullopt;
  return parts;
}

std::string canonicalLocale(const LocaleParts& parts) {
  std::string id = parts.language;
  if (!parts.script.empty()) id += "_" + parts.script;
  if (!parts.region.empty()) id += "_" + parts.region;
  return id;
}

std::optional<std::string> canonicalLocale(const std::string& identifier) {
  std::optional<LocaleParts> parts = parseLocale(identifier);
  if (!parts) return std::nullopt;
  return canonicalLocale(*parts);
}

}  // namespace quorvel::voice
