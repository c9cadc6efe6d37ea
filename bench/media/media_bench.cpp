// Media layer throughput: decoding through the video source against the ffmpeg tool, and 1080p
// encoding with each movie-writer kind. Prints one line per measurement.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/movie_writer.h"
#include "frame/video_source.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace quorvel::vision;
using quorvel::testing::TempDir;

namespace {

// The steady clock never jumps when the system time is adjusted, so a difference of two readings
// is a true duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of three, so a stray background task does not decide the figure.
template <class F>
double bestOfThree(F&& f) {
  // Starts above any real run time, so the first run always replaces it.
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, secondsSince(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  TempDir dir;
  std::string clip;
  if (argc > 1) {
    clip = argv[1];
  } else {
    std::printf("making a 1080p H.264 clip (300 frames)...\n");
    // 300 frames at 30 fps make a 10 s clip.
    clip = quorvel::testing::makeClip(dir.path(), "bench1080.mp4", "testsrc2=size=1920x1080:rate=30", 300,
                                      {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p"})
               .string();
  }

  // Opened once outside the timed runs, so the reader's figure leaves this step out, while
  // ffmpeg's includes process start and opening the file.
  LoadedVideo video = loadVideoTrackAndInfo(clip);
  int frames = 0;
  double ours = bestOfThree([&] {
    // Reset for each run; otherwise three runs over 300 frames would count 900 and triple the fps.
    frames = 0;
    // Each run needs a fresh reader because the loop below reads the previous one to its end.
    VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
    while (reader.next()) ++frames;
  });
  double theirs = bestOfThree([&] { quorvel::testing::runFfmpeg({"-threads", "2", "-i", clip, "-f", "null", "-"}); });
  // The ratio is time over time: above 1 the reader is slower than ffmpeg.
  std::printf("decode %dx%d, %d frames: reader %.3f s (%.1f fps), ffmpeg -threads 2 %.3f s (%.1f fps), ratio %.2f\n",
              video.info.width, video.info.height, frames, ours, frames / ours, theirs, frames / theirs, ours / theirs);

  // Encode source: the clip's first 30 frames, appended over and over.
  std::vector<PixelBuffer> source;
  {
    VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
    // A clip shorter than 30 frames ends the loop early with fewer buffers.
    while (source.size() < 30) {
      auto s = reader.next();
      if (!s) break;
      source.push_back(std::move(s->buffer));
    }
  }
  for (PixelBuffer& b : source) {  // an alpha ramp so ProRes 4444 stores a real matte
    for (int y = 0; y < b.height(); ++y) {
      // Alpha is byte 3 of each 4-byte pixel. In a 1920-wide frame x = 0 gives 0, x = 960 gives
      // 127 and x = 1919 gives 255.
      for (int x = 0; x < b.width(); ++x) b.row(y)[x * 4 + 3] = static_cast<uint8_t>(x * 255 / (b.width() - 1));
    }
  }
  const int encodeFrames = 120;
  struct Kind {
    MovieKind kind;
    const char* name;
    const char* file;
  };
  for (Kind k :
       {Kind{MovieKind::ProRes422, "ProRes 422", "e.mov"},
        Kind{MovieKind::ProRes4444Alpha, "ProRes 4444 alpha", "a.mov"}, Kind{MovieKind::H264, "H.264", "e.mp4"}}) {
    std::string out = (dir / k.file).string();
    double t = bestOfThree([&] {
      MovieWriter writer;
      writer.open(out, k.kind, source[0].width(), source[0].height());
      for (int i = 0; i < encodeFrames; ++i) writer.append(source[i % source.size()], i / 30.0);
      // Inside the timed part, so the work of completing the file counts towards the encode time.
      writer.finish();
    });
    std::printf("encode %s: %d frames in %.3f s, %.1f fps\n", k.name, encodeFrames, t, encodeFrames / t);
  }
  return 0;
}
