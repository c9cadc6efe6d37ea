// Start-up safeguards of the process: standard descriptors that are always open, and termination
// requests (SIGTERM, SIGINT) that end a transcription the way the stop byte does.
//
// A process started with descriptor 0, 1 or 2 closed would hand that number to the next file or
// socket it opens, and messages meant for standard output would land in it; they get /dev/null.
//
// The two signals are blocked in every thread and taken by one waiting thread. While a
// TerminationStop is alive the first request calls its action (the run then finishes with "done"
// and status 0); without one, or for a second request, the process ends by the signal as usual.
#pragma once

#include <functional>

namespace quorvel::voice {

// Opens /dev/null on each of descriptors 0 to 2 that is closed.
void openMissingStandardDescriptors();

// Blocks SIGTERM and SIGINT and starts the thread that waits for them. Called once, before any
// other thread starts, so that every later thread inherits the blocked mask.
void takeTerminationRequests();

// Routes the first termination request to the action while alive. The action runs on the
// waiting thread and must not block.
class TerminationStop {
 public:
  explicit TerminationStop(std::function<void()> action);
  ~TerminationStop();
  TerminationStop(const TerminationStop&) = delete;
  TerminationStop& operator=(const TerminationStop&) = delete;
};

}  // namespace quorvel::voice
