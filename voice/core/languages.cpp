/*
 * Turns the locale variables and an optional flag into an ordered wish list, matches it against
 * the supported locales, and gets a model installed. wantedLocales builds the list that
 * chooseLocale searches; prepare and checkReport then work on one locale. Both ask
 * installationRequest, where null means there is nothing to install. During an install a second
 * thread calls the same send callback, so send must accept calls from there.
 */
#include "core/languages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/messages.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

std::string environment(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// A POSIX locale name as a locale identifier: "hi_IN.UTF-8" → "hi_IN"; "C" and "POSIX" name no
// language.
std::optional<std::string> languageOf(const std::string& posix_name) {
  // Without "." or "@" the search gives npos and the whole name is kept. "C.UTF-8" is cut to "C"
  // and so dropped below.
  std::string name = posix_name.substr(0, posix_name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  return name;
}

std::string regionOf(const std::string& posix_name) {
  std::optional<std::string> name = languageOf(posix_name);
  if (!name) return "";
  std::optional<LocaleParts> parts = parseLocale(*name);
  return parts ? parts->region : "";
}

std::vector<std::string> preferredLanguages(const LocaleEnvironment& env) {
  std::vector<std::string> languages;
  size_t start = 0;
  // "hi:en" has size 5: the entries start at 0 and 3, then start becomes 6 and the loop ends. An
  // empty list or entry yields an empty name, which languageOf drops.
  while (start <= env.language.size()) {
    size_t end = env.language.find(':', start);
    if (end == std::string::npos) end = env.language.size();
    if (auto name = languageOf(env.language.substr(start, end - start))) languages.push_back(*name);
    start = end + 1;
  }
  if (auto name = languageOf(env.lang)) languages.push_back(*name);
  return languages;
}

// Sends the download's progress every 0.5 s until cancelled; the destructor cancels and joins,
// so the reporter is gone on every way out of prepare.
class ProgressReporter {
 public:
  // The thread keeps references to request and send, so both must outlive the reporter.
  ProgressReporter(const InstallationRequest& request, const Send& send)
      : thread_([this, &request, &send] {
          std::unique_lock<std::mutex> hold(mutex_);
          // wait_for returns false on a timeout, which sends a report, and true once cancelled,
          // which ends the loop. The mutex is held while sending, so the destructor waits for a
          // report under way.
          while (!cancel_.wait_for(hold, std::chrono::milliseconds(500), [this] { return cancelled_; })) {
            // A finished download may read 1 before the install ends; 100 is never reported.
            int percent = std::clamp(static_cast<int>(request.fractionCompleted() * 100.0), 0, 99);
            send(preparingMessage(percent));
          }
        }) {}
  ~ProgressReporter() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      cancelled_ = true;
    }
    cancel_.notify_all();
    thread_.join();
  }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cancel_;  // waits on mutex_
  bool cancelled_ = false;          // guarded by mutex_
  // Declared last so that the mutex, condition and flag exist before the thread starts using them.
  std::thread thread_;
};

}  // namespace

LocaleEnvironment readLocaleEnvironment() {
  return LocaleEnvironment{environment("LC_ALL"), environment("LC_MESSAGES"), environment("LANG"),
                           environment("LANGUAGE")};
}

std::vector<std::string> wantedLocales(const std::optional<std::string>& language_flag, const LocaleEnvironment& env) {
  std::vector<std::string> wanted;
  if (language_flag) wanted.push_back(*language_flag);
  const std::string& current = !env.lc_all.empty() ? env.lc_all : !env.lc_messages.empty() ? env.lc_messages : env.lang;
  std::vector<std::string> preferred = preferredLanguages(env);
  // Either source is enough: LANG=en_US with LANGUAGE=hi_IN:en still counts, giving mul_IN, hi_IN,
  // hi_IN, en, en_US, en_US. Duplicates do no harm, as the first match wins.
  bool india = regionOf(current) == "IN" || std::any_of(preferred.begin(), preferred.end(),
                                                        [](const std::string& name) { return regionOf(name) == "IN"; });
  if (india) {
    wanted.push_back("mul_IN");
    wanted.push_back("hi_IN");
  }
  wanted.insert(wanted.end(), preferred.begin(), preferred.end());
  wanted.push_back("en_US");
  return wanted;
}

std::string chooseLocale(const std::vector<std::string>& wanted, const std::vector<std::string>& supported) {
  for (const std::string& locale : wanted) {
    if (std::find(supported.begin(), supported.end(), locale) != supported.end()) return locale;
    // Tried before moving on, so an earlier wish met by an equivalent beats a later exact match.
    if (std::optional<std::string> equivalent = equivalentLocale(supported, locale)) {
      return *equivalent;
    }
  }
  throw VoiceError("no_language", kNoLanguageMessage);
}

void prepare(const ModelStore& store, const std::string& locale, const Send& send) {
  std::unique_ptr<InstallationRequest> request = installationRequest(store, locale);
  if (!request) return;
  send(preparingMessage(0));
  try {
    // Lives inside the try block, so a failing install joins the thread before the handler runs
    // and no progress message follows the error.
    ProgressReporter reporter(*request, send);
    request->install();
  } catch (const std::exception&) {
    throw VoiceError("download_failed", kDownloadFailedMessage);
  }
}

nlohmann::json checkReport(const ModelStore& store, const std::string& locale) {
  std::unique_ptr<InstallationRequest> request = installationRequest(store, locale);
  return {{"language", locale},
          {"ready", request == nullptr},
          {"download", request ? request->description() : std::string()}};
}

}  // namespace quorvel::voice
