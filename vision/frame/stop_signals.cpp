#include "frame/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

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

// The prepared answer for each signal.
constexpr size_t kLineCapacity = 1024;
char g_termLine[kLineCapacity];
size_t g_termLength = 0;
char g_intLine[kLineCapacity];
size_t g_intLength = 0;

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
  int expected = kNoAnswer;
  if (!g_answer.compare_exchange_strong(expected, kStopping)) return;
  removePartialFile();
  if (signal == SIGTERM) {
    writeAll(g_termLine, g_termLength);
  } else {
    writeAll(g_intLine, g_intLength);
  }
  ::_exit(1);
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

void handleStopSignals(const std::string& subcommand) {
  prepareLine(subcommand, "SIGTERM", g_termLine, &g_termLength);
  prepareLine(subcommand, "SIGINT", g_intLine, &g_intLength);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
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

bool beginAnswer() noexcept {
  int expected = kNoAnswer;
  if (g_answer.compare_exchange_strong(expected, kAnswering)) return true;
  return expected == kAnswering;
}

}  // namespace quorvel::vision
