// The processor cores this process may run on: its affinity mask, which a process pinned to two
// cores (taskset, a container's CPU set) sees as two, where the machine may have many more. And
// work spread over threads.
//
// Threads may be impossible to create (a process limit, an address-space limit that leaves no
// room for a thread's stack). Every helper here then runs the work on the calling thread
// instead, and once a thread could not be made the process stays single-threaded:
// threadsAvailable() turns false and usableCores() answers 1, so the libraries sized by it
// (OpenCV, FFmpeg's decoders) start no threads of their own either.
#pragma once

#include <exception>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::vision {

// At least 1; 1 when the mask cannot be read or threads cannot be made. The first call also
// tries to start as many threads as there are cores, at most 8, to find out.
int usableCores();

// False once a thread could not be created.
bool threadsAvailable();
void noteThreadsUnavailable();

// `work` started on a thread of its own, or, when none can be made, deferred to the get() of the
// future it returns (so the caller still gets its result, on its own thread).
template <class Work>
auto startAsync(Work&& work) {
  if (threadsAvailable()) {
    try {
      return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
      noteThreadsUnavailable();
    }
  }
  return std::async(std::launch::deferred, std::forward<Work>(work));
}

// Runs `work` on `threads` threads, the caller's included, and waits for all of them; the first
// exception any of them threw is thrown again once every thread has finished. Fewer threads run
// it when no more can be made (at least the caller's), so `work` must share out its items itself.
template <class Work>
void runOnThreads(unsigned threads, const Work& work) {
  std::vector<std::future<void>> helpers;
  for (unsigned t = 1; t < threads && threadsAvailable(); ++t) {
    try {
      helpers.push_back(std::async(std::launch::async, work));
    } catch (const std::system_error&) {
      noteThreadsUnavailable();
    }
  }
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
