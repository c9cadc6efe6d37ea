/*
 * Runs a child process from start to finish and gathers its output and ending in one result.
 * runProcess copies the caller's options, connects all three standard streams to pipes, exchanges
 * the data and then collects the exit status. The other functions are independent helpers for
 * finding a program and cutting text into lines.
 */
#include "support/process.h"

#include <cstdlib>
#include <stdexcept>

#include "support/child_process.h"

namespace quorvel::testing {

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("runProcess needs a program");
  ChildOptions child;
  child.extra_env = options.extra_env;
  child.unset_env = options.unset_env;
  if (options.working_dir) child.working_dir = *options.working_dir;
  child.in = Stdio::pipe();
  child.out = Stdio::pipe();
  child.err = Stdio::pipe();
  child.time_limit = options.time_limit;
  child.limits = options.limits;
  child.blocked_signals = options.blocked_signals;
  child.pending_signals = options.pending_signals;

  ProcessResult result;
  std::optional<ChildProcess> process;
  try {
    // Only construction sits inside the try, so a failure to start becomes status 127 while an
    // exception from the later exchange reaches the caller.
    process.emplace(argv, std::move(child));
  } catch (const std::runtime_error& error) {
    result.exit_status = 127;
    result.err = std::string(error.what()) + "\n";
    return result;
  }
  // Output is collected before waiting, since a child blocked on a full pipe would never exit.
  ChildOutput output = process->communicate(options.stdin_text);
  const ExitStatus status = process->wait();
  result.exit_status = status.exit_status;
  result.term_signal = status.term_signal;
  result.timed_out = status.timed_out;
  result.out = std::move(output.out);
  result.err = std::move(output.err);
  return result;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (std::optional<std::string> found = searchPath(name, path != nullptr ? path : "")) return *found;
  throw std::runtime_error(name + " is not installed (scripts/install-deps installs it)");
}

// Empty lines in the middle are kept: "a\n\nb\n" gives "a", "" and "b". Carriage returns stay in
// the lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace quorvel::testing
