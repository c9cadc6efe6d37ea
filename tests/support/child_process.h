// A program the test starts and owns: its arguments and environment, its standard streams
// (inherited, piped to the test, discarded, sent to a file or closed), its working folder and a
// deadline.
// The child may start with resource limits of its own and with signals blocked or already
// pending, as a program started by a shell's ulimit or by a parent with a signal mask does.
// The child leads a process group of its own, and when the object goes out of scope the whole
// group is killed and the child reaped, so neither the program nor anything it started outlives
// the test that ran it, on any path out of the test.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

// Where one standard stream of the child goes.
struct Stdio {
  // closed: the child starts with the descriptor closed, as a program started by a careless
  // parent does; the first file it opens takes that number.
  enum class Kind { inherit, pipe, discard, file, closed };
  Kind kind = Kind::inherit;
  std::filesystem::path file;  // Kind::file: created, or emptied when it exists

  static Stdio inherit() { return {}; }
  static Stdio pipe() { return {Kind::pipe, {}}; }
  static Stdio discard() { return {Kind::discard, {}}; }
  static Stdio toFile(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
  static Stdio closed() { return {Kind::closed, {}}; }
};

// One resource limit set in the child before the program starts (as setrlimit takes it).
struct ResourceLimit {
  int resource = 0;  // RLIMIT_AS, RLIMIT_FSIZE, RLIMIT_STACK, ...
  rlim_t soft = RLIM_INFINITY;
  rlim_t hard = RLIM_INFINITY;
};

struct ChildOptions {
  std::vector<std::string> extra_env;  // NAME=value entries added to (or replacing in) the environment
  std::vector<std::string> unset_env;  // names removed from the environment
  std::optional<std::filesystem::path> working_dir;
  Stdio in;
  Stdio out;
  Stdio err;
  // The longest the child may live. Every wait and read gives up at it, and the wait that reaches
  // it kills the child's group. Without one the child lives until it ends or the object goes.
  std::optional<std::chrono::milliseconds> time_limit;
  std::vector<ResourceLimit> limits;
  // The signal mask the program starts with; otherwise nothing is blocked, whatever the test's
  // threads block.
  std::vector<int> blocked_signals;
  // Signals the child sends itself just before the program starts. Blocked ones wait, pending,
  // until the program unblocks them: a signal that arrives before its handlers are in place.
  std::vector<int> pending_signals;
  // The child is killed when the thread that started it ends, even when the test process dies
  // without running destructors.
  bool die_with_parent = false;
};

struct ExitStatus {
  int exit_status = -1;    // the status passed to exit(), or -1 when a signal ended the process
  int term_signal = 0;     // the signal that ended the process, 0 when it exited
  bool timed_out = false;  // killed at the deadline

  bool exitedWith(int status) const { return term_signal == 0 && exit_status == status; }
  // As a shell reports it: the exit status, or 128 plus the signal.
  int shellStatus() const { return term_signal != 0 ? 128 + term_signal : exit_status; }
};

// What a child wrote to its piped standard output and standard error.
struct ChildOutput {
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // argv[0] is the program: a name without a slash is looked up on PATH, as a shell does.
  // Throws std::runtime_error when the program cannot be started (not found, not executable, a
  // missing working folder), naming it and the reason.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of the bytes to the child's piped standard input; false once the child has
  // closed its end (or the input is closed or not piped).
  bool write(std::string_view bytes);
  void closeInput();

  // The next line of piped standard output, without its line feed; nothing at the end of the
  // output or when no whole line arrives within the limit (or before the deadline). A last line
  // without a line feed is returned once the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // True once the piped standard output has ended and every line of it has been read.
  bool outputEnded() const { return out_ < 0 && pending_out_.empty(); }
  // Writes the input to the piped standard input and closes it, meanwhile reading the piped
  // standard output and standard error until both end. At the deadline the group is killed and
  // what arrived so far is returned.
  ChildOutput communicate(std::string_view input = {});

  // How the child ended, or nothing while it runs. Never blocks.
  std::optional<ExitStatus> poll();
  // Waits for the child to end: nothing when it still runs after the limit. At the deadline the
  // group is killed and the status says timed_out.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);
  // Waits until the child ends, or until the deadline when there is one.
  ExitStatus wait();
  // Sends the signal to the child alone, or to its whole process group; false when none was sent.
  // An ended child stays a zombie until the object goes, so the number signalled is always its.
  bool signal(int sig) const;
  bool signalGroup(int sig) const;
  // Asks the child to end with the signal, and kills its group when it has not ended within the
  // grace period.
  ExitStatus stop(int sig, std::chrono::milliseconds grace);
  // Kills the whole group at once.
  ExitStatus kill();

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point waitUntil(std::chrono::milliseconds limit) const;
  std::optional<ExitStatus> waitUntilTime(Clock::time_point until);
  void killAtDeadline();
  void release() noexcept;

  pid_t pid_ = -1;
  int exit_fd_ = -1;  // readable once the child has ended
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_out_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<ExitStatus> status_;
  bool killed_at_deadline_ = false;
};

// The test process's environment with the entries changed: names in `unset` removed, then the
// NAME=value entries of `extra` added or replacing. As execve wants it, NAME=value each.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra,
                                           const std::vector<std::string>& unset);

// A program's full path: a name with a slash as it is, one without from the folders of `path`
// (a PATH value; empty means /usr/bin:/bin), skipping empty entries. Nothing when none is executable.
std::optional<std::string> searchPath(const std::string& name, const std::string& path);

}  // namespace quorvel::testing
