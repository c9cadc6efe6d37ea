#include "platform/backend_process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "output_lines.h"

namespace quorvel::setup {
namespace {

using namespace std::chrono_literals;

// A ready line is an address; nothing sensible is longer, and an endless line must not cost
// the app its memory.
constexpr size_t kMaxLineBytes = 64 * 1024;
// Only the last part of standard error matters for an alert or a note.
constexpr size_t kErrorTailBytes = 64 * 1024;
constexpr auto kTermGrace = 3s;
constexpr auto kKillGrace = 2s;

// A forked process that ends the backend's group once the app is gone. It is started before the
// backend, and the backend's own child learns it the group's id before exec, so no moment of the
// backend's life is left unguarded. The app holds the only writing end of `wake` after that; the
// kernel closes it however the app ends, and the guard wakes.
struct GroupGuard {
  pid_t pid = -1;
  int wake = -1;
};

void napBriefly() {
  timespec pause{0, 50'000'000};
  ::nanosleep(&pause, nullptr);
}

// Reads exactly `size` bytes; false at the end of the pipe first.
bool readWhole(int fd, char* into, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs in a fork of a threaded process: async-signal-safe calls only, no allocation.
[[noreturn]] void guardGroup(int wake) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The app's own signals (a terminal's ^C, a stop of the app's group) must leave the guard to
  // finish its job; it has its own group for that too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  // Hold nothing of the app's (its display connection, the pipes of whoever started it).
  int high = ::fcntl(wake, F_DUPFD, 10);
  int devNull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(devNull, fd);
  ::dup2(high, 3);
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 4096; ++fd) ::close(fd);
  }
  // The group's id comes first (from the backend before its exec, and again from the app); the end
  // of the pipe before it means no backend was started.
  pid_t group = 0;
  if (!readWhole(3, reinterpret_cast<char*>(&group), sizeof group) || group <= 0) ::_exit(0);
  char bytes[64];
  while (true) {
    const ssize_t n = ::read(3, bytes, sizeof bytes);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (::kill(-group, SIGTERM) == 0) {
    for (int i = 0; i < 60 && ::kill(-group, 0) == 0; ++i) napBriefly();
    ::kill(-group, SIGKILL);
  }
  ::_exit(0);
}

GroupGuard startGroupGuard() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    guardGroup(fds[0]);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return {};
  }
  return GroupGuard{pid, fds[1]};
}

// Tells the guard which group to end.
void tellGroupGuard(int wake, pid_t group) {
  if (wake < 0) return;
  const char* bytes = reinterpret_cast<const char*>(&group);
  size_t left = sizeof group;
  while (left > 0) {
    const ssize_t n = ::write(wake, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    left -= static_cast<size_t>(n);
  }
}

// Once the app has ended the group itself the guard has nothing left to do; it is not woken, since
// it cannot tell a zombie from a live process and would wait out its grace period.
void releaseGroupGuard(GroupGuard& guard) {
  if (guard.pid < 0) return;
  ::kill(guard.pid, SIGKILL);
  ::close(guard.wake);
  while (::waitpid(guard.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  guard = {};
}

// Whether any process of the group (or its leader) still runs; zombies have ended.
bool groupRunning(pid_t group) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (command) state ppid pgrp ...": the command may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = '?';
    long parent = 0, processGroup = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &processGroup) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    if (processGroup == group || std::stol(name) == group) return true;
  }
  return false;
}

struct ChildSetup {
  pid_t parent;
  int guardWake;  // the guard's pipe, still open here until exec
};

// In the child before exec: lead a group of its own, tell the guard, and die with the app by a
// signal that cannot be caught or ignored.
void prepareChild(gpointer data) {
  const auto* setup = static_cast<const ChildSetup*>(data);
  ::setpgid(0, 0);
  tellGroupGuard(setup->guardWake, ::getpid());
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The app may already have gone between fork and prctl.
  if (::getppid() != setup->parent) ::_exit(1);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Lives on the heap and is reached by the callbacks through a pointer; the destructor removes
// every source (the pipes' and the exit watch), so no callback reaches it afterwards.
struct BackendProcess::State {
  BackendEvents events;
  pid_t pid = -1;  // also the group's id
  bool reaped = false;
  GroupGuard guard;
  int outFd = -1;
  int errFd = -1;
  guint outSource = 0;
  guint errSource = 0;
  guint exitSource = 0;
  OutputLines outLines{kMaxLineBytes, [this](const std::string& line) { takeLine(line); }};
  std::string err;
  bool ready = false;
  bool stopping = false;  // an end we asked for is not a failure to report
  bool reported = false;

  ~State();

  void takeLine(const std::string& bytes) {
    if (ready || stopping) return;
    // Bytes, not text: a backend may print anything, and one byte that is not UTF-8 must not
    // stop the reading (the pipe would fill and the backend block on it).
    char* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    if (auto address = readyAddress(text)) {
      ready = true;
      if (events.ready) events.ready(*address);
    }
  }

  void takeError(const char* bytes, size_t size) {
    err.append(bytes, size);
    if (err.size() > kErrorTailBytes) err.erase(0, err.size() - kErrorTailBytes);
  }

  enum class Read { more, empty, ended };

  // One read of the pipe: a chatty backend must not keep the main loop from its other work.
  Read readOnce(int fd, bool isError) {
    char buffer[65536];
    ssize_t got;
    do {
      got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      if (isError) {
        takeError(buffer, static_cast<size_t>(got));
      } else {
        outLines.append(std::string_view(buffer, static_cast<size_t>(got)));
      }
      return Read::more;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::empty;
    if (!isError) outLines.finish();
    return Read::ended;
  }

  void exited() {
    reaped = true;
    exitSource = 0;
    // Everything it wrote before it died is in the pipe already; a helper that shares the pipe
    // may keep it open for ever, so the end of the pipe is not waited for.
    // A helper that goes on writing is cut off after a few reads.
    for (int reads = 0; errSource != 0 && reads < 64; ++reads) {
      Read read = readOnce(errFd, true);
      if (read == Read::empty) break;
      if (read == Read::ended) {
        g_source_remove(errSource);
        errSource = 0;
      }
    }
    if (stopping || reported) return;
    reported = true;
    if (events.failed) events.failed(backendExitedAlert(err));
  }

  void signalGroup(int sig) const {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  }

  bool gone() const { return reaped && !groupRunning(pid); }

  // Runs the main context meanwhile, so the leader is reaped as soon as it ends.
  bool waitUntilGone(std::chrono::steady_clock::duration limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!gone()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

BackendProcess::State::~State() {
  if (outSource != 0) g_source_remove(outSource);
  if (errSource != 0) g_source_remove(errSource);
  if (exitSource != 0) {
    g_source_remove(exitSource);
    // Not reaped yet (a stop that gave up): reap it if it has ended by now.
    ::waitpid(pid, nullptr, WNOHANG);
  }
  releaseGroupGuard(guard);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
}

namespace {

using State = BackendProcess::State;

gboolean onOutput(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->readOnce(state->outFd, false) != State::Read::ended) return G_SOURCE_CONTINUE;
  state->outSource = 0;
  return G_SOURCE_REMOVE;
}

gboolean onError(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->readOnce(state->errFd, true) != State::Read::ended) return G_SOURCE_CONTINUE;
  state->errSource = 0;
  return G_SOURCE_REMOVE;
}

void onExited(GPid pid, gint, gpointer data) {
  g_spawn_close_pid(pid);
  static_cast<State*>(data)->exited();
}

}  // namespace

BackendProcess::BackendProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

BackendProcess::~BackendProcess() { stop(); }

std::variant<std::unique_ptr<BackendProcess>, FatalAlert> BackendProcess::start(const LaunchPlan& plan,
                                                                                BackendEvents events) {
  auto state = std::make_unique<State>();
  state->events = std::move(events);

  std::vector<std::string> envText;
  for (const auto& [name, value] : plan.environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{plan.executable};
  argText.insert(argText.end(), plan.arguments.begin(), plan.arguments.end());
  std::vector<char*> argv;
  for (auto& arg : argText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  GroupGuard guard = startGroupGuard();
  ChildSetup setup{::getpid(), guard.wake};  // read by the forked child during the spawn
  GError* error = nullptr;
  GPid pid = 0;
  // Not reaped by GLib on its own: the pid stays ours until the exit watch below has seen it end.
  gboolean spawned =
      g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, prepareChild, &setup, &pid,
                               nullptr, &state->outFd, &state->errFd, &error);
  if (!spawned) {
    releaseGroupGuard(guard);
    FatalAlert alert{"Failed to Start Quorvel Setup", error != nullptr ? error->message : "unknown error"};
    if (error != nullptr) g_error_free(error);
    return alert;
  }
  state->pid = pid;
  // Also from this side, so the group exists before anything signals it (the child's own call
  // may not have run yet; once it has exec'd this one fails harmlessly).
  ::setpgid(pid, pid);
  tellGroupGuard(guard.wake, pid);
  state->guard = guard;

  setNonBlocking(state->outFd);
  setNonBlocking(state->errFd);
  auto watched = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
  state->outSource = g_unix_fd_add(state->outFd, watched, onOutput, state.get());
  state->errSource = g_unix_fd_add(state->errFd, watched, onError, state.get());
  state->exitSource = g_child_watch_add(pid, onExited, state.get());
  return std::make_unique<BackendProcess>(std::move(state));
}

int BackendProcess::pid() const { return state_->pid; }

const std::string& BackendProcess::standardError() const { return state_->err; }

void BackendProcess::stop() {
  if (!state_ || state_->pid <= 0 || state_->stopping) return;
  state_->stopping = true;
  if (!state_->gone()) {
    state_->signalGroup(SIGTERM);
    if (!state_->waitUntilGone(kTermGrace)) {
      state_->signalGroup(SIGKILL);
      state_->waitUntilGone(kKillGrace);
    }
  }
  releaseGroupGuard(state_->guard);
}

}  // namespace quorvel::setup
