/*
 * Measures the core count once, on first use, but checks a process-wide flag at each call, so a
 * thread failure noted later lowers the answer to 1.
 */
#include "frame/cores.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorvel::vision {

namespace {

std::atomic<bool> g_threadsAvailable{true};

int affinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

// Starts (and joins) as many threads as the work will want; false when one cannot be made.
bool threadsCanStart(int count) {
  std::vector<std::thread> started;
  try {
    for (int i = 0; i < count; ++i) started.emplace_back([] {});
  } catch (const std::system_error&) {
    // Destroying a std::thread that is still joinable terminates the process, so the threads
    // already started are joined before giving up.
    for (std::thread& t : started) t.join();
    return false;
  }
  for (std::thread& t : started) t.join();
  return true;
}

}  // namespace

bool threadsAvailable() { return g_threadsAvailable.load(std::memory_order_relaxed); }

void noteThreadsUnavailable() { g_threadsAvailable.store(false, std::memory_order_relaxed); }

int usableCores() {
  static const int cores = [] {
    const int affinity = affinityCores();
    // A single core skips the probe; with 32 cores, 8 threads are tried.
    if (affinity > 1 && !threadsCanStart(std::min(affinity, 8))) noteThreadsUnavailable();
    return affinity;
  }();
  return threadsAvailable() ? cores : 1;
}

}  // namespace quorvel::vision
