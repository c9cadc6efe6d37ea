#include "core/termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/model_store.h"

namespace quorvel::voice {
namespace {

struct Requests {
  std::mutex mutex;
  std::function<void()> action;  // guarded by mutex; empty when nothing routes a request
};

Requests& requests() {
  static Requests state;
  return state;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal's usual ending, from the waiting thread: the default action with the signal
// unblocked here ends the whole process.
[[noreturn]] void endBySignal(int signal_number) {
  removeStagingFolders();
  ::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

}  // namespace

void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void takeTerminationRequests() {
  sigset_t set = terminationSignals();
  int status = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (status != 0) throw std::system_error(status, std::generic_category(), "signal mask");
  // Detached: the process ends while it waits.
  std::thread([set] {
    while (true) {
      int signal_number = 0;
      if (::sigwait(&set, &signal_number) != 0) continue;
      // The action runs under the lock, so a TerminationStop being destroyed waits for it and
      // never leaves it running on what the stop refers to.
      std::lock_guard<std::mutex> hold(requests().mutex);
      if (!requests().action) endBySignal(signal_number);
      std::function<void()> action = std::move(requests().action);
      requests().action = nullptr;
      action();
    }
  }).detach();
}

TerminationStop::TerminationStop(std::function<void()> action) {
  std::lock_guard<std::mutex> hold(requests().mutex);
  requests().action = std::move(action);
}

TerminationStop::~TerminationStop() {
  std::lock_guard<std::mutex> hold(requests().mutex);
  requests().action = nullptr;
}

}  // namespace quorvel::voice
