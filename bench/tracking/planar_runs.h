// What the track-planar benchmarks share: the corners as the program reads and writes them, and
// one timed run of track-planar, which must answer ok.
#pragma once

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "bench_commands.h"

namespace quorvel::bench {

// Upper-left, upper-right, lower-left, lower-right; x and y in pixels.
using Corners = std::array<std::array<double, 2>, 4>;
inline const char* const kCornerKeys[4] = {"upper_left", "upper_right", "lower_left", "lower_right"};

inline double meanDistance(const Corners& a, const Corners& b) {
  double sum = 0;
  for (size_t i = 0; i < 4; ++i) sum += std::hypot(a[i][0] - b[i][0], a[i][1] - b[i][1]);
  return sum / 4;
}

// The corners of one entry of the result's frames.
inline Corners cornersOf(const nlohmann::json& frame) {
  Corners c;
  for (size_t i = 0; i < 4; ++i) {
    c[i] = {frame[kCornerKeys[i]][0].get<double>(), frame[kCornerKeys[i]][1].get<double>()};
  }
  return c;
}

// The --corners flag.
inline std::string cornersFlag(const Corners& c) {
  std::string s;
  for (const auto& p : c) s += (s.empty() ? "" : ",") + std::to_string(p[0]) + "," + std::to_string(p[1]);
  return s;
}

// User and system time of the finished children so far.
inline double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct PlanarRun {
  nlohmann::json out;
  double seconds = 0;
  double cpuSeconds = 0;  // what the run cost the machine, which the load of other work does not change
};

// `bin` track-planar on the clip from the corners given as the flag spells them.
inline PlanarRun trackPlanar(const std::string& bin, const std::filesystem::path& clip, const std::string& corners) {
  const auto start = Clock::now();
  const double cpuStart = childCpuSeconds();
  const std::string text = shellOrExit(bin + " track-planar --input " + clip.string() + " --corners " + corners);
  PlanarRun r{nlohmann::json::parse(text), secondsSince(start), childCpuSeconds() - cpuStart};
  if (!r.out.value("ok", false)) {
    std::cerr << "track-planar failed: " << text << "\n";
    std::exit(1);
  }
  return r;
}

}  // namespace quorvel::bench
