// Rounding of reported numbers and the elapsed_ms clock shared by every driver.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace quorvel::vision {

// Nearest multiple of 1e-4 (of 1e-2); a tie goes away from zero: round4(0.00005) is 0.0001.
inline double round4(double x) { return std::round(x * 10000.0) / 10000.0; }
inline double round2(double x) { return std::round(x * 100.0) / 100.0; }

// Started first thing in a driver, before any flag is read; elapsedMs is read just before the
// result is built: elapsed wall-clock milliseconds truncated toward zero.
class RunClock {
 public:
  RunClock() : start_(std::chrono::steady_clock::now()) {}
  int64_t elapsedMs() const {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<int64_t>(std::chrono::duration<double>(elapsed).count() * 1000.0);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvel::vision
