// Locale identifiers, their equivalence, and what the store says is supported and installed.
#include <algorithm>
#include <cctype>

#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

bool allOf(const std::string& text, int (*test)(int)) {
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
  std::string text = identifier.substr(0, identifier.find_first_of(".@"));
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find_first_of("-_", start);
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
  if (next < pieces.size() && pieces[next].size() == 4 && allOf(pieces[next], std::isalpha)) {
    parts.script = lowered(pieces[next]);
    parts.script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(parts.script[0])));
    ++next;
  }
  if (next < pieces.size()) {
    const std::string& region = pieces[next];
    bool letters = region.size() == 2 && allOf(region, std::isalpha);
    bool digits = region.size() == 3 && allOf(region, std::isdigit);
    if (!letters && !digits) return std::nullopt;
    parts.region = uppered(region);
    ++next;
  }
  if (next != pieces.size()) return std::nullopt;
  return parts;
}

std::string canonicalLocale(const LocaleParts& parts) {
  std::string id = parts.language;
  if (!parts.script.empty()) id += "_" + parts.script;
  if (!parts.region.empty()) id += "_" + parts.region;
  return id;
}

std::vector<std::string> supportedLocales(const ModelStore& store) {
  std::vector<std::string> locales = installedLocales(store);
  for (const std::string& locale : downloadableLocales(store)) {
    if (std::find(locales.begin(), locales.end(), locale) == locales.end()) {
      locales.push_back(locale);
    }
  }
  return locales;
}

std::optional<std::string> equivalentLocale(const std::vector<std::string>& supported, const std::string& wanted) {
  std::optional<LocaleParts> want = parseLocale(wanted);
  if (!want) return std::nullopt;
  for (const std::string& candidate : supported) {
    std::optional<LocaleParts> have = parseLocale(candidate);
    if (!have || have->language != want->language) continue;
    bool scripts_agree = want->script.empty() || have->script.empty() || want->script == have->script;
    if (!scripts_agree) continue;
    if (want->region.empty() || want->region == have->region) return candidate;
  }
  return std::nullopt;
}

std::unique_ptr<InstallationRequest> installationRequest(const ModelStore& store, const std::string& locale) {
  if (installedModel(store, locale)) return nullptr;
  std::optional<LocaleParts> want = parseLocale(locale);
  if (!want) return nullptr;
  for (const CatalogueEntry& entry : store.catalogue) {
    std::optional<LocaleParts> have = parseLocale(entry.locale);
    if (have && canonicalLocale(*have) == canonicalLocale(*want)) {
      return std::make_unique<InstallationRequest>(store, entry);
    }
  }
  return nullptr;
}

TranscriberSettings makeTranscriber(const std::string& locale) { return TranscriberSettings{locale, true}; }

}  // namespace quorvel::voice
