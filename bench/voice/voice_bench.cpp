// Speed of quorvel-voice: file-mode real-time factor on one core, live first-text delay, and
// the word error rate on recorded book clips. A program run by hand, never by CTest.
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/audio_file.h"
#include "platform/capture.h"
#include "platform/model_store.h"
#include "platform/recogniser.h"
#include "support/live_process.h"
#include "support/pulse_server.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace vt = quorvel::voice::testing;
namespace qv = quorvel::voice;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void pinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// About 30 s of speech: the book clips, then flite sentences until the length is reached.
fs::path makeLongSpeech(const fs::path& dir, std::string& transcript) {
  std::string command = "sox";
  for (const vt::Clip& clip : vt::libriVoxClips()) {
    command += " '" + clip.wav.string() + "'";
    transcript += clip.transcript + " ";
  }
  const char* sentences[] = {"call me tomorrow morning at nine", "send a message to my friend",
                             "turn off the lights in the kitchen"};
  for (int i = 0; i < 3; ++i) {
    fs::path wav = dir / ("s" + std::to_string(i) + ".wav");
    vt::speak(sentences[i], wav);
    command += " '" + wav.string() + "'";
    transcript += std::string(sentences[i]) + " ";
  }
  fs::path out = dir / "long.wav";
  command += " '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed");
  return out;
}

void fileMode(const fs::path& dir) {
  std::string transcript;
  fs::path speech = makeLongSpeech(dir, transcript);
  qv::ModelStore store = qv::openModelStore();
  std::optional<qv::ModelFiles> model = qv::installedModel(store, "en_US");
  if (!model) throw std::runtime_error("the en_US model is not installed");

  auto load_start = Clock::now();
  std::string text;
  qv::Analyser analyser(qv::makeTranscriber("en_US"), *model, [&](const qv::TranscriptionResult& r) {
    if (r.is_final) text += r.text;
  });
  double load = seconds(Clock::now() - load_start);
  size_t samples = 0;
  auto start = Clock::now();
  qv::decodeAudioFile(speech, [&](std::span<const int16_t> s) {
    samples += s.size();
    analyser.feed(s);
    return true;
  });
  analyser.finish();
  double took = seconds(Clock::now() - start);
  double audio = static_cast<double>(samples) / qv::kRecogniserSampleRate;
  std::printf("file mode, one core: %.1f s of speech analysed in %.2f s: real-time factor %.3f "
              "(model load %.2f s)\n", audio, took, took / audio, load);
  std::printf("file mode word error rate on the joined speech: %.3f\n",
              vt::wordErrorRate(transcript, text));

  auto run_start = Clock::now();
  std::string command = std::string("taskset -c 0 '") + QUORVEL_VOICE_PROGRAM + "' --file '" +
                        speech.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("quorvel-voice failed");
  double run = seconds(Clock::now() - run_start);
  std::printf("whole program run, one core: %.2f s: real-time factor %.3f\n", run, run / audio);
}

void bookClipErrors() {
  double errors = 0;
  double words = 0;
  qv::ModelStore store = qv::openModelStore();
  for (const vt::Clip& clip : vt::libriVoxClips()) {
    std::string text;
    qv::Analyser analyser(qv::makeTranscriber("en_US"), *qv::installedModel(store, "en_US"),
                          [&](const qv::TranscriptionResult& r) {
                            if (r.is_final) text += r.text;
                          });
    qv::decodeAudioFile(clip.wav, [&](std::span<const int16_t> s) {
      analyser.feed(s);
      return true;
    });
    analyser.finish();
    double n = static_cast<double>(vt::wordsOf(clip.transcript).size());
    errors += vt::wordErrorRate(clip.transcript, text) * n;
    words += n;
  }
  std::printf("book clips (%d words): word error rate %.3f\n", static_cast<int>(words), errors / words);
}

// Where speech starts in the file (the first loud sample) and how much audio the analyser takes,
// fed in capture-sized buffers, before its first result: the recogniser's own share of the delay.
struct Onset {
  double speech_start = 0;
  double first_result = 0;
};

Onset measureOnset(const fs::path& speech) {
  std::vector<int16_t> all;
  qv::decodeAudioFile(speech, [&](std::span<const int16_t> s) {
    all.insert(all.end(), s.begin(), s.end());
    return true;
  });
  size_t loud = 0;
  while (loud < all.size() && std::abs(all[loud]) < 1000) ++loud;
  qv::ModelStore store = qv::openModelStore();
  std::optional<size_t> first;
  size_t fed = 0;
  qv::Analyser analyser(qv::makeTranscriber("en_US"), *qv::installedModel(store, "en_US"),
                        [&](const qv::TranscriptionResult&) {
                          if (!first) first = fed;
                        });
  for (size_t at = 0; at < all.size() && !first; at += 4096) {
    size_t n = std::min<size_t>(4096, all.size() - at);
    fed = at + n;
    analyser.feed(std::span<const int16_t>(all.data() + at, n));
  }
  double rate = qv::kRecogniserSampleRate;
  return Onset{static_cast<double>(loud) / rate, static_cast<double>(first.value_or(fed)) / rate};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// Seconds from speech onset in the played file to the first "text" message, five runs, the file
// played the given time after "listening".
std::vector<double> firstTextDelays(vt::PulseServer& server, const fs::path& speech, double onset,
                                    std::chrono::milliseconds after_listening) {
  std::vector<double> delays;
  for (int run = 0; run < 5; ++run) {
    vt::LiveProcess voice({QUORVEL_VOICE_PROGRAM}, server.clientEnvironment(),
                          {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QUORVEL_VOICE_CATALOG_URL"});
    if (!voice.readLine(30s)) throw std::runtime_error("quorvel-voice did not start listening");
    std::this_thread::sleep_for(after_listening);
    auto played = Clock::now();
    server.play(speech);
    while (std::optional<std::string> line = voice.readLine(20s)) {
      if (nlohmann::json::parse(*line)["type"] == "text") {
        delays.push_back(seconds(Clock::now() - played) - onset);
        break;
      }
    }
    server.waitForPlayers();
    voice.writeInput("x");
    voice.remainingLines();
    voice.wait(10s);
  }
  return delays;
}

// The audio path alone: from play to the capture buffer holding the first loud sample, the
// capture opened 0.5 s before.
double capturePathDelay(vt::PulseServer& server, const fs::path& speech, double onset) {
  for (const std::string& entry : server.clientEnvironment()) {
    size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  std::vector<double> delays;
  for (int run = 0; run < 5; ++run) {
    std::mutex mutex;
    std::condition_variable heard;
    std::optional<Clock::time_point> loud_at;
    std::optional<Clock::time_point> played;
    qv::Capture capture(
        [&](std::vector<int16_t> buffer) {
          std::lock_guard<std::mutex> hold(mutex);
          if (!played || loud_at) return;
          for (int16_t sample : buffer) {
            if (std::abs(sample) >= 1000) {
              loud_at = Clock::now();
              heard.notify_all();
              return;
            }
          }
        },
        [](std::exception_ptr) {});
    std::this_thread::sleep_for(500ms);
    {
      std::lock_guard<std::mutex> hold(mutex);
      played = Clock::now();
    }
    server.play(speech);
    std::unique_lock<std::mutex> hold(mutex);
    if (heard.wait_for(hold, 10s, [&] { return loud_at.has_value(); })) {
      delays.push_back(seconds(*loud_at - *played) - onset);
    }
    hold.unlock();
    server.waitForPlayers();
  }
  return median(delays);
}

void liveDelay(const fs::path& dir) {
  fs::path speech = dir / "live.wav";
  vt::speak("call me tomorrow morning at nine", speech, 1.0);
  Onset onset = measureOnset(speech);
  vt::PulseServer server(dir / "pulse");
  std::printf("analyser alone: first result %.2f s after speech onset (capture-sized buffers)\n",
              onset.first_result - onset.speech_start);
  std::printf("audio path alone (play to the capture buffer with the onset): median %.2f s\n",
              capturePathDelay(server, speech, onset.speech_start));
  for (auto wait : {0ms, 1000ms}) {
    std::vector<double> delays = firstTextDelays(server, speech, onset.speech_start, wait);
    if (delays.empty()) throw std::runtime_error("no text arrived");
    std::printf("live mode, file played %.1f s after \"listening\": speech onset to first text "
                "median %.2f s (min %.2f, max %.2f)\n",
                std::chrono::duration<double>(wait).count(), median(delays),
                *std::min_element(delays.begin(), delays.end()),
                *std::max_element(delays.begin(), delays.end()));
  }
}

}  // namespace

int main() {
  quorvel::testing::TempDir dir;
  liveDelay(dir.path());
  pinToOneCore();
  fileMode(dir.path());
  bookClipErrors();
}
