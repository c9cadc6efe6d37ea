// What the tracking benchmarks share: a wall clock, and running the programs they compare
// (ffmpeg, quorvel-vision) through the tests' child-process helper. A program that fails ends
// the benchmark, since its figures would mean nothing.
#pragma once

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The program's standard output; its standard error is passed on.
inline std::string runOrExit(const std::vector<std::string>& argv) {
  quorvel::testing::ProcessOptions options;
  options.time_limit = std::chrono::hours(1);
  const quorvel::testing::ProcessResult result = quorvel::testing::runProcess(argv, options);
  std::cerr << result.err;
  if (result.exit_status != 0) {
    std::cerr << "failed:";
    for (const std::string& arg : argv) std::cerr << " " << arg;
    std::cerr << "\n";
    std::exit(1);
  }
  return result.out;
}

// A command line with shell quoting (ffmpeg filter graphs are easier to read that way).
inline std::string shellOrExit(const std::string& command) { return runOrExit({"/bin/sh", "-c", command}); }

}  // namespace quorvel::bench
