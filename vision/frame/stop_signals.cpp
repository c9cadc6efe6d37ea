#include "frame/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "frame/exit.h"

namespace quorvel::vision {

namespace {

enum AnswerState : int { kNoAnswer = 0, kAnswering = 1, kStopping = 2 };

std::atomic<int> g_answer{kNoAnswer};

// The partial file's path, kept in static storage so the handler reads it without allocating.
// g_partialLength is 0 while no path is registered or while one is being copied in.
constexpr size_t kPathCapacity = 4096;
char g_partialPath[kPathCapacity];
std::atomic<size_t> g_partialLength{0};

// The stop signals and the answer prepared for each.
struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},
                                       {SIGQUIT, "SIGQUIT"}, {SIGXCPU, "SIGXCPU"}, {SIGALRM, "SIGALRM"}};
constexpr size_t kStopSignalCount = std::size(kStopSignals);
constexpr size_t kLineCapacity = 1024;
char g_lines[kStopSignalCount][kLineCapacity];
size_t g_lineLengths[kStopSignalCount] = {};

// While a partial file is being created: kIdle, kCreating, or kCreating plus the number of the
// stop signal that arrived meanwhile, which the creator handles once the file is registered.
constexpr int kIdle = 0;
constexpr int kCreating = 1;
std::atomic<int> g_creation{kIdle};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free,
              "the signal handler needs lock-free flags");

void removePartialFile() noexcept {
  if (g_partialLength.load() != 0) ::unlink(g_partialPath);
}

void writeAll(const char* text, size_t length) noexcept {
  while (length > 0) {
    ssize_t n = ::write(STDOUT_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

extern "C" void onStopSignal(int signal) {
  int creating = kCreating;
  if (g_creation.compare_exchange_strong(creating, kCreating + signal) || creating > kCreating) return;
  int expected = kNoAnswer;
  if (!g_answer.compare_exchange_strong(expected, kStopping)) return;
  removePartialFile();
  for (size_t i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i].number == signal) writeAll(g_lines[i], g_lineLengths[i]);
  }
  ::_exit(1);
}

sigset_t stopSignalSet() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& s : kStopSignals) sigaddset(&set, s.number);
  return set;
}

void prepareLine(const std::string& subcommand, const char* signalName, char* line, size_t* length) {
  ErrorPayload payload;
  payload.error = subcommand + " failed: stopped by " + signalName;
  std::string text = encodeJson(payload) + "\n";
  if (text.size() > kLineCapacity) text = "{\"error\":\"stopped by " + std::string(signalName) + "\",\"ok\":false}\n";
  std::memcpy(line, text.data(), text.size());
  *length = text.size();
}

void removeAtExit() { removePartialFile(); }

}  // namespace

void blockStopSignals() noexcept {
  const sigset_t set = stopSignalSet();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void handleStopSignals(const std::string& subcommand) {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_mask = stopSignalSet();
  for (size_t i = 0; i < kStopSignalCount; ++i) {
    prepareLine(subcommand, kStopSignals[i].name, g_lines[i], &g_lineLengths[i]);
    ::sigaction(kStopSignals[i].number, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Also when the caller started us with them blocked: a stop signal must stop the run.
  const sigset_t set = stopSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void registerPartialFile(const std::string& path) {
  static const bool atExitRegistered = std::atexit(removeAtExit) == 0;
  (void)atExitRegistered;
  g_partialLength.store(0);
  if (path.size() >= kPathCapacity) return;  // too long to keep: the next run's sweep removes it
  std::memcpy(g_partialPath, path.c_str(), path.size() + 1);
  g_partialLength.store(path.size());
}

void forgetPartialFile() { g_partialLength.store(0); }

void beginPartialFileCreation() noexcept { g_creation.store(kCreating); }

void endPartialFileCreation() noexcept {
  const int state = g_creation.exchange(kIdle);
  if (state > kCreating) onStopSignal(state - kCreating);
}

bool beginAnswer() noexcept {
  int expected = kNoAnswer;
  if (g_answer.compare_exchange_strong(expected, kAnswering)) return true;
  return expected == kAnswering;
}

}  // namespace quorvel::vision
