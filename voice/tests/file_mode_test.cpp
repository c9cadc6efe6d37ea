// quorvel-voice run as its caller runs it: the file mode on real speech, the check mode, and
// model downloads served from 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/live_process.h"
#include "support/model_archive.h"
#include "support/process.h"
#include "support/socket_peer.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quorvel::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::ProcessResult;

// One finished run: the raw process result, and its standard output parsed to one JSON message per
// line, in the order printed.
struct VoiceRun {
  ProcessResult process;
  std::vector<nlohmann::json> messages;
};

class VoiceProgramTest : public ::testing::Test {
 protected:
  // The locale environment and the catalogue are the test's, never the machine's.
  VoiceRun runVoice(const std::vector<std::string>& arguments, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {QUORVEL_VOICE_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    quorvel::testing::ProcessOptions options;
    // Names removed here can still be given back through env, which is how the download tests set
    // their own catalogue. A test that gives none runs without a catalogue address from the
    // machine.
    options.unset_env = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QUORVEL_VOICE_CATALOG_URL"};
    // Language models go under the test's own folder, so a download can neither find nor change
    // the user's installed ones. Runs within one test share the folder and see each other's
    // models.
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    options.extra_env = env;
    options.time_limit = 120s;
    VoiceRun run{quorvel::testing::runProcess(argv, options), {}};
    for (const std::string& line : quorvel::testing::splitLines(run.process.out)) {
      // Parsing throws on anything that is not JSON, so a stray line on standard output fails the
      // test here.
      run.messages.push_back(nlohmann::json::parse(line));
    }
    return run;
  }

  // Returns the final transcript and checks the shape of the run on the way: status 0, "done" last
  // and only "text" before it. A run that downloads also prints "preparing" messages, so the
  // download tests read their messages directly. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::string doneText(const VoiceRun& run) {
    EXPECT_EQ(run.process.exit_status, 0) << run.process.out;
    if (run.messages.empty()) return "";
    const nlohmann::json& done = run.messages.back();
    EXPECT_EQ(done.value("type", ""), "done") << done;
    // Written as i + 1 < size because the size is unsigned; with a single message the body does
    // not run at all.
    for (size_t i = 0; i + 1 < run.messages.size(); ++i) {
      EXPECT_EQ(run.messages[i].value("type", ""), "text") << run.messages[i];
    }
    return done.value("text", "");
  }

  fs::path spoken(const std::string& name, const std::string& text) {
    fs::path wav = dir_ / (name + ".wav");
    testing::speak(text, wav);
    return wav;
  }

  // GoogleTest makes a new fixture for each test, so every test starts with an empty folder and no
  // downloaded model.
  quorvel::testing::TempDir dir_;
};

// Compares whole words and ignores their order, so "test" is not found inside "testing". The
// wanted words must be spelt as wordsOf gives them.
bool containsWords(const std::string& text, const std::vector<std::string>& words) {
  std::vector<std::string> heard = testing::wordsOf(text);
  for (const std::string& word : words) {
    if (std::find(heard.begin(), heard.end(), word) == heard.end()) return false;
  }
  return true;
}

TEST_F(VoiceProgramTest, FileModeTranscribesSpokenSentences) {
  struct Case {
    std::string sentence;
    std::vector<std::string> key_words;
  };
  const std::vector<Case> cases = {
      {"hello world, this is a test of voice typing.", {"hello", "world", "test"}},
      {"Please open the window and close the door.", {"open", "window", "door"}},
      {"The weather is nice today.", {"weather", "today"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::path wav = spoken("sentence" + std::to_string(i), cases[i].sentence);
    VoiceRun run = runVoice({"--file", wav.string()});
    std::string text = doneText(run);
    EXPECT_TRUE(containsWords(text, cases[i].key_words)) << cases[i].sentence << " → " << text;
    EXPECT_EQ(run.messages.back().value("language", ""), "en_US");
    ASSERT_GE(run.messages.size(), 2u) << "text messages come while the file is analysed";
    // The message just before "done" already shows the final transcript, so a reader that follows
    // only the text messages ends with the same words.
    EXPECT_EQ(run.messages[run.messages.size() - 2].value("text", ""), text);
    // Starts at the second message to have one to compare with, and stops before "done", which
    // repeats the last text on purpose.
    for (size_t m = 1; m + 1 < run.messages.size(); ++m) {
      EXPECT_NE(run.messages[m]["text"], run.messages[m - 1]["text"]) << "sent only when it changes";
    }
    std::cout << "[ WER      ] " << testing::wordErrorRate(cases[i].sentence, text) << "  " << text << "\n";
  }
}

TEST_F(VoiceProgramTest, FileModeOnRecordedBookClipsKeepsTheWordErrorRateLow) {
  double total_errors = 0;
  double total_words = 0;
  for (const testing::Clip& clip : testing::libriVoxClips()) {
    std::string text = doneText(runVoice({"--file", clip.wav.string()}));
    double words = static_cast<double>(testing::wordsOf(clip.transcript).size());
    double rate = testing::wordErrorRate(clip.transcript, text);
    // Turns the rate back into a number of errors, so long clips weigh more than short ones. With
    // 10 words at 0.2 and 30 words at 0.4 the total is 14 errors in 40 words, a rate of 0.35,
    // where the mean of the two rates would be 0.3.
    total_errors += rate * words;
    total_words += words;
    std::cout << "[ WER      ] " << rate << "  " << text << "\n";
  }
  // Stops before the division when there are no clips, and also when there is too little text for
  // the rate to mean much.
  ASSERT_GT(total_words, 40);
  double rate = total_errors / total_words;
  std::cout << "[ WER      ] all clips " << rate << "\n";
  // A whole-utterance pass per clip reads them at about 20 % (28 % with the recogniser's default
  // searches and weights); streaming alone was near 37 %.
  EXPECT_LT(rate, 0.24);
}

TEST_F(VoiceProgramTest, ATerminationRequestEndsTheFileWithTheTextSoFar) {
  // About a minute of read speech: far more than is analysed before the request arrives.
  std::vector<std::string> sox = {"sox"};
  std::string transcript;
  for (int round = 0; round < 4; ++round) {
    for (const testing::Clip& clip : testing::libriVoxClips()) {
      sox.push_back(clip.wav.string());
      // The trailing space keeps the last word of one clip apart from the first word of the next,
      // so the word count below stays right.
      transcript += clip.transcript + " ";
    }
  }
  fs::path long_speech = dir_ / "long.wav";
  // Given several inputs and one output, sox joins the inputs in order, so the output name has to
  // come last.
  sox.push_back(long_speech.string());
  const ProcessResult joined = quorvel::testing::runProcess(sox);
  ASSERT_EQ(joined.exit_status, 0) << joined.err;
  for (int signal_number : {SIGTERM, SIGINT}) {
    testing::ChildProcess voice = testing::startLiveProcess(
        {QUORVEL_VOICE_PROGRAM, "--file", long_speech.string()}, {"XDG_DATA_HOME=" + (dir_ / "data").string()},
        {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QUORVEL_VOICE_CATALOG_URL"});
    // Waiting for the first text makes sure that the analysis is under way before the signal is
    // sent. A signal sent at once could arrive while the program is still starting.
    std::optional<std::string> first = voice.readLine(120s);
    ASSERT_TRUE(first) << "no text from the file";
    ASSERT_EQ(nlohmann::json::parse(*first).value("type", ""), "text") << *first;
    ASSERT_TRUE(voice.signal(signal_number));
    // Texts that were already on their way may still follow the signal, so all remaining lines are
    // read and only the last one has to be "done".
    std::vector<std::string> rest = testing::remainingLines(voice, 120s);
    testing::ExitStatus ended = testing::endWithin(voice, 120s);
    // Stopping the file mode counts as a normal end with status 0, unlike a signal during a
    // download, which ends the process by that signal.
    EXPECT_EQ(ended.exit_status, 0) << signal_number;
    ASSERT_FALSE(rest.empty()) << signal_number;
    nlohmann::json done = nlohmann::json::parse(rest.back());
    EXPECT_EQ(done.value("type", ""), "done") << done;
    EXPECT_EQ(done.value("language", ""), "en_US") << done;
    size_t heard = testing::wordsOf(done.value("text", "")).size();
    EXPECT_GT(heard, 0u) << done;
    // The transcript holds four rounds of the clips, so half of it is two rounds. Hearing that
    // much would mean the program went on reading after the request.
    EXPECT_LT(heard, testing::wordsOf(transcript).size() / 2) << "the reading stopped early";
  }
}

TEST_F(VoiceProgramTest, FileModeSendsAVolatileTextAtMostEveryQuarterSecond) {
  // Read speech, analysed several times faster than it plays.
  std::vector<std::string> sox = {"sox"};
  for (const testing::Clip& clip : testing::libriVoxClips()) sox.push_back(clip.wav.string());
  fs::path speech = dir_ / "clips.wav";
  sox.push_back(speech.string());
  const ProcessResult joined = quorvel::testing::runProcess(sox);
  ASSERT_EQ(joined.exit_status, 0) << joined.err;
  const auto start = std::chrono::steady_clock::now();
  VoiceRun run = runVoice({"--file", speech.string()});
  // Includes starting the program and loading the model, which makes the limit below somewhat
  // generous but never too strict.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string done = doneText(run);
  ASSERT_GE(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[run.messages.size() - 2].value("text", ""), done) << "the last text is the final text";
  // The committed text only grows, so a text that is no beginning of the final one came from a
  // volatile result; those are paced.
  int volatile_texts = 0;
  for (size_t i = 0; i + 1 < run.messages.size(); ++i) {
    // rfind from position 0 gives 0 only when the text is a beginning of the final one; otherwise
    // the comparison adds 1. If the final is "Hello world. Next", then "Hello word" counts and
    // "Hello world." does not. A volatile text that happens to be such a beginning is missed, so
    // the count can be too low but not too high.
    volatile_texts += done.rfind(run.messages[i].value("text", ""), 0) != 0;
  }
  std::cout << "[ PACING   ] " << run.messages.size() - 1 << " texts, " << volatile_texts << " volatile, in " << wall
            << " s\n";
  // The first text may go at once and one more after each full quarter second: a run of 3.1 s
  // allows 1 + 12 = 13.
  EXPECT_LE(volatile_texts, 1 + static_cast<int>(wall / 0.25));
}

TEST_F(VoiceProgramTest, FileModeReadsOtherFormatsAndRates) {
  fs::path wav = spoken("source", "call me tomorrow morning at nine");
  // ffmpeg picks the container and codec from each name's ending. The copies are also stereo at
  // 44100 Hz, so reading them takes a change of rate and of channels as well as decoding.
  for (const char* name : {"speech.flac", "speech.ogg", "speech.mp3", "speech.m4a"}) {
    fs::path converted = dir_ / name;
    const ProcessResult conversion = quorvel::testing::runProcess(
        {"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string(), "-ar", "44100", "-ac", "2", converted.string()});
    ASSERT_EQ(conversion.exit_status, 0) << name << ": " << conversion.err;
    std::string text = doneText(runVoice({"--file", converted.string()}));
    EXPECT_TRUE(containsWords(text, {"call", "tomorrow", "morning"})) << name << " → " << text;
  }
}

TEST_F(VoiceProgramTest, FileModeReadsRegularFilesOnlyAndReportsWhyNot) {
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the program opens the file.
  std::ofstream(dir_ / "notes.wav") << "this is not audio";
  fs::path silent_movie = dir_ / "picture.mp4";
  const ProcessResult movie =
      quorvel::testing::runProcess({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=64x48:rate=5", "-frames:v", "5", silent_movie.string()});
  ASSERT_EQ(movie.exit_status, 0) << movie.err;
  // A FIFO nobody writes to would block the reading for ever; a device would never end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0600), 0);
  // The table expects the same words for the link as for the FIFO itself: the kind of file is
  // judged after following the link, while the message names the path as it was given.
  fs::create_symlink(dir_ / "fifo.wav", dir_ / "link-to-fifo.wav");
  struct Case {
    fs::path file;
    std::string why;  // the end of the message; empty: FFmpeg's own words
  };
  const std::vector<Case> cases = {
      {dir_ / "missing.wav", "there is no such file."},
      {dir_ / "notes.wav", ""},
      {silent_movie, "it has no audio."},
      {dir_.path(), "it is a directory."},
      {dir_ / "fifo.wav", "it is a FIFO, not a regular file."},
      {dir_ / "link-to-fifo.wav", "it is a FIFO, not a regular file."},
      {"/dev/zero", "it is a device, not a regular file."},
  };
  for (const Case& c : cases) {
    VoiceRun run = runVoice({"--file", c.file.string()});
    EXPECT_EQ(run.process.exit_status, 1) << c.file;
    // The error has to be the only message, so nothing may be reported as heard before the file is
    // refused.
    ASSERT_EQ(run.messages.size(), 1u) << run.process.out;
    EXPECT_EQ(run.messages[0].value("type", ""), "error");
    EXPECT_EQ(run.messages[0].value("code", ""), "failed");
    std::string message = run.messages[0].value("message", "");
    const std::string lead = "Voice typing stopped: The audio file " + c.file.string() + " could not be read: ";
    EXPECT_EQ(message.rfind(lead, 0), 0u) << message;
    if (!c.why.empty()) {
      // The lead is checked with EXPECT, so a message shorter than it can get this far. The min
      // keeps the position within the text, because substr throws when it lies beyond the end.
      EXPECT_EQ(message.substr(std::min(lead.size(), message.size())), c.why) << message;
    }
  }
}

TEST_F(VoiceProgramTest, FileModeFollowsALinkToARegularFileAndNamesNoProtocol) {
  fs::path wav = spoken("hello", "hello world");
  fs::create_symlink(wav, dir_ / "link.wav");
  // A name FFmpeg would otherwise take for its pipe protocol (standard input).
  fs::create_directory(dir_ / "pipe:0");
  fs::copy_file(wav, dir_ / "pipe:0" / "x.wav");
  // The second path has to stay relative: with a folder in front it would no longer begin with
  // "pipe:". That is why this test sets a working directory and starts the program itself instead
  // of using runVoice.
  for (const fs::path& file : {dir_ / "link.wav", fs::path("pipe:0/x.wav")}) {
    quorvel::testing::ProcessOptions options;
    options.working_dir = dir_.path().string();
    options.unset_env = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QUORVEL_VOICE_CATALOG_URL"};
    options.extra_env = {"XDG_DATA_HOME=" + (dir_ / "data").string()};
    options.time_limit = 120s;
    ProcessResult run = quorvel::testing::runProcess({QUORVEL_VOICE_PROGRAM, "--file", file.string()}, options);
    EXPECT_EQ(run.exit_status, 0) << file << ": " << run.out;
    std::vector<std::string> lines = quorvel::testing::splitLines(run.out);
    ASSERT_FALSE(lines.empty()) << file;
    EXPECT_TRUE(containsWords(nlohmann::json::parse(lines.back()).value("text", ""), {"hello"})) << run.out;
  }
}

TEST_F(VoiceProgramTest, FileAndCheckModesWriteToStandardOutputEvenWithASocket) {
  // The peer has to listen before the runs start, since a socket that cannot be connected ends the
  // program with status 1 in these modes too.
  testing::SocketPeer peer(dir_ / "host.sock");
  fs::path wav = spoken("hello", "hello world");
  VoiceRun file_run = runVoice({"--socket", (dir_ / "host.sock").string(), "--file", wav.string()});
  EXPECT_FALSE(doneText(file_run).empty());
  VoiceRun check_run = runVoice({"--check", "--socket", (dir_ / "host.sock").string()});
  ASSERT_EQ(check_run.messages.size(), 1u);
  EXPECT_EQ(check_run.messages[0], (nlohmann::json{{"language", "en_US"}, {"ready", true}, {"download", ""}}));
  // The comparison above ignores the order of keys and the spacing; this one fixes the exact bytes
  // of the line, including its newline.
  EXPECT_EQ(check_run.process.out, "{\"download\":\"\",\"language\":\"en_US\",\"ready\":true}\n");
  // One connection for each of the two runs, both of which have ended by now. Each did connect,
  // and neither sent a line.
  for (int connection = 0; connection < 2; ++connection) {
    ASSERT_TRUE(peer.accept(1s));
    EXPECT_EQ(peer.readLine(200ms), std::nullopt) << "nothing goes over the socket";
    peer.hangUp();
  }
}

TEST_F(VoiceProgramTest, ASocketNobodyListensOnOrTooLongEndsWithStatusOneAndNoOutput) {
  // The name alone has 110 characters, beyond the limit for a socket path whatever the length of
  // the test folder.
  std::string too_long = (dir_ / std::string(110, 'x')).string();
  for (const std::string& path : {(dir_ / "nobody.sock").string(), too_long}) {
    // x.wav does not exist, and reading it would print an error message. The empty output
    // therefore shows that the socket is tried before the file.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--check"}, {"--file", "x.wav"}}) {
      std::vector<std::string> arguments = {"--socket", path};
      arguments.insert(arguments.end(), mode.begin(), mode.end());
      VoiceRun run = runVoice(arguments);
      EXPECT_EQ(run.process.exit_status, 1) << path;
      EXPECT_EQ(run.process.out, "");
    }
  }
}

// A catalogue on a loopback server offering the test model for en_GB and hi_IN.
class DownloadTest : public VoiceProgramTest {
 protected:
  void SetUp() override {
    // Returns the archive's bytes, which the server hands out and whose size goes into the
    // catalogue. It also leaves model.tar in the folder, from which the next line takes the
    // checksum, so the order matters.
    archive_ = testing::makeModelArchive(dir_.path());
    sha_ = testing::sha256Of(dir_ / "model.tar");
    // About two seconds of transfer, so progress is reported on the way.
    server_.serve("/en_GB.tar", {200, archive_, 64 * 1024, 18ms, {}});
    server_.serve("/hi_IN.tar", {200, archive_, 1 << 20, 0ms, {}});
    serveCatalogue(sha_, "/en_GB.tar");
  }

  // Only the en_GB entry depends on the arguments. Calling this again replaces the served
  // catalogue, which the failure test uses to offer a wrong checksum or a broken address. The
  // entry is written "en-GB" although the tests expect en_GB, so the change to the canonical form
  // is covered too.
  void serveCatalogue(const std::string& sha, const std::string& path) {
    nlohmann::json catalogue = {
        {"models",
         {{{"language", "en-GB"}, {"url", server_.url(path)}, {"sha256", sha}, {"bytes", archive_.size()}},
          {{"language", "hi_IN"}, {"url", server_.url("/hi_IN.tar")}, {"sha256", sha_}}}}};
    server_.serve("/catalog.json", {200, catalogue.dump(), 1 << 20, 0ms, {}});
  }

  std::vector<std::string> catalogueEnv() const {
    return {"QUORVEL_VOICE_CATALOG_URL=" + server_.url("/catalog.json")};
  }

  // Repeats the layout below the data folder that runVoice passes in XDG_DATA_HOME; both have to
  // change together.
  fs::path installedDir(const std::string& locale) const {
    return dir_ / "data" / "Quorvel" / "voice" / "models" / locale;
  }

  testing::HttpServer server_;
  std::string archive_;
  std::string sha_;
};

TEST_F(DownloadTest, CheckSaysWhetherALanguageNeedsADownloadWithoutDownloading) {
  VoiceRun missing = runVoice({"--check", "--language", "en-GB"}, catalogueEnv());
  EXPECT_EQ(missing.process.exit_status, 0);
  ASSERT_EQ(missing.messages.size(), 1u);
  EXPECT_EQ(missing.messages[0]["language"], "en_GB");
  EXPECT_EQ(missing.messages[0]["ready"], false);
  // The wording of the description is left open; it only has to name the locale.
  EXPECT_NE(missing.messages[0]["download"].get<std::string>().find("en_GB"), std::string::npos);
  EXPECT_EQ(server_.requestsFor("/en_GB.tar"), 0);

  // The user's region picks the Indian languages first; unknown ones fall through to en_US.
  VoiceRun india = runVoice({"--check"}, {catalogueEnv()[0], "LANG=en_IN.UTF-8"});
  ASSERT_EQ(india.messages.size(), 1u);
  // The region IN puts mul_IN and hi_IN before the user's English. The catalogue offers no mul_IN,
  // so hi_IN is the first one supported.
  EXPECT_EQ(india.messages[0]["language"], "hi_IN");
  // No catalogue is given here, so nothing can be downloaded. de_DE, fr_FR, it and es_ES all fall
  // through to the en_US that is tried last, which has to be installed on the machine.
  VoiceRun elsewhere = runVoice({"--check", "--language", "de_DE"}, {"LANGUAGE=fr_FR:it", "LANG=es_ES.UTF-8"});
  ASSERT_EQ(elsewhere.messages.size(), 1u);
  EXPECT_EQ(elsewhere.messages[0]["language"], "en_US");
  EXPECT_EQ(elsewhere.messages[0]["ready"], true);
}

TEST_F(DownloadTest, FileModeDownloadsWithProgressThenTranscribes) {
  fs::path wav = spoken("go", "go forward ten meters");
  VoiceRun first = runVoice({"--file", wav.string(), "--language", "en_GB"}, catalogueEnv());
  ASSERT_EQ(first.process.exit_status, 0) << first.process.out;
  std::vector<int> percents;
  size_t at = 0;
  // Collects only the unbroken run of "preparing" messages at the start. The size is tested first,
  // so a run with nothing else ends the loop without reading past the end.
  for (; at < first.messages.size() && first.messages[at]["type"] == "preparing"; ++at) {
    percents.push_back(first.messages[at]["percent"]);
  }
  // Relies on the slow transfer set up for this archive; served at full speed it could finish with
  // fewer reports.
  ASSERT_GE(percents.size(), 3u) << first.process.out;
  EXPECT_EQ(percents.front(), 0);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GT(percents.back(), 0);
  // 100 is not reported: the texts that follow are the sign that the model is ready.
  EXPECT_LT(percents.back(), 100);
  EXPECT_EQ(first.messages.back()["language"], "en_GB");
  EXPECT_TRUE(containsWords(first.messages.back()["text"], {"forward", "ten"})) << first.process.out;
  EXPECT_TRUE(fs::is_directory(installedDir("en_GB")));

  VoiceRun again = runVoice({"--file", wav.string(), "--language", "en_GB"}, catalogueEnv());
  EXPECT_EQ(again.messages.front()["type"], "text") << "an installed model needs no preparing";
  // Still one request after two runs, so the second used the installed model.
  EXPECT_EQ(server_.requestsFor("/en_GB.tar"), 1);
}

TEST_F(DownloadTest, ClosedStandardDescriptorsAreNotReusedForTheDownload) {
  fs::path wav = spoken("go", "go forward");
  // A newly opened file gets the lowest free descriptor. With 1 closed, the first file opened
  // could become standard output, and the JSON messages would be written into it; with 2 closed
  // the same holds for error output.
  const std::vector<std::vector<int>> closed_sets = {{1}, {0, 1, 2}, {2}};
  for (const std::vector<int>& closed : closed_sets) {
    std::string which = ::testing::PrintToString(closed);
    // Removes the model installed in the previous round. Otherwise the program would find it and
    // download nothing.
    fs::remove_all(dir_ / "data");
    std::vector<std::string> env = catalogueEnv();
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    // Started directly because runVoice needs standard output for its messages and cannot leave it
    // closed. The same data folder is passed, so the runVoice call further down finds this model.
    quorvel::testing::ChildOptions options;
    options.extra_env = env;
    options.unset_env = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
    // The descriptors left open go to /dev/null.
    auto stream = [&](int fd) {
      const bool is_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      return is_closed ? quorvel::testing::Stdio::closed() : quorvel::testing::Stdio::discard();
    };
    options.in = stream(0);
    options.out = stream(1);
    options.err = stream(2);
    options.time_limit = 120s;
    testing::ChildProcess voice({QUORVEL_VOICE_PROGRAM, "--file", wav.string(), "--language", "en_GB"}, options);
    const testing::ExitStatus ended = voice.wait();
    EXPECT_EQ(ended.exit_status, 0) << which;
    EXPECT_TRUE(fs::is_directory(installedDir("en_GB"))) << which;
    // The model that was installed still loads: nothing was written into its files.
    VoiceRun again = runVoice({"--file", wav.string(), "--language", "en_GB"}, catalogueEnv());
    ASSERT_FALSE(again.messages.empty()) << which;
    EXPECT_TRUE(containsWords(again.messages.back().value("text", ""), {"forward"})) << which;
  }
}

// Tells whether an unfinished download is present, by looking for a folder entry whose name starts
// with ".staging-". A models folder that does not exist yet sets the error and counts as empty.
// The error code form of increment is needed because the program may change the folder while it is
// being read, and the plain form would throw.
bool holdsStaging(const fs::path& models) {
  std::error_code error;
  for (fs::directory_iterator it(models, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(".staging-", 0) == 0) return true;
  }
  return false;
}

TEST_F(DownloadTest, ATerminationRequestDuringADownloadLeavesNoStagingFolder) {
  // Slow enough that the request comes while the archive is still arriving.
  server_.serve("/en_GB.tar", {200, archive_, 4 * 1024, 50ms, {}});
  fs::path wav = spoken("go", "go forward");
  const fs::path models = installedDir("en_GB").parent_path();
  for (int signal_number : {SIGTERM, SIGINT}) {
    std::vector<std::string> env = catalogueEnv();
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    testing::ChildProcess voice =
        testing::startLiveProcess({QUORVEL_VOICE_PROGRAM, "--file", wav.string(), "--language", "en_GB"}, env,
                                  {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"});
    std::optional<std::string> first = voice.readLine(120s);
    ASSERT_TRUE(first);
    // This message says only that the preparing has begun; the staging folder may not exist yet,
    // so the test goes on to wait for it.
    ASSERT_EQ(nlohmann::json::parse(*first), (nlohmann::json{{"type", "preparing"}, {"percent", 0}}));
    const auto until = std::chrono::steady_clock::now() + 120s;
    // Polls without a pause and ends in three ways: the staging folder appears, two minutes pass,
    // or the program ends by itself. The check after the loop accepts only the first.
    while (!holdsStaging(models) && std::chrono::steady_clock::now() < until && !voice.poll()) {
    }
    ASSERT_TRUE(holdsStaging(models)) << "no download under way";
    ASSERT_TRUE(voice.signal(signal_number));
    testing::ExitStatus ended = testing::endWithin(voice, 120s);
    // The process ends by the signal itself rather than with an exit status, so its caller can
    // tell an interrupted download from a failed one. The staging folder must be gone by then.
    EXPECT_EQ(ended.term_signal, signal_number);
    EXPECT_FALSE(holdsStaging(models)) << signal_number;
    // Also prepares the next round: with nothing installed, the run for SIGINT has to download
    // again.
    EXPECT_FALSE(fs::exists(installedDir("en_GB"))) << signal_number;
  }
}

TEST_F(DownloadTest, FailedDownloadsReportDownloadFailedAndInstallNothing) {
  fs::path wav = spoken("go", "go forward");
  server_.serve("/broken.tar", {503, "unavailable", 1 << 20, 0ms, {}});
  struct Case {
    std::string name;
    std::string sha;
    std::string path;
  };
  // The false checksum has the right length and valid digits, so the catalogue keeps the entry and
  // the mismatch shows only once the archive has arrived. The second case has the right checksum
  // but gets status 503 instead of an archive.
  const std::vector<Case> cases = {
      {"bad checksum", std::string(64, 'e'), "/en_GB.tar"},
      {"server error", sha_, "/broken.tar"},
  };
  for (const Case& c : cases) {
    serveCatalogue(c.sha, c.path);
    VoiceRun run = runVoice({"--file", wav.string(), "--language", "en_GB"}, catalogueEnv());
    EXPECT_EQ(run.process.exit_status, 1) << c.name;
    ASSERT_FALSE(run.messages.empty()) << c.name;
    EXPECT_EQ(run.messages.front(), (nlohmann::json{{"type", "preparing"}, {"percent", 0}})) << c.name;
    EXPECT_EQ(run.messages.back(), (nlohmann::json{{"type", "error"},
                                                   {"code", "download_failed"},
                                                   {"message",
                                                    "The speech language could not be downloaded. Check the "
                                                    "internet and try again."}}))
        << c.name;
    fs::path models = installedDir("en_GB").parent_path();
    // The models folder may be missing or empty, depending on how far the download came. Empty
    // also rules out a staging folder left behind.
    EXPECT_TRUE(!fs::exists(models) || fs::is_empty(models)) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::voice
