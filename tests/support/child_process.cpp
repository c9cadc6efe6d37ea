/*
 * Starts a program as a child in a process group of its own, with chosen streams, environment,
 * limits and signals, and then talks to it, waits for it and ends it. The constructor prepares
 * everything before fork and learns through a close-on-exec pipe whether exec worked. Reading,
 * writing and waiting share one deadline, and reaching it kills the group through
 * killAtDeadline(). Waiting looks at the child without reaping it, so its number stays reserved
 * until release(), which kills the group and reaps the child when the object is destroyed or
 * assigned over.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace quorvel::testing {
namespace {

// Closes on every path out of the constructor; release() hands the descriptor on.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A descriptor above the standard three, so that setting up one stream in the child never
// overwrites the source of another when the test process runs with a standard stream closed.
int aboveStandard(int fd) {
  // A failed open passes through with errno untouched, so the caller's fail() can still give the
  // reason.
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close() may change errno, and callers report the reason fcntl() failed.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Without close-on-exec the child would keep copies of the test's ends, and a reader would wait
  // for an end of file that never comes.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  // Both ends are stored before either is checked, so when only one could be moved its Fd still
  // closes it.
  read_end.fd = aboveStandard(fds[0]);
  write_end.fd = aboveStandard(fds[1]);
  if (read_end.fd < 0 || write_end.fd < 0) fail("pipe");
}

// The child's end of one stream (-1: inherited) and, for a pipe, the test's end.
void openStream(const Stdio& stdio, bool input, Fd& child_end, Fd& test_end) {
  // Inherit and closed both leave the two ends at -1; the constructor tells them apart through
  // child_closed.
  switch (stdio.kind) {
    case Stdio::Kind::inherit:
    case Stdio::Kind::closed: return;
    case Stdio::Kind::pipe:
      if (input) {
        makePipe(child_end, test_end);
      } else {
        makePipe(test_end, child_end);
      }
      return;
    case Stdio::Kind::discard:
      child_end.fd = aboveStandard(::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (child_end.fd < 0) fail("/dev/null");
      return;
    case Stdio::Kind::file:
      child_end.fd = aboveStandard(input ? ::open(stdio.file.c_str(), O_RDONLY | O_CLOEXEC)
                                         : ::open(stdio.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (child_end.fd < 0) fail(stdio.file.string());
      return;
  }
}

bool executableFile(const std::string& path) {
  struct stat info {};
  // Folders usually carry the execute bit too, so access() alone would accept one as a program.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string envValue(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& entry : env) {
    // The character after the name must be '=', so PATH does not match PATHEXT=x. An unset
    // variable and an empty one both give an empty string.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

// Where the child tells the test that it could not start: the step that failed and errno.
struct StartFailure {
  int step;
  int error;
};
enum StartStep { kDirectory, kLimit, kExec, kParentGone };

// Runs in the forked child. It stores errno before write() can change it, and leaves with _exit()
// so that exit handlers and buffered output copied from the test process do not run twice.
[[noreturn]] void childFails(int report_fd, int step) {
  StartFailure failure{step, errno};
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The descriptor becomes readable when the process ends. A result of -1 is not an error here:
// waitUntilTime() then looks again at short intervals.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// An exit with 2 gives {2, 0}, and a death by SIGKILL gives {-1, 9}. poll() fills in timed_out
// afterwards.
ExitStatus statusFrom(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0, false};
  return ExitStatus{-1, info.si_status, false};
}

int pollMilliseconds(std::chrono::steady_clock::time_point until) {
  // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on 0. A time already past gives 0,
  // and five minutes gives 60000, so callers must loop and check the clock again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// The order decides conflicts: the inherited environment first, then the removals, then the
// extras. A name both unset and extra ends up set, and the last of two extras with one name wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra,
                                           const std::vector<std::string>& unset) {
  std::map<std::string, std::string> all;
  auto put = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    // Split at the first '=', so A=b=c sets A to b=c. An entry without a name or without '=' is
    // dropped.
    if (eq != std::string::npos && eq > 0) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const std::string& name : unset) all.erase(name);
  for (const std::string& entry : extra) put(entry);
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string> searchPath(const std::string& name, const std::string& path) {
  // A name with a slash is not looked up or checked; a wrong one shows up when execve() fails.
  if (name.find('/') != std::string::npos) return name;
  const std::string dirs = path.empty() ? "/usr/bin:/bin" : path;
  size_t begin = 0;
  // For /bin:/opt the loop tries begin 0, then 5; the last entry ends at the string's size, which
  // moves begin past it and ends the loop.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry (the working folder to execvp) is skipped: the child may run elsewhere.
    const std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
    if (end > begin && executableFile(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("ChildProcess needs a program");
  // A child that closed its input must fail the test through a write error, not end the test
  // program. The child gets the default action back before it starts.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> env = mergedEnvironment(options.extra_env, options.unset_env);
  // The search uses the PATH the child will get, so a PATH among the extras also decides which
  // program runs.
  const std::optional<std::string> program = searchPath(argv[0], envValue(env, "PATH"));
  if (!program) throw std::runtime_error("cannot run " + argv[0] + ": not found on PATH");

  Fd in_child, in_test, out_child, out_test, err_child, err_test, report_read, report_write;
  openStream(options.in, true, in_child, in_test);
  openStream(options.out, false, out_child, out_test);
  openStream(options.err, false, err_child, err_test);
  makePipe(report_read, report_write);

  // Everything the child needs is built here: between fork and exec it may only make system calls.
  std::vector<char*> envp;
  // These pointers lead into the strings of env and argv, so neither vector may change before the
  // fork.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argp;
  for (std::string& arg : argv) argp.push_back(arg.data());
  argp.push_back(nullptr);
  const std::string dir = options.working_dir ? options.working_dir->string() : std::string();
  const pid_t parent = ::getpid();
  const int child_fds[3] = {in_child.fd, out_child.fd, err_child.fd};
  const bool child_closed[3] = {options.in.kind == Stdio::Kind::closed, options.out.kind == Stdio::Kind::closed,
                                options.err.kind == Stdio::Kind::closed};
  const int report = report_write.fd;
  sigset_t mask;
  sigemptyset(&mask);
  // The mask starts empty, so the child blocks just these signals and not what the test thread
  // happens to block. A bad number throws here, while there is no child to clean up.
  for (int sig : options.blocked_signals) {
    if (sigaddset(&mask, sig) != 0) throw std::invalid_argument("ChildProcess: no signal " + std::to_string(sig));
  }

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal does not cover a parent that ended before prctl(). The child has then
      // been given another parent, which getppid() reveals.
      if (::getppid() != parent) childFails(report, kParentGone);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    for (const ResourceLimit& limit : options.limits) {
      const rlimit value{limit.soft, limit.hard};
      if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0) childFails(report, kLimit);
    }
    // Every source lies above the standard three, so closing one never loses another.
    for (int target = 0; target < 3; ++target) {
      // dup2() leaves the copy without close-on-exec, so the stream survives exec while its source
      // above 2 is closed by it. A source of -1 keeps the inherited stream.
      if (child_fds[target] >= 0) ::dup2(child_fds[target], target);
      if (child_closed[target]) ::close(target);
    }
    // Redirection files were already opened in the test's folder, but a relative program path
    // containing a slash is resolved from this new folder.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) childFails(report, kDirectory);
    // A signal that is also blocked stays pending across execve(), so the program starts with it
    // waiting; one that is not blocked acts right here.
    for (int sig : options.pending_signals) ::kill(::getpid(), sig);
    ::execve(program->c_str(), argp.data(), envp.data());
    // Reached only when execve() returned, which it does only on failure.
    childFails(report, kExec);
  }
  // Set on both sides, so the group exists before either goes on, whichever runs first.
  ::setpgid(pid, pid);
  pid_ = pid;
  exit_fd_ = pidfdOpen(pid);
  // The test must drop its own write end first. Otherwise the read below would never see end of
  // file after a successful exec.
  report_write.reset();
  in_child.reset();
  out_child.reset();
  err_child.reset();

  StartFailure failure{};
  ssize_t got;
  while ((got = ::read(report_read.fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  // A full record means the start failed. After a successful exec the child's write end is closed
  // and the read gives 0.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // The destructor does not run when a constructor throws, so the child is reaped here. That may
    // change errno, which is why the reported one is put back afterwards.
    release();
    errno = failure.error;
    if (failure.step == kDirectory) fail("cannot run " + argv[0] + " in " + dir);
    if (failure.step == kLimit) fail("cannot run " + argv[0] + " with its resource limits");
    if (failure.step == kParentGone) throw std::runtime_error("cannot run " + argv[0] + ": its parent ended");
    fail("cannot run " + *program);
  }

  in_ = in_test.release();
  // A full pipe must give EAGAIN instead of blocking, or write() and communicate() could not keep
  // to the deadline.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, O_NONBLOCK);
  out_ = out_test.release();
  err_ = err_test.release();
  // The time limit counts from here, after the program has started.
  if (options.time_limit) deadline_ = Clock::now() + *options.time_limit;
}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  // A child this object already holds is killed and reaped before the other one is taken over.
  release();
  pid_ = std::exchange(other.pid_, -1);
  exit_fd_ = std::exchange(other.exit_fd_, -1);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  err_ = std::exchange(other.err_, -1);
  pending_out_ = std::move(other.pending_out_);
  deadline_ = other.deadline_;
  // poll() trusts a stored status first, so one left behind would make the emptied object report
  // an end that is no longer its own.
  status_ = std::exchange(other.status_, std::nullopt);
  killed_at_deadline_ = other.killed_at_deadline_;
  return *this;
}

void ChildProcess::release() noexcept {
  for (int* fd : {&in_, &out_, &err_, &exit_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (pid_ > 0) {
    // Until it is reaped the child holds its number, so the group cannot be someone else's.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// Returns true only once all bytes are in the pipe, which does not mean the child has read them.
// On false, part of them may have been written.
bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (Clock::now() >= deadline_) {
      killAtDeadline();
      return false;
    }
    pollfd p{in_, POLLOUT, 0};
    ::poll(&p, 1, pollMilliseconds(deadline_));
  }
  return true;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Gives the earlier of now + limit and the deadline: 60 s asked with 5 s left gives the deadline
// itself. readLine() compares the result with deadline_ to know which of the two ran out.
ChildProcess::Clock::time_point ChildProcess::waitUntil(std::chrono::milliseconds limit) const {
  const Clock::time_point now = Clock::now();
  return deadline_ - now > limit ? now + limit : deadline_;
}

// Text after the newline stays in pending_out_ for the next call: from "a\nbc" this returns "a"
// and keeps "bc". No value means the output has ended or the time ran out; a partial line is kept
// in the second case.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const Clock::time_point until = waitUntil(limit);
  for (;;) {
    const size_t newline = pending_out_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_out_.substr(0, newline);
      pending_out_.erase(0, newline + 1);
      return line;
    }
    if (out_ < 0) {
      if (pending_out_.empty()) return std::nullopt;
      // A last line without a newline is handed out once; the next call finds nothing and reports
      // the end.
      return std::exchange(pending_out_, {});
    }
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, pollMilliseconds(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // pollMilliseconds() caps one wait at a minute, so a poll that timed out need not mean the
      // time is up.
      if (Clock::now() < until) continue;
      // Running out of the caller's limit leaves the child alone; only the deadline kills it.
      if (until == deadline_) killAtDeadline();
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_out_.append(chunk, static_cast<size_t>(got));
  }
}

// Feeds the input and drains both outputs in one loop, so the child cannot stall on a full output
// pipe while the test is still writing. The exit status is left to wait().
ChildOutput ChildProcess::communicate(std::string_view input) {
  if (!input.empty() && in_ < 0) throw std::logic_error("communicate: the child's input is not a pipe");
  ChildOutput output;
  // Output that readLine() had read but not returned comes first, so no text is lost.
  output.out = std::exchange(pending_out_, {});
  if (input.empty()) closeInput();
  char chunk[65536];
  // Ends when the pipes close, not when the child does: a process it started that holds an output
  // open keeps this going until the deadline.
  while (out_ >= 0 || err_ >= 0) {
    if (Clock::now() >= deadline_) {
      killAtDeadline();
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(n), pollMilliseconds(deadline_));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_) {
        const ssize_t w = ::write(in_, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading early, seen as EPIPE, only ends the feeding; its output is
        // still collected. Closing after the last byte gives the child its end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) closeInput();
        continue;
      }
      int& fd = fds[i].fd == out_ ? out_ : err_;
      std::string& sink = fds[i].fd == out_ ? output.out : output.err;
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) {
        sink.append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  closeInput();
  return output;
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  // Zeroed because waitid() with WNOHANG also succeeds while the child is running; si_pid then
  // stays 0 and differs from pid_.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: until the destructor reaps it, its number and its
  // group's stay ours, so killing the group later cannot reach a stranger.
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    // Reaped behind our back (SIGCHLD ignored, or a waitpid(-1) elsewhere): ended, status unknown.
    status_ = ExitStatus{};
  } else if (info.si_pid == pid_) {
    status_ = statusFrom(info);
  } else {
    return std::nullopt;
  }
  status_->timed_out = killed_at_deadline_;
  return status_;
}

std::optional<ExitStatus> ChildProcess::waitUntilTime(Clock::time_point until) {
  if (pid_ <= 0) throw std::logic_error("wait: no child");
  for (;;) {
    // Asked before the clock, so a child that ended in time is not marked as timed out because the
    // test looked late.
    if (std::optional<ExitStatus> status = poll()) return status;
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
      killAtDeadline();
      // killAtDeadline() returns only once the child's end is known, so status_ is set here.
      return status_;
    }
    if (now >= until) return std::nullopt;
    const Clock::time_point next = std::min(until, deadline_);
    if (exit_fd_ >= 0) {
      pollfd p{exit_fd_, POLLIN, 0};
      ::poll(&p, 1, pollMilliseconds(next));
    } else {
      // No process descriptors on this kernel: look again shortly.
      std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(5)));
    }
  }
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  return waitUntilTime(waitUntil(limit));
}

// With no limit of its own the wait ends in a status, by itself or by the deadline, so the result
// can be dereferenced.
ExitStatus ChildProcess::wait() { return *waitUntilTime(Clock::time_point::max()); }

// An ended child that is not yet reaped still accepts signals, so true does not mean it is
// running.
bool ChildProcess::signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

bool ChildProcess::signalGroup(int sig) const { return pid_ > 0 && ::kill(-pid_, sig) == 0; }

// Only the child gets the signal, not its group. If it ends within the grace, whatever it started
// lives on until release() or kill().
ExitStatus ChildProcess::stop(int sig, std::chrono::milliseconds grace) {
  if (std::optional<ExitStatus> status = poll()) return *status;
  signal(sig);
  if (std::optional<ExitStatus> status = waitFor(grace)) return *status;
  return kill();
}

ExitStatus ChildProcess::kill() {
  if (pid_ <= 0) throw std::logic_error("kill: no child");
  signalGroup(SIGKILL);
  signal(SIGKILL);
  // A killed child ends at once; the deadline no longer applies.
  const Clock::time_point deadline = std::exchange(deadline_, Clock::time_point::max());
  // With the old deadline still in force, an expired one would lead waitUntilTime() to
  // killAtDeadline() and from there back into kill().
  ExitStatus status = *waitUntilTime(Clock::time_point::max());
  deadline_ = deadline;
  return status;
}

void ChildProcess::killAtDeadline() {
  // A child that ended by itself keeps its real status.
  if (poll()) return;
  // Set before kill(), because the poll() inside it copies this flag into the status.
  killed_at_deadline_ = true;
  kill();
}

}  // namespace quorvel::testing
