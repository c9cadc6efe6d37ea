/*
 * Runs the two transcribing modes and the check report by joining a language choice, an audio
 * source and the recogniser. Both transcribing modes call prepare before they build an Analyser,
 * which needs the model's files on this machine. In dictation, samples go from the capture thread
 * through one channel to the analysing thread, and results go through a second channel to the
 * follower thread, while the calling thread waits for a stop. The file mode decodes, recognises
 * and sends on the calling thread.
 */
#include "core/transcribe.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/channel.h"
#include "core/follow.h"
#include "core/languages.h"
#include "core/messages.h"
#include "core/termination.h"
#include "platform/audio_file.h"
#include "platform/capture.h"
#include "platform/platform_error.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

struct ChosenLanguage {
  ModelStore store;
  std::string locale;
};

// Opens the store once and returns it with the locale, so the later steps use the same catalogue
// the locale was chosen from.
ChosenLanguage chooseLanguage(const VoiceArguments& arguments) {
  ModelStore store = openModelStore();
  std::string locale =
      chooseLocale(wantedLocales(arguments.language, readLocaleEnvironment()), supportedLocales(store));
  return ChosenLanguage{std::move(store), std::move(locale)};
}

ModelFiles readyModel(const ChosenLanguage& chosen) {
  std::optional<ModelFiles> model = installedModel(chosen.store, chosen.locale);
  if (!model) throw VoiceError("no_language", kLanguageNotReadyMessage);
  return *model;
}

std::unique_ptr<Analyser> makeAnalyser(const ChosenLanguage& chosen, Analyser::ResultSink sink) {
  ModelFiles model = readyModel(chosen);
  try {
    return std::make_unique<Analyser>(makeTranscriber(chosen.locale), model, std::move(sink));
  } catch (const PlatformError&) {
    // Model files that are present but cannot be loaded are reported just like a model that is
    // absent.
    throw VoiceError("no_language", kLanguageNotReadyMessage);
  }
}

void checkMicrophone() {
  try {
    checkCaptureAccess();
  } catch (const CaptureError& error) {
    if (error.failure() == CaptureFailure::access_refused) {
      throw VoiceError("microphone_off", kMicrophoneOffMessage);
    }
    if (error.failure() == CaptureFailure::no_source) {
      throw VoiceError("no_microphone", kNoMicrophoneMessage);
    }
    // Rethrows the same error, so a failure of the kind "other" keeps its own description.
    throw;
  }
}

// Joins a worker thread on every way out, so a failure never leaves one running.
class JoinedThread {
 public:
  template <typename F>
  explicit JoinedThread(F&& body) : thread_(std::forward<F>(body)) {}
  ~JoinedThread() {
    // After an explicit join() the thread is no longer joinable, and joining it twice would throw.
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;

 private:
  std::thread thread_;
};

}  // namespace

void listen(Link& link, const VoiceArguments& arguments) {
  Send send = [&link](const nlohmann::json& message) { link.send(message); };
  StopSignal stop(link.stopHandle());
  // Comes first, so a refused or absent microphone fails before the catalogue is fetched or a
  // model downloaded.
  checkMicrophone();
  ChosenLanguage chosen = chooseLanguage(arguments);
  prepare(chosen.store, chosen.locale, send);
  // From here a termination request ends the dictation as the stop byte does.
  TerminationStop on_termination([&stop] { stop.interrupt(); });

  Channel<TranscriptionResult> results;
  std::unique_ptr<Analyser> analyser =
      makeAnalyser(chosen, [&results](const TranscriptionResult& r) { results.push(r); });
  Channel<std::vector<int16_t>> audio;

  std::string final_text;
  std::exception_ptr failure;  // written by the follower, read after it is joined
  JoinedThread follower([&] {
    try {
      final_text = follow(results, send);
    } catch (...) {
      failure = std::current_exception();
      // Wakes waitForStop below; otherwise dictation would go on with nobody reading the results.
      stop.interrupt();
    }
  });
  // Every way out closes the result stream, so the follower always ends.
  struct CloseResults {
    Channel<TranscriptionResult>& results;
    ~CloseResults() { results.close(); }
  } close_results{results};

  JoinedThread analysing([&] {
    try {
      while (std::optional<std::vector<int16_t>> buffer = audio.pop()) analyser->feed(*buffer);
      analyser->finish();
      results.close();
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is handed to the
      // results channel instead.
      results.close(std::current_exception());
    }
  });
  // Every way out closes the audio stream, so the analysing thread always ends.
  struct CloseAudio {
    Channel<std::vector<int16_t>>& audio;
    ~CloseAudio() { audio.close(); }
  } close_audio{audio};

  // If this constructor throws, the locals unwind in reverse: audio closes, analysing joins,
  // results closes, follower joins. Another order of declaration could leave a join waiting on an
  // open channel.
  Capture microphone([&audio](std::vector<int16_t> buffer) { audio.push(std::move(buffer)); },
                     [&audio](std::exception_ptr error) { audio.close(error); });
  send(listeningMessage());
  stop.waitForStop();
  // Stopping hands over the last, shorter buffer, so it must come before the audio channel is
  // closed.
  microphone.stop();
  audio.close();
  analysing.join();
  follower.join();
  // Both failure and final_text are written on the follower thread, so they are read only after
  // its join.
  if (failure) std::rethrow_exception(failure);
  send(doneMessage(final_text));
}

void transcribeFile(Link& out, const VoiceArguments& arguments) {
  Send send = [&out](const nlohmann::json& message) { out.send(message); };
  // A file that cannot be read fails before any model is downloaded for it.
  if (std::optional<std::string> problem = audioFileProblem(*arguments.file)) {
    throw PlatformError("The audio file " + *arguments.file + " could not be read: " + *problem + ".");
  }
  ChosenLanguage chosen = chooseLanguage(arguments);
  prepare(chosen.store, chosen.locale, send);
  // A termination request ends the reading; what was heard so far is finished and reported.
  std::atomic<bool> stopping{false};
  TerminationStop on_termination([&stopping] { stopping.store(true); });
  Transcript transcript;
  TextPacer pacer(kFileTextInterval);
  // The sink runs inside feed and finish on this thread, so transcript and pacer need no lock.
  std::unique_ptr<Analyser> analyser = makeAnalyser(chosen, [&](const TranscriptionResult& result) {
    if (std::optional<std::string> text = pacer.next(transcript, result, std::chrono::steady_clock::now())) {
      send(textMessage(*text));
    }
  });
  decodeAudioFile(
      *arguments.file,
      [&](std::span<const int16_t> samples) {
        analyser->feed(samples);
        return true;
      },
      stopping);
  // Ends the open utterance, whose final result still reaches the sink before the transcript is
  // read for "done".
  analyser->finish();
  send(doneMessage(trimmed(transcript.committed), chosen.locale));
}

// Skips prepare, and needs no Link because it writes straight to standard output.
void check(const VoiceArguments& arguments) {
  ChosenLanguage chosen = chooseLanguage(arguments);
  std::string line = checkReport(chosen.store, chosen.locale).dump() + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace quorvel::voice
