// Live dictation end to end: quorvel-voice records from a private PulseAudio server while the
// test plays real speech into it, and talks to the test over a socket or standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/full_fifo.h"
#include "support/http_server.h"
#include "support/live_process.h"
#include "support/model_archive.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/socket_peer.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quorvel::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::endWithin;
using testing::PulseKind;
using testing::PulseServer;
using testing::startLiveProcess;

// The program path goes first, as argv needs, and the arguments follow. An empty list leaves just
// the program, which is how the tests choose standard input and output instead of a socket.
std::vector<std::string> voiceArgv(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QUORVEL_VOICE_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Taken out of the child's environment so that the settings of the machine running the tests
// cannot change the outcome. The download test keeps this list and also sets
// QUORVEL_VOICE_CATALOG_URL itself, so it relies on a variable that is both unset and added ending
// up set.
const std::vector<std::string> kUnsetLocale = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES",
                                               "QUORVEL_VOICE_CATALOG_URL"};

// A line that never came turns into JSON null, so a comparison with the expected message fails and
// prints null instead of reading an empty optional. A line that is not JSON throws, which fails
// the test.
nlohmann::json parsed(const std::optional<std::string>& line) {
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

// Deadlines are generous: on a busy machine the program, the audio server and the player all
// wait for a core. Nothing here depends on how fast an answer comes, only on what it says.
constexpr auto kStartLimit = 60s;
// In readUntilDone this limit applies to each line afresh, so a long dictation may take longer in
// total.
constexpr auto kAnswerLimit = 60s;

// Compares against the entries of wordsOf, not substrings, and ignores order and extra words.
// Speech recognition may get a small word wrong, so callers list just the words that matter.
bool containsWords(const std::string& text, const std::vector<std::string>& words) {
  std::vector<std::string> heard = testing::wordsOf(text);
  for (const std::string& word : words) {
    if (std::find(heard.begin(), heard.end(), word) == heard.end()) return false;
  }
  return true;
}

struct Dictation {
  std::vector<std::string> texts;  // the "text" messages, in order
  nlohmann::json done;             // null when none came
};

// Reads messages until "done"; every message before it must be "text".
template <typename Reader>
Dictation readUntilDone(Reader& reader) {
  // When the lines stop before "done", the loop ends and done stays null. Callers assert that it
  // is not null before using it, because value() on a null JSON throws.
  Dictation dictation;
  while (std::optional<std::string> line = reader.readLine(kAnswerLimit)) {
    nlohmann::json message = nlohmann::json::parse(*line);
    if (message.value("type", "") == "done") {
      dictation.done = message;
      break;
    }
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. A message of another type is therefore reported but still adds an
    // entry to texts.
    EXPECT_EQ(message.value("type", ""), "text") << message;
    dictation.texts.push_back(message.value("text", ""));
  }
  return dictation;
}

// gtest builds a new fixture for each test, so the tests share no sockets, server folders or
// downloaded data.
class LiveTest : public ::testing::Test {
 protected:
  // Adds a data folder inside the test's own folder to what the server's clients need.
  // fileModeText names the same folder, so live and file runs in one test work from the same data.
  std::vector<std::string> environmentFor(const PulseServer& server) const {
    std::vector<std::string> env = server.clientEnvironment();
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    return env;
  }

  // The text the file mode commits for the same audio.
  std::string fileModeText(const fs::path& wav) const {
    quorvel::testing::ProcessOptions options;
    options.unset_env = kUnsetLocale;
    options.extra_env = {"XDG_DATA_HOME=" + (dir_ / "data").string()};
    options.time_limit = 120s;
    quorvel::testing::ProcessResult run = quorvel::testing::runProcess(voiceArgv({"--file", wav.string()}), options);
    std::vector<std::string> lines = quorvel::testing::splitLines(run.out);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    // A run that printed nothing gives an empty text, since back() on an empty vector is undefined
    // and the EXPECT above does not stop the function. Otherwise the last line printed holds the
    // committed text.
    return lines.empty() ? "" : nlohmann::json::parse(lines.back()).value("text", "");
  }

  // Declared in the fixture, so it outlives the servers, peers and child processes, which are
  // locals of the test body and keep their files here.
  quorvel::testing::TempDir dir_;
};

TEST_F(LiveTest, DictatesOverTheSocketUntilTheStopByte) {
  PulseServer server(dir_ / "pulse");
  fs::path speech = dir_ / "speech.wav";
  testing::speak("call me tomorrow morning at nine", speech, 0.5);
  // The peer has to exist before the program starts: connecting to a path where nobody listens
  // fails.
  testing::SocketPeer peer(dir_ / "host.sock");
  ChildProcess voice =
      startLiveProcess(voiceArgv({"--socket", (dir_ / "host.sock").string()}), environmentFor(server), kUnsetLocale);
  ASSERT_TRUE(peer.accept(kStartLimit));
  // Playing starts after "listening" has come; speech played earlier could be missed by the
  // recording.
  ASSERT_EQ(parsed(peer.readLine(kStartLimit)), (nlohmann::json{{"type", "listening"}}));
  server.play(speech);
  // Waits for the playback to finish, so that the stop byte does not cut off the last words.
  server.waitForPlayers();
  peer.write("s");
  Dictation dictation = readUntilDone(peer);
  ASSERT_FALSE(dictation.done.is_null()) << "no done after the stop byte";
  EXPECT_EQ(endWithin(voice, kAnswerLimit).exit_status, 0);
  const std::string done_text = dictation.done.value("text", "");
  EXPECT_TRUE(containsWords(done_text, {"call", "tomorrow", "morning"})) << dictation.done;
  // Two members, "type" and "text": the final message carries nothing else.
  EXPECT_EQ(dictation.done.size(), 2u) << dictation.done;
  const std::vector<std::string>& texts = dictation.texts;
  ASSERT_GE(texts.size(), 2u) << "text grows while the speech plays";
  EXPECT_LT(texts.front().size(), texts.back().size());
  // Compares neighbours only, so a text that changes and later returns to an earlier wording is
  // allowed.
  for (size_t i = 1; i < texts.size(); ++i) {
    EXPECT_NE(texts[i], texts[i - 1]) << "a text is sent only when it changes";
  }
  EXPECT_EQ(done_text, fileModeText(speech)) << "live and file modes commit the same text";
}

TEST_F(LiveTest, TerminationRequestsFinishTheDictationLikeTheStopByte) {
  PulseServer server(dir_ / "pulse");
  fs::path speech = dir_ / "speech.wav";
  testing::speak("please open the window and close the door", speech, 0.5);
  // Both rounds share one server and one recording, but each has its own socket path, named after
  // the signal: SIGTERM is 15 on Linux, giving host-15.sock.
  for (int signal_number : {SIGTERM, SIGINT}) {
    std::string socket = (dir_ / ("host-" + std::to_string(signal_number) + ".sock")).string();
    testing::SocketPeer peer(socket);
    ChildProcess voice = startLiveProcess(voiceArgv({"--socket", socket}), environmentFor(server), kUnsetLocale);
    ASSERT_TRUE(peer.accept(kStartLimit)) << signal_number;
    ASSERT_EQ(parsed(peer.readLine(kStartLimit)), (nlohmann::json{{"type", "listening"}}));
    server.play(speech);
    server.waitForPlayers();
    ASSERT_TRUE(voice.signal(signal_number));
    Dictation dictation = readUntilDone(peer);
    ASSERT_FALSE(dictation.done.is_null()) << "no done after signal " << signal_number;
    EXPECT_TRUE(containsWords(dictation.done.value("text", ""), {"open", "window", "door"})) << dictation.done;
    testing::ExitStatus ended = endWithin(voice, kAnswerLimit);
    EXPECT_EQ(ended.exit_status, 0) << signal_number;
    // Zero here means the program caught the signal and exited by itself; a process killed by
    // SIGTERM or SIGINT would report that signal.
    EXPECT_EQ(ended.term_signal, 0) << signal_number;
  }
}

TEST_F(LiveTest, AStopBeforeAnySpeechEndsWithAnEmptyText) {
  PulseServer server(dir_ / "pulse");
  testing::SocketPeer peer(dir_ / "host.sock");
  ChildProcess voice =
      startLiveProcess(voiceArgv({"--socket", (dir_ / "host.sock").string()}), environmentFor(server), kUnsetLocale);
  ASSERT_TRUE(peer.accept(kStartLimit));
  ASSERT_EQ(parsed(peer.readLine(kStartLimit)), (nlohmann::json{{"type", "listening"}}));
  peer.write("stop");
  // The very next line must be "done", so this also shows that no "text" message is sent when
  // nothing was said.
  EXPECT_EQ(parsed(peer.readLine(kAnswerLimit)), (nlohmann::json{{"type", "done"}, {"text", ""}}));
  EXPECT_EQ(endWithin(voice, kAnswerLimit).exit_status, 0);
}

TEST_F(LiveTest, ThePeerClosingTheSocketEndsTheRunAtOnce) {
  PulseServer server(dir_ / "pulse");
  testing::SocketPeer peer(dir_ / "host.sock");
  ChildProcess voice =
      startLiveProcess(voiceArgv({"--socket", (dir_ / "host.sock").string()}), environmentFor(server), kUnsetLocale);
  ASSERT_TRUE(peer.accept(kStartLimit));
  ASSERT_EQ(parsed(peer.readLine(kStartLimit)), (nlohmann::json{{"type", "listening"}}));
  peer.hangUp();
  // Without the hang-up ending it, the program would wait for a stop byte for ever.
  testing::ExitStatus ended = endWithin(voice, kAnswerLimit);
  // A hang-up counts as a normal end, with the same status as a stop, not as an error.
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(ended.term_signal, 0);
}

TEST_F(LiveTest, WithoutASocketMessagesGoToStandardOutputAndStopsComeFromStandardInput) {
  PulseServer server(dir_ / "pulse");
  {
    // Each run sits in its own block, so the first child is gone before the second one starts on
    // the same audio server.
    ChildProcess voice = startLiveProcess(voiceArgv({}), environmentFor(server), kUnsetLocale);
    ASSERT_EQ(parsed(voice.readLine(kStartLimit)), (nlohmann::json{{"type", "listening"}}));
    ASSERT_TRUE(voice.write("\n"));
    EXPECT_EQ(parsed(voice.readLine(kAnswerLimit)), (nlohmann::json{{"type", "done"}, {"text", ""}}));
    EXPECT_EQ(endWithin(voice, kAnswerLimit).exit_status, 0);
  }
  {
    ChildProcess voice = startLiveProcess(voiceArgv({}), environmentFor(server), kUnsetLocale);
    ASSERT_EQ(parsed(voice.readLine(kStartLimit)), (nlohmann::json{{"type", "listening"}}));
    // End of input is standard input's form of a hang-up. Unlike the newline above, which is a
    // byte and so a stop, it must produce no "done", as the empty remainder below checks.
    voice.closeInput();
    EXPECT_EQ(endWithin(voice, kAnswerLimit).exit_status, 0);
    EXPECT_EQ(testing::remainingLines(voice, kAnswerLimit), std::vector<std::string>{});
  }
}

TEST_F(LiveTest, APeerThatReadsNothingStillEndsTheRunOnAStopOrSigterm) {
  PulseServer server(dir_ / "pulse");
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "stop byte");
    // A separate file for each round, so the second run does not inherit the first one's output.
    testing::FullFifo out(dir_ / (by_signal ? "signal.out" : "stop.out"));
    quorvel::testing::ChildOptions options;
    options.extra_env = environmentFor(server);
    options.unset_env = kUnsetLocale;
    // The options are built by hand because the output must go to the FIFO, while input stays a
    // pipe through which the stop byte can be written.
    options.in = quorvel::testing::Stdio::pipe();
    options.out = quorvel::testing::Stdio::toFile(out.path());
    options.err = quorvel::testing::Stdio::discard();
    ChildProcess voice(voiceArgv({}), std::move(options));
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    // "listening" cannot be read in this test, so the server is asked whether the recording has
    // begun. The loop also ends at the deadline or when the program exits, and the assertion after
    // it tells these apart from success.
    while (!server.recording("voice typing") && std::chrono::steady_clock::now() < until && !voice.poll()) {
    }
    ASSERT_TRUE(server.recording("voice typing")) << "the program never opened the microphone";
    const auto asked = std::chrono::steady_clock::now();
    if (by_signal) {
      ASSERT_TRUE(voice.signal(SIGTERM));
    } else {
      ASSERT_TRUE(voice.write("s"));
    }
    testing::ExitStatus ended = endWithin(voice, kAnswerLimit);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(ended.exit_status, 0) << "the run did not end on its own";
    EXPECT_EQ(ended.term_signal, 0);
    // The time is printed for information; the limit given to endWithin is the only bound on it.
    std::cout << "[ ENDED    ] " << took << " s after the request\n";
  }
}

// A models folder that does not exist yet sets the error code and counts as holding nothing. The
// error-code overloads also matter because the program may change the folder during the scan. The
// rfind from position 0 is a prefix test: ".staging-1" matches, "x.staging-1" does not.
bool holdsStaging(const fs::path& models) {
  std::error_code error;
  for (fs::directory_iterator it(models, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(".staging-", 0) == 0) return true;
  }
  return false;
}

TEST_F(LiveTest, ThePeerHangingUpDuringADownloadLeavesNoStagingFolder) {
  PulseServer server(dir_ / "pulse");
  // Has to run before the catalogue is built, which takes the checksum of model.tar in this same
  // folder.
  const std::string archive = testing::makeModelArchive(dir_.path());
  testing::HttpServer http;
  // Slow enough that the hang-up comes while the archive is still arriving.
  http.serve("/en_GB.tar", {200, archive, 4 * 1024, 50ms, {}});
  const nlohmann::json catalogue = {
      {"models",
       {{{"language", "en_GB"}, {"url", http.url("/en_GB.tar")}, {"sha256", testing::sha256Of(dir_ / "model.tar")}}}}};
  http.serve("/catalog.json", {200, catalogue.dump(), 1 << 20, 0ms, {}});
  std::vector<std::string> env = environmentFor(server);
  env.push_back("QUORVEL_VOICE_CATALOG_URL=" + http.url("/catalog.json"));
  // Lies under the XDG_DATA_HOME that environmentFor sets, so the test looks where this child
  // stores its models.
  const fs::path models = dir_ / "data" / "Quorvel" / "voice" / "models";

  testing::SocketPeer peer(dir_ / "host.sock");
  ChildProcess voice = startLiveProcess(voiceArgv({"--socket", (dir_ / "host.sock").string(), "--language", "en_GB"}),
                                        env, kUnsetLocale);
  ASSERT_TRUE(peer.accept(kStartLimit));
  ASSERT_EQ(parsed(peer.readLine(kStartLimit)), (nlohmann::json{{"type", "preparing"}, {"percent", 0}}));
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!holdsStaging(models) && std::chrono::steady_clock::now() < until && !voice.poll()) {
  }
  // Without this check the test could pass for the wrong reason: if no download had begun, there
  // would be no staging folder to find afterwards either.
  ASSERT_TRUE(holdsStaging(models)) << "no download under way";
  peer.hangUp();
  testing::ExitStatus ended = endWithin(voice, kAnswerLimit);
  EXPECT_EQ(ended.exit_status, 0);
  // Checked after the program has ended, when it can no longer be cleaning up. The next check
  // shows that the partial model was not put in place under its final name.
  EXPECT_FALSE(holdsStaging(models));
  EXPECT_FALSE(fs::exists(models / "en_GB"));
}

// The whole message is compared, wording included, so a change to one of these texts in the
// program needs the same change here.
TEST_F(LiveTest, AudioServerFailuresMapToTheirCodes) {
  PulseServer no_source(dir_ / "empty", PulseKind::without_source);
  PulseServer refusing(dir_ / "refusing", PulseKind::refusing);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    nlohmann::json error;
  };
  const std::vector<Case> cases = {
      {"no server",
       {"PULSE_SERVER=unix:" + (dir_ / "nobody-here").string()},
       {{"type", "error"},
        {"code", "failed"},
        {"message",
         "Voice typing stopped: Connection refused. The sound server is not running: start it with systemctl --user "
         "start pipewire-pulse (or pulseaudio --start), then try again."}}},
      {"no source",
       environmentFor(no_source),
       {{"type", "error"}, {"code", "no_microphone"}, {"message", "No microphone was found on this Mac."}}},
      {"refused",
       environmentFor(refusing),
       {{"type", "error"},
        {"code", "microphone_off"},
        {"message",
         "The microphone is off for quorvel Voice. Turn it on in System Settings > "
         "Privacy & Security > Microphone."}}},
  };
  for (const Case& c : cases) {
    testing::SocketPeer peer(dir_ / (c.name + ".sock"));
    ChildProcess voice =
        startLiveProcess(voiceArgv({"--socket", (dir_ / (c.name + ".sock")).string()}), c.env, kUnsetLocale);
    ASSERT_TRUE(peer.accept(kStartLimit)) << c.name;
    // The error has to be the first line, so a run that cannot record must not announce
    // "listening" beforehand.
    EXPECT_EQ(parsed(peer.readLine(kAnswerLimit)), c.error) << c.name;
    EXPECT_EQ(endWithin(voice, kAnswerLimit).exit_status, 1) << c.name;
    // The program has already exited, so a short wait is enough to show that nothing, not even
    // "done", follows the error.
    EXPECT_EQ(peer.readLine(500ms), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::voice
