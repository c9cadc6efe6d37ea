// Ordinary and hostile inputs on every subcommand: each run ends by itself, answers with one
// JSON line, and never loses or replaces a file it should not touch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/json_line.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vision_run.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::JsonLineRun;
using quorvel::testing::ProcessOptions;
using quorvel::testing::runVision;
using quorvel::testing::TempDir;
using quorvel::testing::visionProgram;

// Every run here answers within a minute; one that blocks fails its case instead of the suite.
const ProcessOptions kWithinAMinute = [] {
  ProcessOptions options;
  options.time_limit = std::chrono::seconds(60);
  return options;
}();

// A clip of any size, odd ones included (the test source itself only makes even sizes).
fs::path oddSizedClip(const fs::path& dir, const std::string& name, int width, int height, int frames) {
  const std::string source =
      "testsrc2=size=" + std::to_string(width + width % 2) + "x" + std::to_string(height + height % 2) + ":rate=10";
  return quorvel::testing::makeClip(
      dir, name, source, frames,
      {"-vf", "format=yuv444p,crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0", "-c:v", "libx264",
       "-pix_fmt", "yuv444p", "-crf", "18"});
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
    JsonLineRun r = runVision(args, kWithinAMinute);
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

// Wide, short movies: the subject mask is carried from keyframe to frame by the optical flow,
// which needs more rows than such a picture has at its working scale.
TEST(WideShortMovies, RotoMatteCarriesTheMaskAtEverySize) {
  TempDir dir;
  for (auto [width, height] :
       {std::pair{1000, 64}, {1278, 64}, {1001, 63}, {2000, 128}, {480, 30}, {480, 24}, {300, 16}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    const fs::path clip = oddSizedClip(dir.path(), "wide_" + size + ".mp4", width, height, 4);
    const fs::path matte = dir / ("matte_" + size + ".mov");
    JsonLineRun r = runVision({"roto-matte", "--input", clip.string(), "--output", matte.string()}, kWithinAMinute);
    ASSERT_EQ(r.status, 0) << r.line;
    EXPECT_EQ(r.out["frame_count"], 4);
    const nlohmann::json probe = quorvel::testing::probeFile(matte);
    EXPECT_EQ(probe["streams"][0]["width"], width);
    EXPECT_EQ(probe["streams"][0]["height"], height);
  }
}

// Inputs that are not movies or pictures answer at once with the reason, never block.
TEST(NonRegularInputs, AnswerAtOnceWithTheReason) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path text = dir / "notes.txt";
  std::ofstream(text) << "not a picture\n";
  const fs::path png = quorvel::testing::makeClip(dir.path(), "still.png", "testsrc2=size=64x48", 1, {});
  const fs::path movie = quorvel::testing::makeClip(dir.path(), "movie.mp4", "testsrc2=size=64x48:rate=10", 5);
  // A JPEG of 64 × 48 whose frame header claims 30000 × 30000.
  std::string jpeg = quorvel::testing::readFileBytes(
      quorvel::testing::makeClip(dir.path(), "small.jpg", "testsrc2=size=64x48", 1, {"-q:v", "5"}));
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, "\x75\x30\x75\x30");
  const fs::path forged = dir / "forged.jpg";
  std::ofstream(forged, std::ios::binary) << jpeg;
  std::ofstream(dir / "empty.png");
  struct Case {
    fs::path input;
    std::string reason;       // for the video subcommands, none: not tried
    std::string imageReason;  // for the still-image subcommands, none: not tried
  };
  const Case cases[] = {
      {dir / "missing.mov", "no such file", "no such file"},
      {dir.path(), "a directory", "a directory"},
      {fifo, "not a regular file", "not a regular file"},
      {"/dev/zero", "not a regular file", "not a regular file"},
      {text, "unreadable data: text, not a movie", "unreadable data: text, not a picture"},
      {dir / "empty.png", "unreadable data: the file is empty", "unreadable data: the file is empty"},
      {png, "a still image, not a movie", ""},
      {movie, "", "a movie, not a still image"},
      {forged, "", "too large: 30000 × 30000 pixels, more than the 134217728 (2^27) a picture may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.string());
    for (const char* subcommand : kVideoSubcommands) {
      if (c.reason.empty()) break;
      std::vector<std::string> args = {subcommand, "--input", c.input.string()};
      std::vector<std::string> extra = videoArgs(subcommand, dir.path());
      args.insert(args.end(), extra.begin(), extra.end());
      JsonLineRun r = runVision(args, kWithinAMinute);
      EXPECT_EQ(r.status, 1) << subcommand;
      EXPECT_EQ(r.out["error"], std::string(subcommand) + " failed: Failed to load video metadata for: " +
                                    c.input.string() + " (" + c.reason + ")");
    }
    if (c.imageReason.empty()) continue;
    for (std::vector<std::string> args : {std::vector<std::string>{"face-masks", "--output", (dir / "m.png").string()},
                                          std::vector<std::string>{"face-landmarks"}}) {
      args.push_back("--input");
      args.push_back(c.input.string());
      JsonLineRun r = runVision(args, kWithinAMinute);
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
  ProcessOptions inDir = kWithinAMinute;
  inDir.working_dir = dir.path().string();
  for (std::string output : {"nothere/../in.png", "./nothere/deeper/../../in.png", "in.png"}) {
    SCOPED_TRACE(output);
    JsonLineRun r = runVision({"face-masks", "--input", "in.png", "--output", output, "--target", "subject"}, inDir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out["error"], "Refusing to write the mask over the input image: " + output);
    JsonLineRun m = runVision({"roto-matte", "--input", "clip.mp4", "--output", "gone/../clip.mp4"}, inDir);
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
    JsonLineRun mask =
        runVision({"face-masks", "--input", photo.string(), "--output", c.output.string()}, kWithinAMinute);
    EXPECT_EQ(mask.status, 1);
    EXPECT_EQ(mask.out["error"], "--output is not a regular file: " + c.output.string() + " (" + c.kind + ")");
    JsonLineRun matte =
        runVision({"roto-matte", "--input", clip.string(), "--output", c.output.string()}, kWithinAMinute);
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
                                  "--output-kind", "prores4444_alpha"},
                                 kWithinAMinute);
  EXPECT_EQ(prores.status, 1);
  EXPECT_EQ(
      prores.out["error"],
      "AVAssetWriter cannot add video input for codec ap4h. (ProRes 4444 needs a QuickTime movie: use .mov, not .mp4)");

  // A mask bigger than the file-size limit: the write fails and says why.
  const std::string limited = (dir / "limited.png").string();
  ProcessOptions sized = kWithinAMinute;
  sized.limits = {{RLIMIT_FSIZE, 40, 40}};
  JsonLineRun full = runVision(
      {"face-masks", "--input", photo.string(), "--output", limited, "--target", "subject", "--invert"}, sized);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out["error"], "Failed to write PNG mask file to: " + limited + " (File too large)");

  // Missing folders are made for the movie as for the mask; a folder that cannot be made is named.
  const fs::path made = dir / "new" / "folders" / "matte.mov";
  JsonLineRun madeRun = runVision({"roto-matte", "--input", clip.string(), "--output", made.string()}, kWithinAMinute);
  EXPECT_EQ(madeRun.status, 0) << madeRun.line;
  EXPECT_TRUE(fs::is_regular_file(made));
  std::ofstream(dir / "plain.txt") << "a file, not a folder";
  const fs::path blocked = dir / "plain.txt" / "sub";
  JsonLineRun movie =
      runVision({"roto-matte", "--input", clip.string(), "--output", (blocked / "m.mov").string()}, kWithinAMinute);
  EXPECT_EQ(movie.status, 1);
  EXPECT_EQ(movie.out["error"], "AVAssetWriter failed to start: cannot make the folder " + blocked.string() +
                                    ": Not a directory (output " + (blocked / "m.mov").string() + ")");
  JsonLineRun mask = runVision(
      {"face-masks", "--input", photo.string(), "--output", (blocked / "m.png").string(), "--target", "subject"},
      kWithinAMinute);
  EXPECT_EQ(mask.status, 1);
  EXPECT_EQ(mask.out["error"], "face-masks failed: Not a directory (cannot make the folder " + blocked.string() +
                                   " for " + (blocked / "m.png").string() + ")");
  // H.264 takes even sizes only.
  const fs::path odd = oddSizedClip(dir.path(), "odd.mp4", 97, 63, 2);
  JsonLineRun h264 =
      runVision({"roto-matte", "--input", odd.string(), "--output", (dir / "odd_matte.mp4").string()}, kWithinAMinute);
  EXPECT_EQ(h264.status, 1);
  EXPECT_EQ(h264.out["error"],
            "AVAssetWriter cannot add video input for codec avc1. (H.264 needs an even width and height, and this "
            "movie is 97 × 63: use .mov)");
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()),
            (std::vector<std::string>{"clip.mp4", "in.png", "new", "odd.mp4", "plain.txt"}));
}

// Runs the program under perl, whose `prelude` runs first in the same process (so $$ is the
// program's pid), then exec's it.
JsonLineRun runVisionAfter(const std::string& prelude, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"perl", "-MPOSIX", "-e", prelude + "; exec @ARGV or die", visionProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  quorvel::testing::ProcessResult r = quorvel::testing::runProcess(argv, kWithinAMinute);
  EXPECT_FALSE(r.timed_out) << args[0];
  return quorvel::testing::oneJsonLine(r);
}

bool looksLikePartialFile(const std::string& name) {
  return name.rfind(".quorvel-", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == ".partial";
}

// A link planted where the partial file of this very process would once have been named is
// neither followed nor renamed into place: the file it points at keeps its bytes.
TEST_F(OutputGuards, PlantedLinksAreNeverFollowed) {
  fs::create_directory(dir / "shared");
  fs::create_directory(dir / "victim");
  const fs::path victim = dir / "victim" / "important.txt";
  std::ofstream(victim) << "keep me";
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"face-masks", "--input", photo.string(), "--target", "subject"}, "mask.png"},
      {{"roto-matte", "--input", clip.string(), "--mode", "person"}, "matte.mov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = c.args;
    args.push_back("--output");
    args.push_back((dir / "shared" / c.output).string());
    const std::string plant = "symlink(\"../victim/important.txt\", \"" + (dir / "shared").string() + "/." + c.output +
                              ".partial-$$\") or die";
    JsonLineRun r = runVisionAfter(plant, args);
    EXPECT_EQ(r.status, 0) << r.line;
    EXPECT_EQ(quorvel::testing::readFileBytes(victim), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "shared" / c.output)));
  }
}

// Only our own partial files that nobody holds and nobody has touched for a minute are swept;
// look-alikes of other programs stay, whatever their names say.
TEST_F(OutputGuards, OnlyAbandonedPartialFilesOfOursAreSwept) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  const std::string abandoned = ".quorvel-AbandonedRun.partial";
  const std::string fresh = ".quorvel-StartingNow1.partial";
  const std::vector<std::string> others = {".thesis.docx.partial-4000000", ".mask.png.partial-4000000",
                                           ".mask.png.partial-" + std::to_string(::getpid()), fresh};
  std::ofstream(dir / abandoned) << "half";
  fs::last_write_time(dir / abandoned, old);
  for (const std::string& name : others) {
    std::ofstream(dir / name) << "half";
    if (name != fresh) fs::last_write_time(dir / name, old);
  }
  JsonLineRun r = runVision(
      {"face-masks", "--input", photo.string(), "--output", (dir / "mask.png").string(), "--target", "subject"},
      kWithinAMinute);
  ASSERT_EQ(r.status, 0) << r.line;
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"clip.mp4", "in.png", "mask.png"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), expected);
}

// The partial file's name does not grow with the output's, so any name the folder takes works.
TEST_F(OutputGuards, LongestOutputNamesAreWritten) {
  for (size_t length : {241u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string mask = std::string(length - 4, 'm') + ".png";
    JsonLineRun r =
        runVision({"face-masks", "--input", photo.string(), "--output", (dir / mask).string(), "--target", "subject"},
                  kWithinAMinute);
    EXPECT_EQ(r.status, 0) << r.line;
    EXPECT_TRUE(fs::is_regular_file(dir / mask));
    const std::string matte = std::string(length - 4, 'v') + ".mov";
    JsonLineRun m =
        runVision({"roto-matte", "--input", clip.string(), "--output", (dir / matte).string()}, kWithinAMinute);
    EXPECT_EQ(m.status, 0) << m.line;
    EXPECT_TRUE(fs::is_regular_file(dir / matte));
  }
}

// Starts the program in the background with standard output in a file.
quorvel::testing::ChildProcess startVision(std::vector<std::string> args, const fs::path& stdoutFile) {
  args.insert(args.begin(), visionProgram());
  quorvel::testing::ChildOptions options;
  options.out = quorvel::testing::Stdio::toFile(stdoutFile);
  options.time_limit = std::chrono::seconds(120);
  return quorvel::testing::ChildProcess(std::move(args), std::move(options));
}

// The partial file being written, once it exists.
std::optional<fs::path> partialFileIn(const fs::path& folder) {
  for (const std::string& name : quorvel::testing::folderEntries(folder)) {
    if (looksLikePartialFile(name)) return folder / name;
  }
  return std::nullopt;
}

TEST_F(OutputGuards, StopSignalsRemoveThePartialFileAndAnswerOnce) {
  const fs::path longClip = quorvel::testing::makeClip(dir.path(), "long.mp4", "testsrc2=size=320x240:rate=30", 900);
  // SIGHUP: the host's session closes; SIGXCPU: a CPU-time limit; SIGALRM: an alarm left set.
  const std::pair<int, std::string> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},
                                                 {SIGQUIT, "SIGQUIT"}, {SIGXCPU, "SIGXCPU"}, {SIGALRM, "SIGALRM"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    const fs::path work = dir / name;
    fs::create_directory(work);
    const fs::path output = work / "matte.mov";
    const fs::path answer = dir / (name + ".out");
    quorvel::testing::ChildProcess run = startVision(
        {"roto-matte", "--input", longClip.string(), "--output", output.string(), "--temporal-smoothing", "50"},
        answer);
    // The writer has opened its partial file once it exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!partialFileIn(work) && !run.poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(partialFileIn(work)) << "the run ended or wrote nothing: " << quorvel::testing::readFileBytes(answer);
    ASSERT_TRUE(run.signal(signal));
    const quorvel::testing::ExitStatus status = run.wait();
    ASSERT_FALSE(status.timed_out);
    ASSERT_EQ(status.term_signal, 0) << "ended by signal " << status.term_signal;
    EXPECT_EQ(status.exit_status, 1);
    EXPECT_EQ(quorvel::testing::readFileBytes(answer),
              "{\"error\":\"roto-matte failed: stopped by " + name + "\",\"ok\":false}\n");
    EXPECT_TRUE(fs::is_empty(work));
  }
}

// A stop signal that arrives before the program's handlers are in place (here: pending, blocked
// by the parent, before the program starts) still stops the run with its answer.
TEST_F(OutputGuards, AStopSignalBeforeTheHandlersStillAnswers) {
  ProcessOptions pendingTerm = kWithinAMinute;
  pendingTerm.blocked_signals = {SIGTERM};
  pendingTerm.pending_signals = {SIGTERM};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stabilize", "--input", clip.string()},
        std::vector<std::string>{"roto-matte", "--input", clip.string(), "--output", (dir / "m.mov").string()}}) {
    SCOPED_TRACE(args[0]);
    JsonLineRun r = runVision(args, pendingTerm);
    EXPECT_EQ(r.status, 1) << r.line;
    EXPECT_EQ(r.out["error"], args[0] + " failed: stopped by SIGTERM");
  }
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), (std::vector<std::string>{"clip.mp4", "in.png"}));
}

// A reader of the answer that has gone: the run ends with status 1, not killed by SIGPIPE.
TEST_F(OutputGuards, AClosedAnswerPipeEndsWithStatusOne) {
  const std::string closedPipe = "pipe(my $r, my $w) or die; close $r; open(STDOUT, '>&', $w) or die; close $w";
  const std::vector<std::string> runs[] = {
      {"health"},
      {"stabilize", "--input", clip.string()},
      {"face-landmarks", "--input", (dir / "missing.png").string()},
      {"roto-matte", "--input", clip.string(), "--output", (dir / "m.mov").string()},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {"perl", "-MPOSIX", "-e", closedPipe + "; exec @ARGV or die", visionProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    quorvel::testing::ProcessResult r = quorvel::testing::runProcess(argv);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 1);
  }
}

// Where each video packet of a file lies: its byte offset and size, in file order.
std::vector<std::pair<size_t, size_t>> videoPackets(const fs::path& movie) {
  quorvel::testing::ProcessResult r =
      quorvel::testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                    "packet=pos,size", "-of", "json", movie.string()});
  std::vector<std::pair<size_t, size_t>> packets;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const nlohmann::json probe = nlohmann::json::parse(r.out);
  for (const nlohmann::json& p : probe["packets"]) {
    packets.emplace_back(std::stoul(p["pos"].get<std::string>()), std::stoul(p["size"].get<std::string>()));
  }
  std::sort(packets.begin(), packets.end());
  return packets;
}

class DamagedFootage : public ::testing::Test {
 protected:
  void SetUp() override {
    // 150 frames at 30 fps, a keyframe each second, the index at the front.
    clean = quorvel::testing::makeClip(dir.path(), "clean.mp4", "testsrc2=size=160x120:rate=30", 150,
                                       {"-c:v", "libx264", "-g", "30", "-bf", "0", "-movflags", "+faststart"});
    bytes = quorvel::testing::readFileBytes(clean);
    packets = videoPackets(clean);
    ASSERT_EQ(packets.size(), 150u);
  }
  std::vector<std::string> argsFor(const std::string& subcommand, const fs::path& input) {
    std::vector<std::string> args = {subcommand, "--input", input.string()};
    std::vector<std::string> extra = videoArgs(subcommand, dir.path());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  TempDir dir;
  fs::path clean;
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> packets;
};

// Three packets whose NAL lengths are broken (at 3.0 s): the decoder refuses them and drops what
// depends on them up to the next keyframe. Every video command reads on past them; the trackers
// say how many frames were lost and where.
TEST_F(DamagedFootage, UndecodableFramesAreSkippedAndCounted) {
  std::string damaged = bytes;
  for (size_t i : {90, 91, 92}) damaged.replace(packets[i].first, 4, "\xFF\xFF\xFF\xFF");
  const fs::path movie = dir / "damaged.mp4";
  std::ofstream(movie, std::ios::binary) << damaged;
  const std::string warning = "Skipped 13 frames of damaged footage that could not be decoded (from 3.00 s to 3.40 s).";
  for (const char* subcommand : kVideoSubcommands) {
    SCOPED_TRACE(subcommand);
    JsonLineRun r = runVision(argsFor(subcommand, movie), kWithinAMinute);
    ASSERT_EQ(r.status, 0) << r.line;
    EXPECT_EQ(r.out["frame_count"], 150 - 13);
    if (r.out.contains("warnings")) {
      const std::vector<std::string> warnings = r.out["warnings"];
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end()) << r.line;
    }
  }
}

// A movie that ends where its index says more follows (cut at a packet's edge, as a file being
// cut while it is read looks): every command fails and says so, rather than answering for part.
TEST_F(DamagedFootage, AMovieCutShortFailsAndSaysWhere) {
  const fs::path movie = dir / "cut.mp4";
  std::ofstream(movie, std::ios::binary) << bytes.substr(0, packets[66].first);
  for (const char* subcommand : kVideoSubcommands) {
    SCOPED_TRACE(subcommand);
    JsonLineRun r = runVision(argsFor(subcommand, movie), kWithinAMinute);
    EXPECT_EQ(r.status, 1) << r.line;
    EXPECT_EQ(r.out["error"], std::string(subcommand) +
                                  " failed: Video decoding failed: the file is cut short (after frame 66 at 2.17 s, "
                                  "of 5.00 s)");
  }
  EXPECT_FALSE(fs::exists(dir / "matte.mov"));
}

// Runs the program with its address space limited to `addressSpace` bytes and a stack limit so
// large that no thread's stack fits beside it: no thread can be created.
quorvel::testing::ProcessResult runWithoutThreads(const std::vector<std::string>& args, rlim_t addressSpace) {
  ProcessOptions options;
  options.time_limit = std::chrono::seconds(120);
  options.limits = {{RLIMIT_STACK, 2'000'000'000, 2'000'000'000}, {RLIMIT_AS, addressSpace, addressSpace}};
  return quorvel::testing::runVisionProcess(args, options);
}

// Threads that cannot be created: every command runs on its own thread instead, with the answer
// it gives with threads; when even that runs out of memory, it says so.
TEST(NoThreads, EveryCommandRunsSingleThreadedWithTheSameAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
  TempDir dir;
  const fs::path clip = quorvel::testing::makeClip(dir.path(), "clip.mp4", "testsrc2=size=160x120:rate=10", 12);
  QUORVEL_REAL_MEDIA_OR_SKIP(solvay, "faces/1280px-Solvay_conference_1927.png");
  struct Case {
    std::vector<std::string> args;
    std::string compared;  // the member that must be the same either way
  };
  const Case cases[] = {
      {{"track-object", "--input", clip.string(), "--box", "10,10,40,40"}, "frames"},
      {{"track-planar", "--input", clip.string(), "--corners", "10,10,60,10,10,60,60,60"}, "frames"},
      {{"stabilize", "--input", clip.string()}, "frames"},
      {{"roto-matte", "--input", clip.string(), "--output", (dir / "m.mov").string(), "--temporal-smoothing", "50"},
       "frame_count"},
      {{"face-landmarks", "--input", solvay.string()}, "faces"},
      {{"face-masks", "--input", solvay.string(), "--output", (dir / "m.png").string(), "--target", "skin"},
       "mask_coverage_pct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    JsonLineRun threaded = runVision(c.args, kWithinAMinute);
    ASSERT_EQ(threaded.status, 0) << threaded.line;
    JsonLineRun alone = quorvel::testing::oneJsonLine(runWithoutThreads(c.args, 2'000'000'000));
    ASSERT_EQ(alone.status, 0) << alone.line;
    EXPECT_EQ(alone.out[c.compared], threaded.out[c.compared]);
  }
  // Too little memory even for one thread: a clean failure, never an abort.
  quorvel::testing::ProcessResult starved =
      runWithoutThreads({"face-landmarks", "--input", solvay.string()}, 250'000'000);
  ASSERT_EQ(starved.term_signal, 0) << starved.err;
  if (starved.exit_status != 127) {  // 127: the loader itself found no room for the libraries
    JsonLineRun r = quorvel::testing::oneJsonLine(starved);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out["error"], "face-landmarks failed: out of memory");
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
    JsonLineRun r = runVision(args, kWithinAMinute);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.out["error"], c.error) << c.args[2];
  }
  // Just inside the limit still tracks.
  JsonLineRun inside =
      runVision({"track-object", "--input", clip.string(), "--box", "10000000,0,10,10"}, kWithinAMinute);
  EXPECT_EQ(inside.status, 0) << inside.line;
}

// Window starts past any time a file holds, and a negative zero echoed.
TEST(AbsurdNumbers, WindowsBeyondTheFileAndNegativeZero) {
  TempDir dir;
  const fs::path clip = quorvel::testing::makeClip(dir.path(), "clip.mp4", "testsrc2=size=96x64:rate=10", 3);
  for (const char* start : {"1e300", "inf", "9.3e18"}) {
    SCOPED_TRACE(start);
    JsonLineRun r = runVision({"roto-matte", "--input", clip.string(), "--output", (dir / "m.mov").string(),
                               "--start-sec", start, "--mode", "person"},
                              kWithinAMinute);
    EXPECT_EQ(r.status, 1) << r.line;
    EXPECT_EQ(r.out["error"], "No video frames were decoded in the requested time range.");
    JsonLineRun s = runVision({"stabilize", "--input", clip.string(), "--start-sec", start}, kWithinAMinute);
    EXPECT_EQ(s.status, 1) << s.line;
  }
  JsonLineRun r = runVision({"roto-matte", "--input", clip.string(), "--output", (dir / "m.mov").string(),
                             "--feather-px", "-0", "--choke-px", "-0", "--mode", "person"},
                            kWithinAMinute);
  ASSERT_EQ(r.status, 0) << r.line;
  EXPECT_NE(r.line.find("\"feather_px\":0,"), std::string::npos) << r.line;
  EXPECT_NE(r.line.find("\"choke_px\":0,"), std::string::npos) << r.line;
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
                               "--invert", "--feather", feather},
                              kWithinAMinute);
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
        {"face-masks", "--input", image.string(), "--output", (dir / "m.png").string(), "--target", "subject"},
        kWithinAMinute);
    EXPECT_EQ(r.status, 0) << r.line;
    EXPECT_EQ(r.out["width"], 72);
    EXPECT_EQ(r.out["height"], 40);
  }
}

}  // namespace
