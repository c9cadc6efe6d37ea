// A program the test talks to while it runs, as quorvel-voice's callers do: its standard input
// and output are piped to the test, its standard error is discarded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorvel::voice::testing {

using quorvel::testing::ChildProcess;
using quorvel::testing::ExitStatus;

// env entries NAME=value replace or add to the test's environment; unset names are removed.
ChildProcess startLiveProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                              const std::vector<std::string>& unset = {});

// Waits for the process to end; kills it, with everything it started, when it still runs after
// the limit.
ExitStatus endWithin(ChildProcess& process, std::chrono::milliseconds limit);

// The lines of standard output still to come, without their line feeds, until the output ends or
// the limit passes. A last line without a line feed is among them: a message cut short is seen.
std::vector<std::string> remainingLines(ChildProcess& process, std::chrono::milliseconds limit);

}  // namespace quorvel::voice::testing
