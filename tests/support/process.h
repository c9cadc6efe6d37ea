// Runs a program as its caller would: arguments in, standard output, standard error and the
// exit status out. Used by the end-to-end tests of every program; a test that talks to a program
// while it runs uses ChildProcess (support/child_process.h) itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorvel::testing {

struct ProcessResult {
  int exit_status = -1;    // the status passed to exit(), or -1 when the process did not exit
  int term_signal = 0;     // the signal that ended the process, 0 when it exited
  bool timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string stdin_text;              // written to the child's standard input, then closed
  std::vector<std::string> extra_env;  // NAME=value entries added to (or replacing in) the environment
  std::vector<std::string> unset_env;  // names removed from the environment
  std::optional<std::string> working_dir;
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  // As ChildOptions has them: limits set in the child, signals blocked or pending at its start.
  std::vector<ResourceLimit> limits;
  std::vector<int> blocked_signals;
  std::vector<int> pending_signals;
};

// argv[0] is the program's path (or a name looked up on PATH). Never throws on the child's
// failure; the result says how it ended. A program that cannot be started ends with status 127
// and the reason on `err`, as a shell reports it. The program and anything it started are
// killed at the time limit.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The lines of a text, without their line feeds; a final line feed adds no empty line.
std::vector<std::string> splitLines(const std::string& text);

// A program's full path from PATH. Throws std::runtime_error naming the program when it is not
// installed.
std::string findOnPath(const std::string& name);

}  // namespace quorvel::testing
