// Which language to recognise, and making sure its model is on the machine.
//
// wantedLocales, in order: the "--language" value; "mul_IN" and "hi_IN" when the user's region
// is IN (or, failing that, when any preferred language's region is IN); the preferred languages
// ($LANGUAGE's list, then $LANG); "en_US". The region is that of $LC_ALL, else $LC_MESSAGES,
// else $LANG.
// chooseLocale takes the first wanted locale the recogniser supports exactly or through its
// equivalence lookup.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/model_store.h"

namespace quorvel::voice {

using Send = std::function<void(const nlohmann::json&)>;

// The locale variables that matter, as the environment holds them (empty when unset).
struct LocaleEnvironment {
  std::string lc_all;
  std::string lc_messages;
  std::string lang;
  std::string language;
};
LocaleEnvironment readLocaleEnvironment();

std::vector<std::string> wantedLocales(const std::optional<std::string>& language_flag,
                                       const LocaleEnvironment& environment);

// Raises VoiceError "no_language" when no wanted locale is supported.
std::string chooseLocale(const std::vector<std::string>& wanted, const std::vector<std::string>& supported);

// Returns once the locale's model is installed: at once when it already is; otherwise sends
// "preparing" 0, then every 0.5 s the fraction downloaded (never 100), while it downloads.
// Raises VoiceError "download_failed" when the download or install fails.
void prepare(const ModelStore& store, const std::string& locale, const Send& send);

// The check line: {"language", "ready", "download"}.
nlohmann::json checkReport(const ModelStore& store, const std::string& locale);

}  // namespace quorvel::voice
