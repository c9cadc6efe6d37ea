// Ordinary and hostile inputs on every subcommand: each run ends by itself, answers with one
// JSON line, and never loses or replaces a file it should not touch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/json_line.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvel::testing::JsonLineRun;
using quorvel::testing::TempDir;

JsonLineRun runVision(std::vector<std::string> args, const std::optional<std::string>& workingDir = std::nullopt) {
  args.insert(args.begin(), QUORVEL_VISION_BIN);
  quorvel::testing::ProcessOptions options;
  options.working_dir = workingDir;
  options.time_limit = std::chrono::seconds(60);
  quorvel::testing::ProcessResult r = quorvel::testing::runProcess(args, options);
  EXPECT_FALSE(r.timed_out) << args[1];
  return quorvel::testing::oneJsonLine(r);
}

// The flags each video subcommand needs besides --input.
std::vector<std::string> videoArgs(const std::string& subcommand, const fs::path& dir) {
  if (subcommand == "roto-matte") return {"--output", (dir / "matte.mov").string()};
  if (subcommand == "track-object") return {"--box", "10,10,40,40"};
  if (subcommand == "track-planar") return {"--corners", "10,10,60,10,10,60,60,60"};
  return {};
}

const char* const kVideoSubcommands[] = {"roto-matte", "track-object", "track-planar", "stabilize"};

// A photo in the middle of the frame so every subcommand has something to work on.
class PortraitPhoneClip : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(PortraitPhoneClip, EveryVideoSubcommandRunsToTheEnd) {
  // 1080 × 1920 is the width class (1080 mod 16 = 8) whose BGRA conversion overran its frames.
  const fs::path clip = quorvel::testing::makeClip(dir.path(), "portrait.mp4", "testsrc2=size=1080x1920:rate=10", 3);
  for (const char* subcommand : kVideoSubcommands) {
    SCOPED_TRACE(subcommand);
    std::vector<std::string> args = {subcommand, "--input", clip.string()};
    std::vector<std::string> extra = videoArgs(subcommand, dir.path());
    args.insert(args.end(), extra.begin(), extra.end());
    JsonLineRun r = runVision(args);
    ASSERT_EQ(r.status, 0) << r.line;
    EXPECT_EQ(r.out["ok"], true);
    EXPECT_EQ(r.out["width"], 1080);
    EXPECT_EQ(r.out["height"], 1920);
    EXPECT_EQ(r.out["frame_count"], 3);
  }
  const nlohmann::json matte = quorvel::testing::probeFile(dir / "matte.mov");
  EXPECT_EQ(matte["streams"][0]["width"], 1080);
  EXPECT_EQ(matte["streams"][0]["height"], 1920);
}

// Inputs that are not movies or pictures answer at once with the reason, never block.
TEST(NonRegularInputs, AnswerAtOnceWithTheReason) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path text = dir / "notes.txt";
  std::ofstream(text) << "not a picture\n";
  const fs::path png = quorvel::testing::makeClip(dir.path(), "still.png", "testsrc2=size=64x48", 1, {});
  struct Case {
    fs::path input;
    std::string reason;       // for the video subcommands
    std::string imageReason;  // for the still-image subcommands
  };
  const Case cases[] = {
      {dir / "missing.mov", "no such file", "no such file"}, {dir.path(), "a directory", "a directory"},
      {fifo, "not a regular file", "not a regular file"},    {"/dev/zero", "not a regular file", "not a regular file"},
      {text, "unreadable data", "unreadable data"},          {png, "a still image, not a movie", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.string());
    for (const char* subcommand : kVideoSubcommands) {
      std::vector<std::string> args = {subcommand, "--input", c.input.string()};
      std::vector<std::string> extra = videoArgs(subcommand, dir.path());
      args.insert(args.end(), extra.begin(), extra.end());
      JsonLineRun r = runVision(args);
      EXPECT_EQ(r.status, 1) << subcommand;
      EXPECT_EQ(r.out["error"], std::string(subcommand) + " failed: Failed to load video metadata for: " +
                                    c.input.string() + " (" + c.reason + ")");
    }
    if (c.imageReason.empty()) continue;
    for (std::vector<std::string> args : {std::vector<std::string>{"face-masks", "--output", (dir / "m.png").string()},
                                          std::vector<std::string>{"face-landmarks"}}) {
      args.push_back("--input");
      args.push_back(c.input.string());
      JsonLineRun r = runVision(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.out["error"], "Failed to read input image: " + c.input.string() + " (" + c.imageReason + ")");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "m.png"));
  EXPECT_FALSE(fs::exists(dir / "matte.mov"));
}

class OutputGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    photo = quorvel::testing::makeClip(dir.path(), "in.png", "testsrc2=size=96x64", 1, {});
    clip = quorvel::testing::makeClip(dir.path(), "clip.mp4", "testsrc2=size=96x64:rate=10", 4);
  }
  TempDir dir;
  fs::path photo, clip;
};

TEST_F(OutputGuards, RelativePathsThroughMissingFoldersReachTheInput) {
  const std::string before = quorvel::testing::readFileBytes(photo);
  const std::vector<std::string> names = quorvel::testing::folderEntries(dir.path());
  for (std::string output : {"nothere/../in.png", "./nothere/deeper/../../in.png", "in.png"}) {
    SCOPED_TRACE(output);
    JsonLineRun r =
        runVision({"face-masks", "--input", "in.png", "--output", output, "--target", "subject"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out["error"], "Refusing to write the mask over the input image: " + output);
    JsonLineRun m = runVision({"roto-matte", "--input", "clip.mp4", "--output", "gone/../clip.mp4"}, dir.path());
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out["error"], "--output must not be the --input file: gone/../clip.mp4");
  }
  EXPECT_EQ(quorvel::testing::readFileBytes(photo), before);
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), names);  // no folder made, no partial file left
}

TEST_F(OutputGuards, FifosDevicesAndFoldersAreNeverReplaced) {
  const fs::path fifo = dir / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.mov";
  fs::create_directory(folder);
  struct Case {
    fs::path output;
    std::string kind;
  };
  std::vector<Case> cases = {{fifo, "a FIFO"}, {folder, "a directory"}};
  // A device: as root, one of the test's own (a faulty build would replace it, not the system's
  // /dev/null); otherwise /dev/null, which only root could replace.
  fs::path device = "/dev/null";
  if (::geteuid() == 0) {
    device = dir / "null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  cases.push_back({device, "a device"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.string());
    JsonLineRun mask = runVision({"face-masks", "--input", photo.string(), "--output", c.output.string()});
    EXPECT_EQ(mask.status, 1);
    EXPECT_EQ(mask.out["error"], "--output is not a regular file: " + c.output.string() + " (" + c.kind + ")");
    JsonLineRun matte = runVision({"roto-matte", "--input", clip.string(), "--output", c.output.string()});
    EXPECT_EQ(matte.status, 1);
    EXPECT_EQ(matte.out["error"], "--output is not a regular file: " + c.output.string() + " (" + c.kind + ")");
  }
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(OutputGuards, WriterErrorsSayWhatIsWrong) {
  JsonLineRun prores = runVision({"roto-matte", "--input", clip.string(), "--output", (dir / "a.mp4").string(),
                                  "--output-kind", "prores4444_alpha"});
  EXPECT_EQ(prores.status, 1);
  EXPECT_EQ(
      prores.out["error"],
      "AVAssetWriter cannot add video input for codec ap4h. (ProRes 4444 needs a QuickTime movie: use .mov, not .mp4)");

  // A mask bigger than the file-size limit: the write fails and says why.
  const std::string limited = (dir / "limited.png").string();
  quorvel::testing::ProcessResult r = quorvel::testing::runProcess(
      {quorvel::testing::findOnPath("prlimit"), "--fsize=40", QUORVEL_VISION_BIN, "face-masks", "--input",
       photo.string(), "--output", limited, "--target", "subject", "--invert"});
  JsonLineRun full = quorvel::testing::oneJsonLine(r);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out["error"], "Failed to write PNG mask file to: " + limited + " (File too large)");

  // A movie folder that does not exist: the writer's message names the output.
  const std::string nowhere = (dir / "no" / "such" / "matte.mov").string();
  JsonLineRun missing = runVision({"roto-matte", "--input", clip.string(), "--output", nowhere});
  EXPECT_EQ(missing.status, 1);
  const std::string error = missing.out["error"];
  EXPECT_EQ(error.rfind("AVAssetWriter failed to start: ", 0), 0u) << error;
  EXPECT_NE(error.find("(output " + nowhere + ")"), std::string::npos) << error;
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), (std::vector<std::string>{"clip.mp4", "in.png"}));
}

// A pid no process has: a child that has been waited for.
pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(OutputGuards, PartialFilesOfDeadRunsAreSweptOthersKept) {
  const pid_t dead = deadPid();
  const std::string deadName = ".mask.png.partial-" + std::to_string(dead);
  const std::string deadOther = ".old.mov.partial-" + std::to_string(dead);
  const std::string live = ".mask.png.partial-" + std::to_string(::getpid());
  const std::string notOurs = ".mask.png.partial-x1";
  for (const std::string& name : {deadName, deadOther, live, notOurs}) std::ofstream(dir / name) << "half";
  JsonLineRun r = runVision(
      {"face-masks", "--input", photo.string(), "--output", (dir / "mask.png").string(), "--target", "subject"});
  ASSERT_EQ(r.status, 0) << r.line;
  std::vector<std::string> expected = {live, notOurs, "clip.mp4", "in.png", "mask.png"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), expected);
}

// Runs the program in the background with standard output in a file.
struct BackgroundRun {
  pid_t pid = -1;
  fs::path stdoutFile;
};

BackgroundRun startVision(const std::vector<std::string>& args, const fs::path& stdoutFile) {
  std::vector<std::string> all = {QUORVEL_VISION_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  BackgroundRun run{-1, stdoutFile};
  EXPECT_EQ(posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

TEST_F(OutputGuards, StopSignalsRemoveThePartialFileAndAnswerOnce) {
  const fs::path longClip = quorvel::testing::makeClip(dir.path(), "long.mp4", "testsrc2=size=320x240:rate=30", 900);
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    const fs::path work = dir / name;
    fs::create_directory(work);
    const fs::path output = work / "matte.mov";
    BackgroundRun run = startVision(
        {"roto-matte", "--input", longClip.string(), "--output", output.string(), "--temporal-smoothing", "50"},
        dir / (name + ".out"));
    ASSERT_GT(run.pid, 0);
    const fs::path partial = work / (".matte.mov.partial-" + std::to_string(run.pid));
    // The writer has opened its partial file once it exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(partial) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(partial));
    ::kill(run.pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(quorvel::testing::readFileBytes(run.stdoutFile),
              "{\"error\":\"roto-matte failed: stopped by " + name + "\",\"ok\":false}\n");
    EXPECT_TRUE(fs::is_empty(work));
  }
}

TEST(AbsurdNumbers, AnswerWithTheFlagsOwnMessageOrABoundedResult) {
  TempDir dir;
  const fs::path clip = quorvel::testing::makeClip(dir.path(), "clip.mp4", "testsrc2=size=96x64:rate=10", 3);
  const std::string box = "Invalid --box format; expected x,y,w,h with w > 1 and h > 1.";
  const std::string corners = "Invalid --corners; expected 8 comma-separated numbers: ulx,uly,urx,ury,llx,lly,lrx,lry.";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"track-object", "--box", "1e300,0,10,10"}, box},
      {{"track-object", "--box", "0,0,1e8,10"}, box},
      {{"track-object", "--box", "-10000001,0,10,10"}, box},
      {{"track-planar", "--corners", "0,0,1e30,0,0,10,10,10"}, corners},
      {{"track-planar", "--corners", "0,0,10,0,0,10,10,-2e7"}, corners},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--input");
    args.push_back(clip.string());
    JsonLineRun r = runVision(args);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.out["error"], c.error) << c.args[2];
  }
  // Just inside the limit still tracks.
  JsonLineRun inside = runVision({"track-object", "--input", clip.string(), "--box", "10000000,0,10,10"});
  EXPECT_EQ(inside.status, 0) << inside.line;
}

TEST(AbsurdNumbers, FeatherBeyondThePictureIsThePicturesSize) {
  QUORVEL_REAL_MEDIA_OR_SKIP(astronaut, "skimage/astronaut.png");
  TempDir dir;
  // A person in the picture gives the subject mask an edge for the feather to soften.
  const fs::path photo = dir / "in.png";
  quorvel::testing::runFfmpeg({"-i", astronaut.string(), "-vf", "scale=80:48", photo.string()});
  auto maskFor = [&](const std::string& feather) {
    const fs::path out = dir / ("mask_" + feather + ".png");
    JsonLineRun r = runVision({"face-masks", "--input", photo.string(), "--output", out.string(), "--target", "subject",
                               "--invert", "--feather", feather});
    EXPECT_EQ(r.status, 0) << feather << ": " << r.line;
    return quorvel::testing::ffmpegOutput({"-i", out.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  };
  const std::string atSize = maskFor("80");
  EXPECT_NE(atSize, maskFor("5"));
  for (const char* feather : {"81", "1e5", "5e8", "1e9", "1e300", "inf"})
    EXPECT_EQ(maskFor(feather), atSize) << feather;
}

TEST(StillImages, GifAndOtherPicturesFfmpegReads) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> encode;
  };
  const Case cases[] = {
      {"still.gif", {}},
      {"moving.gif", {}},  // several pictures: the first is read
      {"still.pcx", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = c.name == "moving.gif" ? 3 : 1;
    const fs::path image =
        quorvel::testing::makeClip(dir.path(), c.name, "testsrc2=size=72x40:rate=5", frames, c.encode);
    JsonLineRun r = runVision(
        {"face-masks", "--input", image.string(), "--output", (dir / "m.png").string(), "--target", "subject"});
    EXPECT_EQ(r.status, 0) << r.line;
    EXPECT_EQ(r.out["width"], 72);
    EXPECT_EQ(r.out["height"], 40);
  }
}

}  // namespace
