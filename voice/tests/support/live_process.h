// A running program the test talks to while it runs: its standard input stays open for writing,
// its standard output is read line by line with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::voice::testing {

struct ExitState {
  int exit_status = -1;  // -1 when it did not exit by itself in time (it was then killed)
  int term_signal = 0;
};

class LiveProcess {
 public:
  // env entries NAME=value replace or add to the test's environment; unset names are removed.
  LiveProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::vector<std::string>& unset = {});
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  // The next line of standard output, without its line feed; nothing at end of output or when
  // none arrives in time.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  void writeInput(const std::string& bytes);
  void closeInput();
  // Sends the process a signal (SIGTERM, SIGINT…).
  void signal(int signal_number);
  // Waits for the process to end; kills it after the limit.
  ExitState wait(std::chrono::milliseconds limit);
  // Everything left on standard output once the process has ended.
  std::vector<std::string> remainingLines();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::optional<ExitState> exit_;
};

// Runs a program to its end with some of its standard descriptors (0 to 2) closed and the others
// on /dev/null; kills it after the limit.
ExitState runWithClosedDescriptors(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env,
                                   const std::vector<std::string>& unset,
                                   const std::vector<int>& closed, std::chrono::milliseconds limit);

// The environment with the given entries changed, as execve wants it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& env,
                                           const std::vector<std::string>& unset);

}  // namespace quorvel::voice::testing
