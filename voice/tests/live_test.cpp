// Live dictation end to end: quorvel-voice records from a private PulseAudio server while the
// test plays real speech into it, and talks to the test over a socket or standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/live_process.h"
#include "support/pulse_server.h"
#include "support/socket_peer.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quorvel::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LiveProcess;
using testing::PulseKind;
using testing::PulseServer;

std::vector<std::string> voiceArgv(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QUORVEL_VOICE_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

const std::vector<std::string> kUnsetLocale = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES",
                                               "QUORVEL_VOICE_CATALOG_URL"};

nlohmann::json parsed(const std::optional<std::string>& line) {
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

class LiveTest : public ::testing::Test {
 protected:
  std::vector<std::string> environmentFor(const PulseServer& server) const {
    std::vector<std::string> env = server.clientEnvironment();
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    return env;
  }

  quorvel::testing::TempDir dir_;
};

TEST_F(LiveTest, DictatesOverTheSocketUntilTheStopByte) {
  PulseServer server(dir_ / "pulse");
  fs::path speech = dir_ / "speech.wav";
  testing::speak("call me tomorrow morning at nine", speech, 0.5);
  testing::SocketPeer peer(dir_ / "host.sock");
  LiveProcess voice(voiceArgv({"--socket", (dir_ / "host.sock").string()}), environmentFor(server),
                    kUnsetLocale);
  ASSERT_TRUE(peer.accept(10s));
  ASSERT_EQ(parsed(peer.readLine(30s)), (nlohmann::json{{"type", "listening"}}));
  server.play(speech);
  std::vector<std::string> texts;
  while (texts.empty() || texts.back().find("morning") == std::string::npos) {
    nlohmann::json message = parsed(peer.readLine(20s));
    ASSERT_EQ(message.value("type", ""), "text") << message;
    texts.push_back(message["text"]);
  }
  server.waitForPlayers();
  peer.write("s");
  nlohmann::json done;
  while (done.is_null()) {
    nlohmann::json message = parsed(peer.readLine(20s));
    ASSERT_FALSE(message.is_null()) << "no done after the stop byte";
    if (message["type"] == "done") done = message;
  }
  EXPECT_EQ(voice.wait(10s).exit_status, 0);
  std::vector<std::string> words = testing::wordsOf(done["text"]);
  for (const char* word : {"call", "tomorrow", "morning"}) {
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << done;
  }
  EXPECT_GE(texts.size(), 2u) << "text grows while the speech plays";
  EXPECT_LT(texts.front().size(), texts.back().size());
  EXPECT_EQ(done.size(), 2u) << done;
}

TEST_F(LiveTest, AStopBeforeAnySpeechEndsWithAnEmptyText) {
  PulseServer server(dir_ / "pulse");
  testing::SocketPeer peer(dir_ / "host.sock");
  LiveProcess voice(voiceArgv({"--socket", (dir_ / "host.sock").string()}), environmentFor(server),
                    kUnsetLocale);
  ASSERT_TRUE(peer.accept(10s));
  ASSERT_EQ(parsed(peer.readLine(30s)), (nlohmann::json{{"type", "listening"}}));
  peer.write("stop");
  EXPECT_EQ(parsed(peer.readLine(20s)), (nlohmann::json{{"type", "done"}, {"text", ""}}));
  EXPECT_EQ(voice.wait(10s).exit_status, 0);
}

TEST_F(LiveTest, ThePeerClosingTheSocketEndsTheRunAtOnce) {
  PulseServer server(dir_ / "pulse");
  testing::SocketPeer peer(dir_ / "host.sock");
  LiveProcess voice(voiceArgv({"--socket", (dir_ / "host.sock").string()}), environmentFor(server),
                    kUnsetLocale);
  ASSERT_TRUE(peer.accept(10s));
  ASSERT_EQ(parsed(peer.readLine(30s)), (nlohmann::json{{"type", "listening"}}));
  peer.hangUp();
  testing::ExitState ended = voice.wait(3s);
  EXPECT_EQ(ended.exit_status, 0);
  EXPECT_EQ(ended.term_signal, 0);
}

TEST_F(LiveTest, WithoutASocketMessagesGoToStandardOutputAndStopsComeFromStandardInput) {
  PulseServer server(dir_ / "pulse");
  {
    LiveProcess voice(voiceArgv({}), environmentFor(server), kUnsetLocale);
    ASSERT_EQ(parsed(voice.readLine(30s)), (nlohmann::json{{"type", "listening"}}));
    voice.writeInput("\n");
    EXPECT_EQ(parsed(voice.readLine(20s)), (nlohmann::json{{"type", "done"}, {"text", ""}}));
    EXPECT_EQ(voice.wait(10s).exit_status, 0);
  }
  {
    LiveProcess voice(voiceArgv({}), environmentFor(server), kUnsetLocale);
    ASSERT_EQ(parsed(voice.readLine(30s)), (nlohmann::json{{"type", "listening"}}));
    voice.closeInput();
    EXPECT_EQ(voice.wait(3s).exit_status, 0);
    EXPECT_EQ(voice.remainingLines(), std::vector<std::string>{});
  }
}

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
       {{"type", "error"}, {"code", "failed"}, {"message", "Voice typing stopped: Connection refused"}}},
      {"no source",
       environmentFor(no_source),
       {{"type", "error"}, {"code", "no_microphone"}, {"message", "No microphone was found on this Mac."}}},
      {"refused",
       environmentFor(refusing),
       {{"type", "error"},
        {"code", "microphone_off"},
        {"message", "The microphone is off for quorvel Voice. Turn it on in System Settings > "
                    "Privacy & Security > Microphone."}}},
  };
  for (const Case& c : cases) {
    testing::SocketPeer peer(dir_ / (c.name + ".sock"));
    LiveProcess voice(voiceArgv({"--socket", (dir_ / (c.name + ".sock")).string()}), c.env, kUnsetLocale);
    ASSERT_TRUE(peer.accept(10s)) << c.name;
    EXPECT_EQ(parsed(peer.readLine(20s)), c.error) << c.name;
    EXPECT_EQ(voice.wait(10s).exit_status, 1) << c.name;
    EXPECT_EQ(peer.readLine(500ms), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::voice
