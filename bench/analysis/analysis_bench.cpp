// Each analysis request at 1080p, model loading excluded (the Load benchmarks measure it):
//   translational registration of two frames, homographic registration of 45 % crops, one
//   tracker update, person masks (both models), the subject mask at 320, face landmarks.
// Astronaut images come from the scikit-image data that scripts/fetch-test-media unpacks.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "frame/analysis.h"
#include "frame/image_ops.h"
#include "frame/still_image.h"

namespace quorvel::vision {
namespace {

PixelBuffer load(const std::string& path) {
  auto image = decodeStillImage(path);
  if (!image) throw std::runtime_error("cannot read " + path);
  return *image;
}

std::string astronautPath() {
  const char* home = std::getenv("HOME");
  const char* dir = std::getenv("QUORVEL_MEDIA_DIR");
  std::string base = dir && *dir ? dir : std::string(home ? home : "") + "/.cache/quorvel/media";
  return base + "/python3-skimage/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
}

// The graffiti photo enlarged past 1080p, so shifted 1080p windows of it hold picture.
const PixelBuffer& bigGraffiti() {
  static PixelBuffer image = scale(load(QUORVEL_OPENCV_DATA "/graf1.png"), 2100, 1300);
  return image;
}

PixelBuffer frameAt(int dx, int dy) { return crop(bigGraffiti(), PixelRect{40 + dx, 40 + dy, 1920, 1080}); }

// The astronaut portrait 1080 high in the middle of a black 1920 × 1080 frame.
const PixelBuffer& portrait1080() {
  static PixelBuffer image = crop(scale(load(astronautPath()), 1080, 1080), PixelRect{-420, 0, 1920, 1080});
  return image;
}

// A frame's preparation and its registration against the previous frame, as stabilize runs them.
void BM_TranslationalRegistration1080p(benchmark::State& state) {
  PixelBuffer a = frameAt(0, 0), b = frameAt(13, -7);
  const RegistrationFrame reference = prepareRegistrationFrame(a);
  for (auto _ : state) benchmark::DoNotOptimize(registerTranslation(reference, prepareRegistrationFrame(b)));
}

// The homography of a crop of 45 % of each side, on frames prepared once.
void BM_HomographicRegistrationCrop45(benchmark::State& state) {
  const RegistrationFrame a = prepareRegistrationFrame(frameAt(0, 0));
  const RegistrationFrame b = prepareRegistrationFrame(frameAt(3, 2));
  const PixelRect rect{528, 297, 864, 486};
  for (auto _ : state) {
    benchmark::DoNotOptimize(registerHomography(a, rect, b, rect, AffineTransform::identity()));
  }
}

void BM_TrackerUpdate1080p(benchmark::State& state) {
  PixelBuffer frames[2] = {frameAt(0, 0), frameAt(4, 2)};
  ObjectTracker tracker;
  NormalizedRect seed{0.45, 0.45, 0.1, 0.15};
  tracker.track(frames[0], seed);
  int n = 1;
  for (auto _ : state) {
    auto answer = tracker.track(frames[n++ % 2], seed);
    if (answer) seed = answer.value->boundingBox;
  }
}

void BM_PersonMask1080p(benchmark::State& state) {
  PersonSegmenter segmenter(state.range(0) == 0 ? PersonModel::selfie : PersonModel::meet);
  for (auto _ : state) benchmark::DoNotOptimize(segmenter.personMask(portrait1080()));
}

// One frame of a shot already under way: the network at 384 × 224 and the alpha at 1080p.
void BM_PersonMatte1080p(benchmark::State& state) {
  PersonMatter matter;
  const PixelBuffer& frame = portrait1080();
  matter.personMatte(frame);
  for (auto _ : state) benchmark::DoNotOptimize(matter.personMatte(frame));
}

void BM_SubjectMask1080p(benchmark::State& state) {
  SubjectSegmenter segmenter(SubjectSegmenterOptions{static_cast<int>(state.range(0)), 0.002});
  for (auto _ : state) benchmark::DoNotOptimize(segmenter.foregroundMask(portrait1080()));
}

void BM_FaceLandmarks1080p(benchmark::State& state) {
  FaceLandmarker landmarker;
  landmarker.detectFaceLandmarks(portrait1080());  // waits for the shape model once
  for (auto _ : state) benchmark::DoNotOptimize(landmarker.detectFaceLandmarks(portrait1080()));
}

void BM_FaceLandmarksSolvay(benchmark::State& state) {
  PixelBuffer photo = load(QUORVEL_VISP_FACES "/1280px-Solvay_conference_1927.png");
  FaceLandmarker landmarker;
  landmarker.detectFaceLandmarks(portrait1080());
  for (auto _ : state) benchmark::DoNotOptimize(landmarker.detectFaceLandmarks(photo));
}

void BM_LoadPersonModel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PersonSegmenter(PersonModel::selfie));
}

void BM_LoadSubjectModel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SubjectSegmenter());
}

// Construction and the first landmarks of a portrait, which wait for the shape model.
void BM_LoadFaceModelAndFirstFace(benchmark::State& state) {
  for (auto _ : state) {
    FaceLandmarker landmarker;
    benchmark::DoNotOptimize(landmarker.detectFaceLandmarks(portrait1080()));
  }
}

BENCHMARK(BM_TranslationalRegistration1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HomographicRegistrationCrop45)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackerUpdate1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonMask1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonMatte1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectMask1080p)->Arg(320)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceLandmarks1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceLandmarksSolvay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPersonModel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadSubjectModel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadFaceModelAndFirstFace)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel::vision

BENCHMARK_MAIN();
