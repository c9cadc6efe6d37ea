// The catalogue document: its entries, read from JSON text that comes from outside.
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/model_store.h"
#include "platform/platform_error.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

// A SHA-256 digest is 32 bytes, so 64 hex digits. Either letter case passes here, since
// parseCatalogue lowers the text afterwards.
bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lowerHex(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<CatalogueEntry> parseCatalogue(const std::string& text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so the one check
  // below covers bad syntax and a wrong shape alike.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !document.contains("models") ||
      !document["models"].is_array()) {
    throw PlatformError("The speech model catalogue is not a list of models.");
  }
  std::vector<CatalogueEntry> entries;
  for (const nlohmann::json& item : document["models"]) {
    // An unusable entry is skipped on its own, so one bad item does not cost the rest of the
    // catalogue.
    if (!item.is_object()) continue;
    auto language = item.find("language");
    auto url = item.find("url");
    auto sha = item.find("sha256");
    if (language == item.end() || !language->is_string() || url == item.end() || !url->is_string() ||
        sha == item.end() || !sha->is_string()) {
      continue;
    }
    std::optional<std::string> locale = canonicalLocale(language->get<std::string>());
    // The canonical form, such as "en_US" for "en-us", lets later code compare locales as plain
    // strings and name the model's folder.
    if (!locale || !isSha256Hex(sha->get<std::string>())) continue;
    // Lower case matters: install() compares this text with a digest it prints in lower-case hex.
    CatalogueEntry entry{*locale, url->get<std::string>(), lowerHex(sha->get<std::string>()), std::nullopt};
    auto bytes = item.find("bytes");
    // The size is optional. Zero, a negative number or a fraction leaves it unset, and the entry
    // is still kept.
    if (bytes != item.end() && bytes->is_number_integer() && bytes->get<int64_t>() > 0) {
      entry.bytes = bytes->get<int64_t>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace quorvel::voice
