// Locale equivalence, and what the store says is supported and installed.
#include <algorithm>

#include "platform/recogniser.h"

namespace quorvel::voice {

std::vector<std::string> supportedLocales(const ModelStore& store) {
  std::vector<std::string> locales = installedLocales(store);
  for (const std::string& locale : downloadableLocales(store)) {
    // Installed locales keep their place at the front, and a downloadable one is added only when
    // new. The order matters to equivalentLocale, which returns the first match, so "en" prefers
    // an installed English.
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
    // A missing script on either side agrees with any script: zh_CN matches zh_Hans_CN, while
    // zh_Hant_CN does not.
    bool scripts_agree = want->script.empty() || have->script.empty() || want->script == have->script;
    if (!scripts_agree) continue;
    // Only the wanted side may leave out the region. "fr" takes fr_FR, but en_AU takes neither
    // en_GB nor a bare "en".
    if (want->region.empty() || want->region == have->region) return candidate;
  }
  return std::nullopt;
}

std::unique_ptr<InstallationRequest> installationRequest(const ModelStore& store, const std::string& locale) {
  // Null covers three cases alike: already installed, unreadable locale, and no catalogue entry.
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
