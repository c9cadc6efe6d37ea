// Wall-clock figures for the face subcommands. Usage: face_bench [image] [runs]
// Default image: the 1280 × 926 Solvay conference photo. Prints, in milliseconds, the loads of
// the face shape model and the person model, one face detection, the HOG face search alone on
// the image enlarged twice (ours with one and with two workers beside dlib's own detector, the
// same faces), the decode, and the whole
// process of face-landmarks and of face-masks for each target (median of the runs), and of
// `health` (what every run of the program costs before its work starts). With
// QUORVEL_BENCH_BEFORE=<an earlier quorvel-vision> each whole process is also timed with that
// build, alternating with this one. Run it under `taskset -c 0,1` to measure on two cores.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "analysis/face_search.h"
#include "frame/analysis.h"
#include "frame/still_image.h"
#include "support/media.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(msSince(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::vision;
  std::string image;
  if (argc > 1) {
    image = argv[1];
  } else if (auto found = quorvel::testing::findRealMedia("faces/1280px-Solvay_conference_1927.png")) {
    image = found->string();
  } else {
    std::fprintf(stderr, "face_bench: no image given and visp-images-data is not installed\n");
    return 1;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::printf("image %s, median of %d runs\n", image.c_str(), runs);

  std::optional<PixelBuffer> decoded;
  std::printf("decode                 %8.1f ms\n", medianMs(runs, [&] { decoded = decodeStillImage(image); }));
  if (!decoded) return 1;
  // The models load on threads of their own; destroying the landmarker waits for them, so this is
  // the load (the shape model's pack mapped, or on a first run decoded and written).
  std::printf("face model load        %8.1f ms\n", medianMs(runs, [] { FaceLandmarker l; }));
  FaceLandmarker landmarker;
  size_t faces = 0;
  std::printf("face detection         %8.1f ms\n", medianMs(runs, [&] {
                faces = landmarker.detectFaceLandmarks(*decoded).value.value_or(std::vector<FaceObservation>{}).size();
              }));
  std::printf("  (%zu faces)\n", faces);
  {
    cv::Mat bgra(decoded->height(), decoded->width(), CV_8UC4, decoded->data(), decoded->bytesPerRow());
    cv::Mat gray, enlarged;
    cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
    cv::resize(gray, enlarged, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
    dlib::cv_image<unsigned char> view(enlarged);
    dlib::frontal_face_detector dlibs = dlib::get_frontal_face_detector();
    std::vector<dlib::rect_detection> found;
    std::printf("search x2, dlib's      %8.1f ms", medianMs(runs, [&] { dlibs(view, found); }));
    std::printf("  (%zu faces)\n", found.size());
    for (unsigned workers : {1u, 2u}) {
      analysis_detail::FaceSearchOptions options;
      options.workers = workers;
      std::printf("search x2, ours, %u     %8.1f ms", workers,
                  medianMs(runs, [&] { found = analysis_detail::searchFaces(dlibs, view, options); }));
      std::printf("  (%zu faces)\n", found.size());
    }
  }
  std::printf("person model load      %8.1f ms\n", medianMs(runs, [] { PersonSegmenter p; }));
  PersonSegmenter person;
  std::printf("person mask            %8.1f ms\n", medianMs(runs, [&] { person.personMask(*decoded); }));

  quorvel::testing::TempDir dir;
  const char* before = std::getenv("QUORVEL_BENCH_BEFORE");
  auto whole = [&](const char* label, std::vector<std::string> args) {
    std::vector<std::string> ours = args, theirs = args;
    ours.insert(ours.begin(), QUORVEL_VISION_BIN);
    if (before == nullptr || *before == '\0') {
      std::printf("%-22s %8.1f ms\n", label, medianMs(runs, [&] { quorvel::testing::runProcess(ours); }));
      return;
    }
    theirs.insert(theirs.begin(), before);
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
      a.push_back(medianMs(1, [&] { quorvel::testing::runProcess(ours); }));
      b.push_back(medianMs(1, [&] { quorvel::testing::runProcess(theirs); }));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::printf("%-22s %8.1f ms  (before %8.1f ms)\n", label, a[a.size() / 2], b[b.size() / 2]);
  };
  whole("health", {"health"});
  whole("face-landmarks", {"face-landmarks", "--input", image});
  for (const char* target : {"subject", "face", "eyes", "lips", "teeth", "eyebrows", "nose", "skin", "hair"}) {
    whole((std::string("face-masks ") + target).c_str(),
          {"face-masks", "--input", image, "--output", (dir / "m.png").string(), "--target", target});
  }
  return 0;
}
