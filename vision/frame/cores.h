// The processor cores this process may run on: its affinity mask, which a process pinned to two
// cores (taskset, a container's CPU set) sees as two, where the machine may have many more. And
// work spread over threads.
#pragma once

#include <exception>
#include <future>
#include <vector>

namespace quorvel::vision {

// At least 1; 1 when the mask cannot be read. Read once.
int usableCores();

// Runs `work` on `threads` threads, the caller's included, and waits for all of them; the first
// exception any of them threw is thrown again once every thread has finished.
template <class Work>
void runOnThreads(unsigned threads, const Work& work) {
  std::vector<std::future<void>> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.push_back(std::async(std::launch::async, work));
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  for (auto& h : helpers) {
    try {
      h.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::vision
