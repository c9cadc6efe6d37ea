/*
 * Runs the vision program through a chain in which each function adds one thing: the subcommand,
 * then the check and parsing of the answer, then the program path, before runProcess starts it.
 */
#include "support/vision_run.h"

#include <gtest/gtest.h>

namespace quorvel::testing {

const std::string& visionProgram() {
  static const std::string program = QUORVEL_VISION_BIN;
  return program;
}

ProcessResult runVisionProcess(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv = {visionProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

JsonLineRun runVision(const std::vector<std::string>& args, const ProcessOptions& options) {
  const ProcessResult result = runVisionProcess(args, options);
  // An expectation records the failure and continues, so the output is still parsed; a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_FALSE(result.timed_out) << "killed at the time limit: " << (args.empty() ? "" : args[0]);
  return oneJsonLine(result);
}

JsonLineRun runVisionSubcommand(const std::string& subcommand, const std::vector<std::string>& flags,
                                const ProcessOptions& options) {
  std::vector<std::string> args = {subcommand};
  args.insert(args.end(), flags.begin(), flags.end());
  return runVision(args, options);
}

}  // namespace quorvel::testing
