// The speech recogniser: which locales it supports, which supported locale stands for a wanted
// one, whether a locale's model still has to be installed, and the analyser that turns 16 kHz
// mono samples into results.
//
//   ModelStore store = openModelStore();
//   auto supported = supportedLocales(store);
//   auto locale = equivalentLocale(supported, "en-US");        // "en_US"
//   if (auto request = installationRequest(store, *locale)) request->install();
//   Analyser analyser(makeTranscriber(*locale), *installedModel(store, *locale),
//                     [](const TranscriptionResult& r) { … });
//   analyser.feed(samples); …; analyser.finish();
//
// Results: while audio streams, volatile results (the current guess for the utterance, only when
// it changed); at each utterance end (a pause) and at the end of input, one final result, from
// decoding the utterance's whole audio again in one pass. The same speech gives the same final
// text whether it is fed from a file or after any amount of silence, in buffers of any size.
// Every result after the first final text starts with a space, so finals concatenate into the
// transcript.
// The recogniser's own log output goes nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/model_store.h"

namespace quorvel::voice {

inline constexpr int kRecogniserSampleRate = 16000;

// A locale identifier split into its parts: "zh-Hant_TW.UTF-8" → zh, Hant, TW. Separators "-" and
// "_" are equal; a codeset (".…") or modifier ("@…") is dropped; case is normalised.
struct LocaleParts {
  std::string language;  // lower case
  std::string script;    // title case, or empty
  std::string region;    // upper case (or digits), or empty
};
std::optional<LocaleParts> parseLocale(const std::string& identifier);
// "en_US", "zh_Hant_TW": the form the recogniser names its locales in.
std::string canonicalLocale(const LocaleParts& parts);
// The same from an identifier; nothing when it names no locale.
std::optional<std::string> canonicalLocale(const std::string& identifier);

// Installed locales first, then downloadable ones, each once.
std::vector<std::string> supportedLocales(const ModelStore& store);

// The supported locale that stands for the wanted one: same language and region (a script given
// on only one side is ignored); a wanted locale without a region takes the first supported
// locale of its language. Nothing when none fits.
std::optional<std::string> equivalentLocale(const std::vector<std::string>& supported, const std::string& wanted);

// Nothing when the locale's model is installed; otherwise the catalogue's download for it
// (nothing too when the catalogue has none: the locale is not supported at all).
std::unique_ptr<InstallationRequest> installationRequest(const ModelStore& store, const std::string& locale);

struct TranscriberSettings {
  std::string locale;
  bool volatile_results = true;
};
TranscriberSettings makeTranscriber(const std::string& locale);

struct TranscriptionResult {
  std::string text;
  bool is_final = false;
};

class Analyser {
 public:
  using ResultSink = std::function<void(const TranscriptionResult&)>;
  // Loads the model; raises PlatformError when it cannot.
  Analyser(const TranscriberSettings& settings, const ModelFiles& model, ResultSink sink);
  ~Analyser();
  Analyser(const Analyser&) = delete;
  Analyser& operator=(const Analyser&) = delete;

  void feed(std::span<const int16_t> samples);
  // Ends the input: the open utterance, if any, gives its final result.
  void finish();

 private:
  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace quorvel::voice
