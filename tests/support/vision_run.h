// Running the built quorvel-vision in the end-to-end tests, as the automation host runs it: the
// arguments in (the subcommand first), the exit status and the one JSON line out.
#pragma once

#include <string>
#include <vector>

#include "support/json_line.h"
#include "support/process.h"

namespace quorvel::testing {

// The full path of the quorvel-vision built beside the tests.
const std::string& visionProgram();

// Runs the program with the arguments and returns how it ended, whatever it wrote.
ProcessResult runVisionProcess(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Runs the program and reads its answer. Checks, as expectations of the running test, that the
// run ended before its time limit, wrote exactly one line and nothing on standard error.
JsonLineRun runVision(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The same for one subcommand: `subcommand` goes before the flags.
JsonLineRun runVisionSubcommand(const std::string& subcommand, const std::vector<std::string>& flags,
                                const ProcessOptions& options = {});

}  // namespace quorvel::testing
