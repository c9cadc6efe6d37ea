// The programs' help and version answers, run as a user runs them: each prints the text made from
// its reference table, exits 0 and starts nothing; every other answer stays what it was.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reference.h"
#include "reference/setup_reference.h"
#include "reference/vision_reference.h"
#include "reference/voice_reference.h"
#include "support/json_line.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace quorvel {
namespace {

using testing::ProcessOptions;
using testing::runProcess;

const reference::ProgramReference& vision() { return vision::visionReference(); }

std::string visionCommand(const std::string& name) {
  return reference::commandHelpText(vision(), *reference::findCommand(vision(), name));
}

TEST(HelpAnswers, PrintTheTablesTextAndExitZero) {
  testing::TempDir dir;
  const std::string unreachable = (dir / "nobody.sock").string();
  struct Case {
    std::vector<std::string> argv;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{QUORVEL_VISION_BIN, "--help"}, reference::programHelpText(vision())},
      {{QUORVEL_VISION_BIN, "help"}, reference::programHelpText(vision())},
      {{QUORVEL_VISION_BIN, "help", "stabilize"}, visionCommand("stabilize")},
      {{QUORVEL_VISION_BIN, "--help", "track-object"}, visionCommand("track-object")},
      {{QUORVEL_VISION_BIN, "roto-matte", "--help"}, visionCommand("roto-matte")},
      // Help wins over a run that would fail, and over flags given before it.
      {{QUORVEL_VISION_BIN, "face-masks", "--input", "missing.jpg", "--help"}, visionCommand("face-masks")},
      {{QUORVEL_VISION_BIN, "health", "--help"}, visionCommand("health")},
      {{QUORVEL_VISION_BIN, "--version"}, reference::versionText(vision())},
      {{QUORVEL_VOICE_BIN, "--help"}, reference::programHelpText(voice::voiceReference())},
      // Without --help this run would end at once with status 1: nobody listens on the socket.
      {{QUORVEL_VOICE_BIN, "--socket", unreachable, "--help"}, reference::programHelpText(voice::voiceReference())},
      {{QUORVEL_VOICE_BIN, "--version"}, reference::versionText(voice::voiceReference())},
      {{QUORVEL_SETUP_BIN, "--help"}, reference::programHelpText(setup::setupReference())},
      {{QUORVEL_SETUP_BIN, "--version"}, reference::versionText(setup::setupReference())},
  };
  // No display: a window, had one been started, would fail instead of answering.
  ProcessOptions options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.extra_env = {"XDG_DATA_HOME=" + (dir / "data").string()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    testing::ProcessResult result = runProcess(c.argv, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.err, "");
  }
  // Nothing was installed or started on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  EXPECT_FALSE(std::filesystem::exists(unreachable));
}

TEST(HelpAnswers, EveryOtherAnswerIsStillOneJsonLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{},
       "Usage: quorvel-vision <health|roto-matte|track-object|track-planar|stabilize|face-masks|face-landmarks> "
       "[--flags]"},
      {{"help", "nope"}, "Unknown subcommand: nope"},
      {{"Stabilize", "--help"}, "Unknown subcommand: Stabilize"},
      {{"stabilize"}, "Missing required --input <videoPath>"},
      // "--name=value" is a flag of that whole name; the message says how to write it.
      {{"stabilize", "--input=clip.mp4"}, "Missing required --input <videoPath> (use --input clip.mp4)"},
      {{"track-object", "--input", "clip.mp4", "--box=1,2,30,40"},
       "Missing required --box x,y,w,h (top-left pixel coordinates) (use --box 1,2,30,40)"},
      {{"face-masks", "--input", "a.png", "--output="}, "Missing required --output <mask.png> (use --output value)"},
      {{"roto-matte", "--input=a.mp4", "--output=b.mov"}, "Missing required --input <videoPath> (use --input a.mp4)"},
      // A flag whose name merely starts like the required one is no hint.
      {{"face-landmarks", "--inputs=a.png"}, "Missing required --input <image_path>"},
  };
  for (const Case& c : cases) {
    testing::JsonLineRun run = testing::runVision(c.args);
    SCOPED_TRACE(run.line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, (nlohmann::json{{"ok", false}, {"error", c.error}}));
  }
}

TEST(HelpTexts, FitATerminal) {
  std::vector<std::pair<std::string, std::string>> texts = {
      {"quorvel-vision", reference::programHelpText(vision())},
      {"quorvel-voice", reference::programHelpText(voice::voiceReference())},
      {"QuorvelSetup", reference::programHelpText(setup::setupReference())},
  };
  for (const reference::CommandReference& command : vision().commands) {
    texts.emplace_back(command.name, visionCommand(command.name));
  }
  for (const auto& [name, text] : texts) {
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      EXPECT_LE(line.size(), 79u) << name << " line " << number << ": " << line;
      EXPECT_TRUE(line.empty() || line.back() != ' ') << name << " line " << number << " ends in a space";
    }
  }
}

}  // namespace
}  // namespace quorvel
