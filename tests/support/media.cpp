/*
 * Builds ffmpeg and ffprobe command lines for test clips, runs them, and finds real media on disk.
 * The clip makers list arguments in the order ffmpeg reads them, input options before -i and
 * encoding options before the output path, and hand them through runFfmpeg and ffmpegOutput to
 * run. There the tool is resolved on PATH and a nonzero status becomes an exception. probeFile
 * goes to run directly and parses the returned text. Looking up real media starts no process; it
 * tries fixed locations in order.
 */
#include "support/media.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace quorvel::testing {
namespace {

// Puts a space before each argument and quotes nothing, so a filter graph with spaces needs quotes
// before the printed command is pasted into a shell.
std::string joined(const std::vector<std::string>& args) {
  std::ostringstream out;
  for (const auto& a : args) out << ' ' << a;
  return out.str();
}

// Takes argv by value because the program name is replaced by its full path. argv must hold at
// least the program.
std::string run(std::vector<std::string> argv) {
  argv[0] = findOnPath(argv[0]);
  ProcessResult r = runProcess(argv);
  if (r.exit_status != 0) {
    throw std::runtime_error(argv[0] + " failed (status " + std::to_string(r.exit_status) + "):" + joined(argv) + "\n" +
                             r.err);
  }
  return r.out;
}

// A variable that is set but empty counts as unset. With neither variable usable the path is
// empty, and findRealMedia then leaves the cache out.
std::filesystem::path mediaCacheDir() {
  if (const char* dir = std::getenv("QUORVEL_MEDIA_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".cache" / "quorvel" / "media";
  }
  return {};
}

}  // namespace

std::vector<std::string> defaultClipEncoding() {
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-pix_fmt", "yuv420p"};
}

std::string ffmpegOutput(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

void runFfmpeg(const std::vector<std::string>& args) { ffmpegOutput(args); }

std::filesystem::path makeClip(const std::filesystem::path& dir, const std::string& fileName,
                               const std::string& sourceGraph, int frames, const std::vector<std::string>& encodeArgs) {
  std::filesystem::path out = dir / fileName;
  std::vector<std::string> args = {"-f", "lavfi", "-i", sourceGraph, "-frames:v", std::to_string(frames)};
  args.insert(args.end(), encodeArgs.begin(), encodeArgs.end());
  args.push_back(out.string());
  runFfmpeg(args);
  return out;
}

std::filesystem::path makeClipFromPhoto(const std::filesystem::path& dir, const std::string& fileName,
                                        const std::filesystem::path& photo, int frames, double fps,
                                        const std::string& videoFilter, const std::vector<std::string>& encodeArgs) {
  std::filesystem::path out = dir / fileName;
  std::ostringstream rate;
  // Default stream formatting keeps six significant digits, so 30000/1001 is passed as 29.97.
  rate << fps;
  // -loop 1 repeats the photo without end, so -frames:v is what stops the encode.
  std::vector<std::string> args = {"-loop",        "1",         "-framerate",          rate.str(), "-i",
                                   photo.string(), "-frames:v", std::to_string(frames)};
  if (!videoFilter.empty()) {
    args.push_back("-vf");
    args.push_back(videoFilter);
  }
  args.insert(args.end(), encodeArgs.begin(), encodeArgs.end());
  args.push_back(out.string());
  runFfmpeg(args);
  return out;
}

nlohmann::json probeFile(const std::filesystem::path& file, bool withFrames) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
  if (withFrames) {
    // The selection narrows "streams" as well as "frames", so audio streams are absent from this
    // form of the answer.
    argv.insert(argv.end(), {"-show_frames", "-select_streams", "v:0"});
  }
  argv.push_back(file.string());
  return nlohmann::json::parse(run(argv));
}

std::optional<std::filesystem::path> findRealMedia(const std::string& name) {
  std::vector<std::filesystem::path> candidates;
  const std::string skimagePrefix = "skimage/";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (name.rfind(skimagePrefix, 0) == 0) {
    std::string file = name.substr(skimagePrefix.size());
    candidates.push_back(std::filesystem::path("/usr/lib/python3/dist-packages/skimage/data") / file);
    std::filesystem::path cache = mediaCacheDir();
    if (!cache.empty()) {
      candidates.push_back(cache / "python3-skimage/usr/lib/python3/dist-packages/skimage/data" / file);
    }
  } else {
    candidates.push_back(std::filesystem::path("/usr/share/doc/opencv-doc/examples/data") / name);
    candidates.push_back(std::filesystem::path("/usr/share/visp-images-data/ViSP-images") / name);
  }
  for (const auto& c : candidates) {
    // With an error code, a folder that cannot be examined counts as not found instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
