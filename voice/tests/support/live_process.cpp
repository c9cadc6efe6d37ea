/*
 * Starts a child process with piped input and output, then reads what it still has to say or ends
 * it, each within a time limit.
 */
#include "live_process.h"

#include <optional>
#include <utility>

namespace quorvel::voice::testing {

using quorvel::testing::ChildOptions;
using quorvel::testing::Stdio;

ChildProcess startLiveProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::vector<std::string>& unset) {
  ChildOptions options;
  options.extra_env = env;
  options.unset_env = unset;
  options.in = Stdio::pipe();
  options.out = Stdio::pipe();
  options.err = Stdio::discard();
  return ChildProcess(argv, std::move(options));
}

ExitStatus endWithin(ChildProcess& process, std::chrono::milliseconds limit) {
  if (std::optional<ExitStatus> status = process.waitFor(limit)) return *status;
  return process.kill();
}

std::vector<std::string> remainingLines(ChildProcess& process, std::chrono::milliseconds limit) {
  // One deadline covers all the lines, so a process that keeps printing cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> lines;
  while (!process.outputEnded()) {
    // Rounded up, so that 0.4 ms left counts as 1 ms and the loop stops only once the limit has
    // really passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::optional<std::string> line = process.readLine(left);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace quorvel::voice::testing
