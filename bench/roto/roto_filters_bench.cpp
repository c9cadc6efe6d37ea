// The per-frame filters of the roto matte on 1920 × 1080 planes: a person-like matte over a
// busy picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "frame/frame_memory.h"
#include "roto/box_blur.h"
#include "roto/buffered_matte.h"
#include "roto/edge_decontaminate.h"
#include "roto/guided_refine.h"

namespace {

using namespace quorvel::vision;

constexpr int kW = 1920;
constexpr int kH = 1080;

std::vector<float> randomPlane(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> p(static_cast<size_t>(kW) * kH);
  for (float& v : p) v = unit(rng);
  return p;
}

// A person-like matte: a solid ellipse of about 40 % of the frame with a 12-pixel soft edge,
// shifted a little per frame, in bytes / 255 as the pipeline holds it.
std::vector<float> mattePlane(int shift) {
  std::vector<float> p(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float dx = static_cast<float>(x - 960 - shift) / 420.0f, dy = static_cast<float>(y - 560) / 480.0f;
      const float edge = (1.0f - std::sqrt(dx * dx + dy * dy)) * 420.0f / 12.0f;
      const float v = std::clamp(edge, 0.0f, 1.0f);
      p[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] = std::round(v * 255.0f) / 255.0f;
    }
  return p;
}

// Picture luminance in bytes / 255.
std::vector<float> lumaPlane(unsigned seed) {
  auto p = randomPlane(seed);
  for (float& v : p) v = std::round(v * 255.0f) / 255.0f;
  return p;
}

void BM_BoxBlur(benchmark::State& state) {
  auto plane = randomPlane(1);
  for (auto _ : state) benchmark::DoNotOptimize(boxBlurFloat2D(plane, kW, kH, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_BoxBlur)->Arg(4)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_GuidedRefine(benchmark::State& state) {
  auto mask = mattePlane(0), guide = lumaPlane(3);
  for (auto _ : state) benchmark::DoNotOptimize(guidedRefineMask(mask, guide, kW, kH));
}
BENCHMARK(BM_GuidedRefine)->Unit(benchmark::kMillisecond);

void BM_EdgeDecontaminate(benchmark::State& state) {
  PixelBuffer source = PixelBuffer::create(kW, kH), out = PixelBuffer::create(kW, kH);
  GrayMask matte = GrayMask::create(kW, kH);
  auto plane = mattePlane(0);
  for (size_t i = 0; i < plane.size(); ++i) matte.pixels[i] = static_cast<uint8_t>(std::lround(plane[i] * 255.0f));
  std::mt19937 rng(4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW * 4; ++x) source.row(y)[x] = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    renderEdgeDecontaminatedAlpha(source, matte, out, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EdgeDecontaminate)->Unit(benchmark::kMillisecond);

// One frame of the buffered path in the middle of a full window; the luminance's and the raw
// mask's bytes are kept beside them, as the program keeps them when temporal smoothing is on.
void BM_BufferedRefine(benchmark::State& state) {
  std::vector<BufferedMaskPlanes> frames(5);
  for (unsigned i = 0; i < frames.size(); ++i) {
    frames[i] = {lumaPlane(10 + i), mattePlane(static_cast<int>(8 * i)), {}, {}};
    for (float v : frames[i].guideLuma) frames[i].guideBytes.push_back(static_cast<uint8_t>(std::lround(v * 255.0f)));
    for (float v : frames[i].rawMask) frames[i].rawBytes.push_back(static_cast<uint8_t>(std::lround(v * 255.0f)));
  }
  std::vector<const BufferedMaskPlanes*> window;
  for (const auto& f : frames) window.push_back(&f);
  BufferedRefineSettings settings{static_cast<float>(state.range(0)), static_cast<float>(state.range(1)), true};
  for (auto _ : state) benchmark::DoNotOptimize(refineBufferedMask(window, 2, kW, kH, settings));
}
BENCHMARK(BM_BufferedRefine)
    ->ArgNames({"motion", "temporal"})
    ->Args({0, 60})
    ->Args({60, 0})
    ->Args({60, 60})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  quorvel::vision::keepFreedFrameMemory();  // as the program does
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
