// Speed and accuracy of quorvel-voice, run by hand, never by CTest:
//   - word error rate of the file mode per set of speech (the book clips and the cards of
//     pocketsphinx-testdata, flite sentences, a passage of several sentences);
//   - real-time factor on about 30 s of joined speech, on one core: the analyser alone and the
//     whole program; the "text" messages and bytes that run sends;
//   - live mode through a private PulseAudio server: speech onset to the first "text", the stop
//     byte (sent as the speech ends, and 0.5 s later) to "done", and whether "done" says what the
//     file mode commits for the same audio;
//   - live mode with a caller that reads nothing: the stop byte or SIGTERM to the program's end.
// With --before <program>, an earlier build of the program is measured beside this one in the
// same run, so both see the same machine load.
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/audio_file.h"
#include "platform/model_store.h"
#include "platform/recogniser.h"
#include "support/full_fifo.h"
#include "support/live_process.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace vt = quorvel::voice::testing;
namespace qv = quorvel::voice;

namespace {

// Taken out of the environment of every program under test, in file mode and in live mode alike,
// so that the locale and catalog address set in the caller's shell do not reach the runs being
// compared.
const std::vector<std::string> kUnsetLocale = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES",
                                               "QUORVEL_VOICE_CATALOG_URL"};

// Turns the clock's own tick type into seconds as a double; durations such as 10s convert
// implicitly, so limits can be passed here too.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its argument by value because sorting reorders it and callers still read their own vector
// for the maximum. With an even count it gives the upper of the two middle values: {1, 2, 3, 4}
// gives 3. An empty vector gives -1, which the tables print when nothing was measured.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void runOrThrow(const std::vector<std::string>& argv) {
  const quorvel::testing::ProcessResult run = quorvel::testing::runProcess(argv);
  if (run.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + run.err);
}

struct Program {
  std::string name;  // "now" or "before"
  std::string path;
};

// What one file-mode run gave: `text` comes from the "done" message, `bytes` counts all of
// standard output, and `wall` spans the whole process from start to exit.
struct FileRun {
  std::string text;
  size_t text_messages = 0;
  size_t bytes = 0;
  double wall = 0;
};

// Runs the program to its end, then reads its output as one JSON message per line. Only after that
// is the exit status checked, and a failure throws instead of giving a result that would be
// averaged in.
FileRun runFile(const Program& program, const fs::path& audio, bool one_core = false) {
  std::vector<std::string> argv = {program.path, "--file", audio.string()};
  // Prefixing taskset binds the child to core 0 from its first instruction, the same core
  // realTime() uses for the analyser. The small cost of starting taskset is part of `wall`.
  if (one_core) argv.insert(argv.begin(), {quorvel::testing::findOnPath("taskset"), "-c", "0"});
  quorvel::testing::ProcessOptions options;
  options.unset_env = kUnsetLocale;
  options.time_limit = 10min;
  auto start = Clock::now();
  quorvel::testing::ProcessResult run = quorvel::testing::runProcess(argv, options);
  FileRun result;
  // Taken before the output is parsed, so the benchmark's own JSON work is not charged to the
  // program.
  result.wall = seconds(Clock::now() - start);
  result.bytes = run.out.size();
  for (const std::string& line : quorvel::testing::splitLines(run.out)) {
    nlohmann::json message = nlohmann::json::parse(line);
    if (message["type"] == "text") ++result.text_messages;
    if (message["type"] == "done") result.text = message["text"];
  }
  if (run.exit_status != 0) throw std::runtime_error(program.path + " failed on " + audio.string());
  return result;
}

// Clips of pocketsphinx-testdata with a transcription file of "<s> words </s> (id)" lines.
std::vector<vt::Clip> cardClips() {
  const fs::path dir = "/usr/share/pocketsphinx/test/data/cards";
  // If the file cannot be opened the loop below never runs and the list stays empty; wordErrors()
  // then shows the set as 0.0 % (0), so the word count in brackets tells a missing set from a
  // perfect one.
  std::ifstream in(dir / "cards.transcription");
  std::vector<vt::Clip> clips;
  for (std::string line; std::getline(in, line);) {
    // Searched from the right because the id is the last bracketed part of the line. "<s> ace of
    // clubs </s> (007)" gives the words " ace of clubs  " and the clip 007.wav; a line without
    // both brackets is skipped.
    size_t open = line.rfind('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string words = line.substr(0, open);
    for (const char* mark : {"<s>", "</s>"}) {
      // Searches again after each erase until the mark is gone, so repeated marks are removed too.
      for (size_t at; (at = words.find(mark)) != std::string::npos;) words.erase(at, std::string(mark).size());
    }
    clips.push_back(vt::Clip{dir / (line.substr(open + 1, close - open - 1) + ".wav"), words});
  }
  return clips;
}

// Speaks each sentence into its own file and keeps the sentence as the reference transcript. Files
// are called `name` plus the index, so calls that share a folder need different names, or a later
// call would write over the clips of an earlier one.
std::vector<vt::Clip> spokenClips(const fs::path& dir, const std::string& name,
                                  const std::vector<std::string>& sentences) {
  std::vector<vt::Clip> clips;
  for (size_t i = 0; i < sentences.size(); ++i) {
    fs::path wav = dir / (name + std::to_string(i) + ".wav");
    vt::speak(sentences[i], wav);
    clips.push_back(vt::Clip{wav, sentences[i]});
  }
  return clips;
}

// The sentences the tests speak.
const std::vector<std::string> kTestSentences = {
    "hello world, this is a test of voice typing.", "Please open the window and close the door.",
    "The weather is nice today.", "call me tomorrow morning at nine", "go forward ten meters"};
// Kept out of the total for the clips the tests use, so they show how the program does on
// sentences outside that group.
const std::vector<std::string> kOwnSentences = {"Send a message to my friend.",
                                                "Turn off the lights in the kitchen.",
                                                "What time does the train leave tomorrow?",
                                                "I would like a cup of coffee with milk.",
                                                "The meeting has been moved to Thursday afternoon.",
                                                "Remind me to buy bread and eggs on the way home.",
                                                "Can you read the last paragraph again?",
                                                "She opened the letter and started to read."};
const std::string kPassage =
    "The old house stood at the end of the road. Nobody had lived there for many years. One "
    "morning a young family arrived with a small dog. They cleaned the windows and painted the "
    "door green. By the summer the garden was full of flowers.";

// The name is more than a label: wordErrors() looks at how it begins to decide whether the set
// counts towards the tests' total.
struct Set {
  std::string name;
  std::vector<vt::Clip> clips;
};

// Pools clips by length instead of averaging their rates. A 5-word clip at 0.2 and a 10-word clip
// at 0.5 add 1 and 5 errors, so the rate is 6 / 15 = 40 %, where a plain mean of the two rates
// would say 35 %.
struct Errors {
  double errors = 0;
  double words = 0;
  void add(const std::string& reference, const std::string& text) {
    double n = static_cast<double>(vt::wordsOf(reference).size());
    errors += vt::wordErrorRate(reference, text) * n;
    words += n;
  }
  double rate() const { return words > 0 ? errors / words : 0; }
};

// Prints one row per set and one column per program. `tested` has one entry per program and lives
// across the sets, which is how the last row can join the book and test clips without running them
// again.
void wordErrors(const std::vector<Program>& programs, const std::vector<Set>& sets) {
  std::printf("\nword error rate of the file mode (words):\n");
  std::vector<Errors> tested(programs.size());
  for (const Set& set : sets) {
    std::printf("  %-34s", set.name.c_str());
    for (size_t p = 0; p < programs.size(); ++p) {
      Errors errors;
      for (const vt::Clip& clip : set.clips) {
        std::string text = runFile(programs[p], clip.wav).text;
        errors.add(clip.transcript, text);
        // rfind with position 0 is a prefix test. It matches "book clips" and "test sentences
        // (flite)" from main(); renaming those sets there would silently change the last row.
        if (set.name.rfind("book", 0) == 0 || set.name.rfind("test", 0) == 0) {
          tested[p].add(clip.transcript, text);
        }
      }
      std::printf("  %s %5.1f %% (%d)", programs[p].name.c_str(), 100 * errors.rate(), static_cast<int>(errors.words));
    }
    std::printf("\n");
  }
  std::printf("  %-34s", "clips the tests use (book + tests)");
  for (size_t p = 0; p < programs.size(); ++p) {
    std::printf("  %s %5.1f %% (%d)", programs[p].name.c_str(), 100 * tested[p].rate(),
                static_cast<int>(tested[p].words));
  }
  std::printf("\n");
}

// About 30 s of speech: the book clips and three flite sentences joined.
fs::path joinedSpeech(const fs::path& dir, std::string& transcript) {
  // Given several inputs and one output, sox joins the inputs in order. The transcript is built in
  // the same loops, so its words follow the order of the audio, and the output path must be pushed
  // last.
  std::vector<std::string> sox = {"sox"};
  for (const vt::Clip& clip : vt::libriVoxClips()) {
    sox.push_back(clip.wav.string());
    transcript += clip.transcript + " ";
  }
  for (const vt::Clip& clip : spokenClips(
           dir, "joined",
           {"call me tomorrow morning at nine", "send a message to my friend", "turn off the lights in the kitchen"})) {
    sox.push_back(clip.wav.string());
    transcript += clip.transcript + " ";
  }
  fs::path out = dir / "joined.wav";
  sox.push_back(out.string());
  runOrThrow(sox);
  return out;
}

// Times the analyser inside this process first, then each whole program on the same joined file,
// so the gap between the figures shows what the program adds around the analyser, model loading
// included.
void realTime(const std::vector<Program>& programs, const fs::path& dir) {
  std::string transcript;
  fs::path speech = joinedSpeech(dir, transcript);
  qv::ModelStore store = qv::openModelStore();
  std::optional<qv::ModelFiles> model = qv::installedModel(store, "en_US");
  if (!model) throw std::runtime_error("the en_US model is not installed");

  std::vector<int16_t> samples;
  // The whole file is decoded into memory before any clock starts, so decoding is not part of the
  // analyser's time.
  qv::decodeAudioFile(speech, [&](std::span<const int16_t> s) {
    samples.insert(samples.end(), s.begin(), s.end());
    return true;
  });
  double audio = static_cast<double>(samples.size()) / qv::kRecogniserSampleRate;
  cpu_set_t all;
  // Keeps the original mask to put back after the measurement. Without that, the live runs that
  // follow would inherit the single core, as child processes take over their parent's affinity.
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // Must come before the analyser is built: threads inherit the mask of the thread that creates
  // them, so any started later stay on core 0 as well.
  sched_setaffinity(0, sizeof one, &one);
  auto load_start = Clock::now();
  // Loading is timed apart from the analysis because it does not grow with the length of the
  // audio. The results are dropped, since only speed matters here.
  qv::Analyser analyser(qv::makeTranscriber("en_US"), *model, [](const qv::TranscriptionResult&) {});
  double load = seconds(Clock::now() - load_start);
  auto start = Clock::now();
  // Feeds blocks of 4096 samples with a shorter last one: 10000 samples go in as 4096, 4096 and
  // 1808.
  for (size_t at = 0; at < samples.size(); at += 4096) {
    analyser.feed(std::span<const int16_t>(samples.data() + at, std::min<size_t>(4096, samples.size() - at)));
  }
  // Inside the timed part, so work left over for the end of the audio is counted.
  analyser.finish();
  double took = seconds(Clock::now() - start);
  sched_setaffinity(0, sizeof all, &all);
  std::printf("\n%.1f s of joined speech, one core:\n", audio);
  // The real-time factor is processing time over audio length: 3 s for 30 s of speech is 0.100,
  // and below 1 is faster than the speech itself.
  std::printf("  analyser alone (this build): %.2f s, real-time factor %.3f (model load %.2f s)\n", took, took / audio,
              load);
  for (const Program& program : programs) {
    FileRun run = runFile(program, speech, true);
    std::printf(
        "  %-6s whole program %.2f s, real-time factor %.3f; word error rate %.1f %%; "
        "%zu text messages, %zu bytes\n",
        program.name.c_str(), run.wall, run.wall / audio, 100 * vt::wordErrorRate(transcript, run.text),
        run.text_messages, run.bytes);
  }
}

// Where speech starts in a file: the first sample of magnitude 1000 or more.
double onsetOf(const fs::path& wav) {
  // Counts across blocks, since the callback may get the file in pieces; at the first loud sample
  // it is that sample's index in the whole file.
  size_t at = 0;
  bool found = false;
  qv::decodeAudioFile(wav, [&](std::span<const int16_t> s) {
    for (int16_t sample : s) {
      // The sample is promoted to int before abs, so -32768 gives 32768 and does not overflow.
      if (std::abs(sample) >= 1000) {
        found = true;
        // Returning false is how the callback asks the decoder to stop; `at` is the onset only if
        // no further blocks are delivered after this.
        return false;
      }
      ++at;
    }
    return true;
  });
  return found ? static_cast<double>(at) / qv::kRecogniserSampleRate : 0;
}

// A time stays empty when its message never came, and live() then leaves it out of the medians.
struct LiveRun {
  std::optional<double> first_text;  // seconds from speech onset
  std::optional<double> done;        // seconds from the stop byte
  std::string text;
};

// One dictation: the file is played after "listening"; the stop byte goes `pause` after the player
// ends: at once, as a user stopping right after the last word would, or after a moment.
LiveRun dictate(const Program& program, vt::PulseServer& server, const fs::path& speech, double onset,
                Clock::duration pause) {
  vt::ChildProcess voice = vt::startLiveProcess({program.path}, server.clientEnvironment(), kUnsetLocale);
  // The first line is taken as the sign that the program is listening. Playing earlier could lose
  // the start of the speech.
  if (!voice.readLine(60s)) throw std::runtime_error("quorvel-voice did not start listening");
  LiveRun run;
  // Read just before the player is started, so the player's own start-up counts towards the time
  // to the first text.
  auto played = Clock::now();
  server.play(speech, 20ms);
  std::thread reader;
  // The first text is timed while the speech plays, so read on another thread.
  std::optional<Clock::time_point> first_at;
  // The reader thread writes this, `first_at` and `run.text` without a lock. That holds because
  // this thread reads them only after join().
  std::optional<Clock::time_point> done_at;
  reader = std::thread([&] {
    // Ends at "done", or when readLine gives no line; in the second case `done_at` stays empty and
    // the text stays "".
    while (std::optional<std::string> line = voice.readLine(60s)) {
      nlohmann::json message = nlohmann::json::parse(*line);
      if (message["type"] == "text" && !first_at) first_at = Clock::now();
      if (message["type"] == "done") {
        done_at = Clock::now();
        run.text = message["text"];
        return;
      }
    }
  });
  server.waitForPlayers();
  std::this_thread::sleep_for(pause);
  // Read before the write, so the time to "done" includes delivering the byte.
  auto stopped = Clock::now();
  voice.write("x");
  reader.join();
  vt::endWithin(voice, 30s);
  // `played` marks the start of the file, not of the speech, so the leading silence is taken off:
  // a text 2.4 s after `played` with an onset at 1.1 s counts as 1.3 s.
  if (first_at) run.first_text = seconds(*first_at - played) - onset;
  if (done_at) run.done = seconds(*done_at - stopped);
  return run;
}

// Each printed row covers one pause and one program: three clips, three dictations each, so nine
// runs.
void live(const std::vector<Program>& programs, const fs::path& dir) {
  vt::PulseServer server(dir / "pulse");
  std::vector<vt::Clip> clips =
      spokenClips(dir, "live",
                  {"call me tomorrow morning at nine", "please open the window and close the door",
                   "remind me to buy bread and eggs on the way home"});
  std::printf("\nlive mode, three dictations of each of %zu sentences (1 s of silence first):\n", clips.size());
  for (Clock::duration pause : {Clock::duration(0), Clock::duration(500ms)}) {
    for (const Program& program : programs) {
      std::vector<double> first;
      std::vector<double> done;
      int same = 0;
      int runs = 0;
      for (const vt::Clip& clip : clips) {
        fs::path padded = dir / (clip.wav.stem().string() + "-padded.wav");
        // Padded once and reused for the other pause and for each program, so all are given
        // identical audio.
        if (!fs::exists(padded)) {
          runOrThrow({"sox", clip.wav.string(), padded.string(), "pad", "1"});
        }
        double onset = onsetOf(padded);
        // Made by the same program from the same padded file, so each build's live mode is
        // compared with its own file mode and not with the other build's.
        std::string file_text = runFile(program, padded).text;
        for (int i = 0; i < 3; ++i) {
          LiveRun run = dictate(program, server, padded, onset, pause);
          if (run.first_text) first.push_back(*run.first_text);
          if (run.done) done.push_back(*run.done);
          same += run.text == file_text;
          ++runs;
        }
      }
      std::printf(
          "  %-6s stop %.1f s after the speech; speech onset to first text: median %.2f s (max %.2f); "
          "stop byte to done: median %.2f s (max %.2f); done equals the file mode's text in %d of %d\n",
          program.name.c_str(), std::chrono::duration<double>(pause).count(), median(first),
          first.empty() ? -1 : *std::max_element(first.begin(), first.end()), median(done),
          done.empty() ? -1 : *std::max_element(done.begin(), done.end()), same, runs);
    }
  }
}

// A caller that stops reading: standard output is a full FIFO, the program records while speech
// plays, and the stop byte (or SIGTERM) comes as the speech ends. Measures the time to the
// program's end; one that does not end within the limit is killed and counted.
void silentPeer(const std::vector<Program>& programs, const fs::path& dir) {
  // Uses a folder of its own, apart from the one live() gave its server.
  vt::PulseServer server(dir / "pulse-silent");
  std::vector<vt::Clip> clips = spokenClips(dir, "silent", {"please open the window and close the door"});
  constexpr auto kLimit = 10s;
  std::printf("\na caller that reads nothing, five runs each (killed after %.0f s):\n", seconds(kLimit));
  // Never reset between programs or ways of stopping, so each run gets a new FIFO path.
  int round = 0;
  for (bool by_signal : {false, true}) {
    for (const Program& program : programs) {
      std::vector<double> ended;
      int stuck = 0;
      for (int i = 0; i < 5; ++i) {
        // Declared before the child, so it is destroyed after it and the FIFO outlasts the process
        // writing to it.
        vt::FullFifo out(dir / ("silent-" + std::to_string(round++)));
        quorvel::testing::ChildOptions options;
        options.extra_env = server.clientEnvironment();
        options.unset_env = kUnsetLocale;
        options.in = quorvel::testing::Stdio::pipe();
        options.out = quorvel::testing::Stdio::toFile(out.path());
        options.err = quorvel::testing::Stdio::discard();
        vt::ChildProcess voice({program.path}, std::move(options));
        const auto until = Clock::now() + 60s;
        // Waits until the server shows the recording, the program has ended, or 60 s have passed,
        // so that normally speech is not played before anyone records it.
        while (!server.recording("voice typing") && !voice.poll() && Clock::now() < until) {
        }
        server.play(clips.front().wav, 20ms);
        server.waitForPlayers();
        const auto asked = Clock::now();
        if (by_signal) {
          voice.signal(SIGTERM);
        } else {
          voice.write("x");
        }
        // Only runs that end by themselves enter the median and maximum. With two of five stuck,
        // the median is over three runs, so it has to be read together with the stuck count.
        if (voice.waitFor(kLimit)) {
          ended.push_back(seconds(Clock::now() - asked));
        } else {
          ++stuck;
          voice.kill();
        }
      }
      std::printf("  %-6s %-9s to the end: median %.2f s (max %.2f); still running after %.0f s: %d of 5\n",
                  program.name.c_str(), by_signal ? "SIGTERM" : "stop byte", median(ended),
                  ended.empty() ? -1 : *std::max_element(ended.begin(), ended.end()), seconds(kLimit), stuck);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each finished row appear at once even when the output goes to a file or
  // pipe, which matters in a long run. It has to be set before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<Program> programs = {{"now", QUORVEL_VOICE_PROGRAM}};
  // The bound i + 1 < argc guarantees that a value follows the flag; a "--before" at the very end
  // is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--before") programs.push_back({"before", argv[i + 1]});
  }
  // Holds the spoken clips, the joined file, and the server and FIFO paths, so it must outlive all
  // four measurements.
  quorvel::testing::TempDir dir;
  // The flite clips are spoken here, once, before anything is timed, and each program is then run
  // on the same files.
  std::vector<Set> sets = {
      {"book clips", vt::libriVoxClips()},
      {"test sentences (flite)", spokenClips(dir.path(), "test", kTestSentences)},
      {"cards", cardClips()},
      {"own sentences (flite)", spokenClips(dir.path(), "own", kOwnSentences)},
      {"passage of five sentences (flite)", spokenClips(dir.path(), "passage", {kPassage})},
  };
  wordErrors(programs, sets);
  realTime(programs, dir.path());
  live(programs, dir.path());
  silentPeer(programs, dir.path());
}
