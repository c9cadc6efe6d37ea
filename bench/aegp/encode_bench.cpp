// The server-thread share of /capture-frame (downscale when needed, JPEG, base64), measured on
// the plug-in's own routines: its single unit is compiled into this program.
#include "QuorvelAEGP.cpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

namespace {

const StopFlag kNeverStop{false};

CapturedPixels gradientPixels(int w, int h) {
  CapturedPixels p;
  p.ok = true;
  p.width = w;
  p.height = h;
  p.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* o = &p.rgba[(static_cast<size_t>(y) * w + x) * 4];
      o[0] = static_cast<uint8_t>(127 + 100 * std::sin(x * 0.01));
      o[1] = static_cast<uint8_t>(255 * y / h);
      o[2] = static_cast<uint8_t>(127 + 100 * std::cos((x + y) * 0.005));
      o[3] = 255;
    }
  }
  return p;
}

// A 1920 × 1080 composition at maximum dimension 1024 is rendered with factor 2 (960 × 540)
// and encoded as it is.
void BM_Encode960x540(benchmark::State& state) {
  const CapturedPixels pixels = gradientPixels(960, 540);
  for (auto _ : state) {
    EncodedJpeg jpeg = encodeRgbaToJpegInRam(pixels, 1024, 0.85, kNeverStop);
    benchmark::DoNotOptimize(jpeg.base64.data());
  }
}
BENCHMARK(BM_Encode960x540)->Unit(benchmark::kMillisecond);

// A full-size 1920 × 1080 frame (resolution factor 1 with a host that ignores downsampling)
// reduced to 1024 × 576 before encoding.
void BM_DownscaleAndEncode1920x1080(benchmark::State& state) {
  const CapturedPixels pixels = gradientPixels(1920, 1080);
  for (auto _ : state) {
    EncodedJpeg jpeg = encodeRgbaToJpegInRam(pixels, 1024, 0.85, kNeverStop);
    benchmark::DoNotOptimize(jpeg.base64.data());
  }
}
BENCHMARK(BM_DownscaleAndEncode1920x1080)->Unit(benchmark::kMillisecond);

// The largest kind of reply: a grainy 4096 × 4096 frame at maximum dimension 4096, which the
// answer thread builds while the server loop goes on.
void BM_EncodeGrainy4096(benchmark::State& state) {
  CapturedPixels pixels = gradientPixels(4096, 4096);
  uint32_t seed = 1;
  for (uint8_t& v : pixels.rgba) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + static_cast<int>(seed >> 25) - 64, 0, 255));
  }
  for (auto _ : state) {
    EncodedJpeg jpeg = encodeRgbaToJpegInRam(pixels, 4096, 0.85, kNeverStop);
    benchmark::DoNotOptimize(jpeg.base64.data());
    state.counters["base64_MB"] = static_cast<double>(jpeg.base64.size()) / 1e6;
  }
}
BENCHMARK(BM_EncodeGrainy4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
