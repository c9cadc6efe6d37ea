// Test media: clips made at test time with the ffmpeg command-line tool, files probed with
// ffprobe, and the real media that Debian packages install (opencv-doc, visp-images-data,
// python3-skimage's data images).
//
//   TempDir dir;
//   auto clip = makeClip(dir.path(), "bars.mp4", "testsrc2=size=320x240:rate=30", 24);
//   nlohmann::json info = probeFile(clip);          // info["streams"][0]["codec_name"] == "h264"
//
//   TEST(Reader, Megamind) {
//     QUORVEL_REAL_MEDIA_OR_SKIP(movie, "Megamind.avi");   // skips when opencv-doc is missing
//     ...
//   }
//
// Every helper throws std::runtime_error carrying ffmpeg's or ffprobe's message when the tool
// fails, so a broken recipe reads as a clear test error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

// H.264 4:2:0 at high quality: what most tests want from a clip.
std::vector<std::string> defaultClipEncoding();

// Runs `ffmpeg -hide_banner -nostdin -loglevel error -y <args...>`.
void runFfmpeg(const std::vector<std::string>& args);
// The same, returning what ffmpeg wrote to standard output (for "-f rawvideo -" and the like).
std::string ffmpegOutput(const std::vector<std::string>& args);

// dir/fileName made from an FFmpeg source filter graph (a lavfi input such as
// "testsrc2=size=320x240:rate=30" or "color=c=red:size=64x48:rate=25"), `frames` frames long,
// with `encodeArgs` before the output (codec, pixel format, "-vf", metadata ...).
std::filesystem::path makeClip(const std::filesystem::path& dir, const std::string& fileName,
                               const std::string& sourceGraph, int frames,
                               const std::vector<std::string>& encodeArgs = defaultClipEncoding());

// dir/fileName made from a still photo repeated at `fps`, `frames` frames long, through
// `videoFilter` when not empty (a -vf graph; its frame counter n starts at 0).
std::filesystem::path makeClipFromPhoto(const std::filesystem::path& dir, const std::string& fileName,
                                        const std::filesystem::path& photo, int frames, double fps,
                                        const std::string& videoFilter = {},
                                        const std::vector<std::string>& encodeArgs = defaultClipEncoding());

// ffprobe's JSON for the file: "format" and "streams", and "frames" (of the first video stream)
// when withFrames is set.
nlohmann::json probeFile(const std::filesystem::path& file, bool withFrames = false);

// The path of a real media file, or nothing when its package is not installed. Names:
// opencv-doc's examples data by file name ("vtest.avi", "Megamind.avi", "tree.avi", "messi5.jpg",
// "graf1.png", "graf3.png", "H1to3p.xml", ...); visp-images-data's files by their path under
// ViSP-images ("faces/1280px-Solvay_conference_1927.png", "mire-2", "video/cube.mpeg", ...);
// python3-skimage's data images by "skimage/<file>" ("skimage/astronaut.png"), looked up in the
// installed package and in an unpacked copy under $QUORVEL_MEDIA_DIR (default
// ~/.cache/quorvel/media).
std::optional<std::filesystem::path> findRealMedia(const std::string& name);

}  // namespace quorvel::testing

// Declares `var` as the path of real media `name`, or skips the test naming the missing file.
#define QUORVEL_REAL_MEDIA_OR_SKIP(var, name)                                              \
  std::filesystem::path var;                                                               \
  if (auto quorvel_found_##var = ::quorvel::testing::findRealMedia(name)) {                \
    var = *quorvel_found_##var;                                                            \
  } else {                                                                                 \
    GTEST_SKIP() << "real media " << (name) << " is not installed (scripts/install-deps)"; \
  }
