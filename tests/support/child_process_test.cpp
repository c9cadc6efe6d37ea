// ChildProcess against real programs: how they end, deadlines, the process group, environment,
// streams, the working folder, resource limits, signal masks and the PATH search.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the sleeps the children are told to do: a wait that returns inside it was cut short.
constexpr auto kPromptly = 30s;

// Polls every 10 ms, for changes that no call of the test can wait on, such as the end of a
// process that is not its own child. The condition may run many times, so it must have no side
// effects that add up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try after the deadline, so that a change made during the last sleep still counts.
  // With a limit of zero the loop is skipped and this is the only check.
  return condition();
}

// Alive and not a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
  // A process that is gone has no stat file: the stream fails to open, the text stays empty and
  // the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program's name stands in parentheses before the state and may itself hold spaces and
  // parentheses, so only the last one ends it. In "42 (a) b) S 1" the state S is two characters
  // past that last parenthesis.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// For tests that feed the child as well as read it. Those that only read its output pipe that
// stream alone and leave the others inherited.
ChildOptions piped() {
  ChildOptions options;
  options.in = Stdio::pipe();
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  return options;
}

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison
// and not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    int exit_status;
    int term_signal;
    int shell_status;
  };
  // The shell signals itself through $$, its own process number. Exit status and signal exclude
  // each other: "exit 3" gives 3 and signal 0, while "kill -TERM $$" gives -1 and signal 15, which
  // a shell reports as 128 + 15 = 143. 255 is the largest status that fits in the eight bits a
  // parent gets to see.
  const Case cases[] = {
      {"exit 0", 0, 0, 0},
      {"exit 3", 3, 0, 3},
      {"exit 255", 255, 0, 255},
      {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
      {"kill -KILL $$", -1, SIGKILL, 128 + SIGKILL},
      {"kill -SEGV $$", -1, SIGSEGV, 128 + SIGSEGV},
  };
  for (const Case& c : cases) {
    ChildProcess child({"/bin/sh", "-c", c.script});
    const ExitStatus status = child.wait();
    EXPECT_EQ(status.exit_status, c.exit_status) << c.script;
    EXPECT_EQ(status.term_signal, c.term_signal) << c.script;
    EXPECT_EQ(status.shellStatus(), c.shell_status) << c.script;
    EXPECT_FALSE(status.timed_out) << c.script;
    // The status stays readable after the first wait.
    EXPECT_EQ(child.poll()->shellStatus(), c.shell_status) << c.script;
  }
}

TEST(ChildProcess, WaitsWithALimitAndKillsAtTheDeadline) {
  {
    // There is no time limit here, so the sleep can only end through the kill below.
    ChildProcess child({"sleep", "300"});
    EXPECT_FALSE(child.poll());
    EXPECT_FALSE(child.waitFor(50ms)) << "a limit only stops the wait, not the child";
    EXPECT_TRUE(running(child.pid()));
    const ExitStatus status = child.kill();
    EXPECT_EQ(status.term_signal, SIGKILL);
    // SIGKILL ends the child here just as it does at a deadline; timed_out is what tells the two
    // apart.
    EXPECT_FALSE(status.timed_out);
  }
  {
    ChildOptions options;
    options.time_limit = 200ms;
    ChildProcess child({"sleep", "300"}, options);
    const auto start = Clock::now();
    // A longer limit than the deadline: the deadline wins.
    const std::optional<ExitStatus> status = child.waitFor(10min);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->timed_out);
    EXPECT_EQ(status->term_signal, SIGKILL);
    EXPECT_LT(Clock::now() - start, kPromptly);
  }
  {
    // A child that ends before its deadline is not reported as timed out.
    ChildOptions options;
    // Asked twice below: a second wait on an ended child must give an answer again, although the
    // system hands out a process's status only once when it is reaped.
    options.time_limit = 10min;
    ChildProcess child({"true"}, options);
    EXPECT_TRUE(child.wait().exitedWith(0));
    EXPECT_FALSE(child.wait().timed_out);
  }
}

TEST(ChildProcess, StopAsksFirstAndKillsAfterTheGracePeriod) {
  struct Case {
    std::string script;
    int exit_status;
    int term_signal;
  };
  // The loops sleep in short steps because a shell runs a trap only after its foreground command
  // ends. With one long sleep the first script would still be waiting when the 300 ms grace period
  // ran out, and would be killed instead of exiting with 7.
  const Case cases[] = {
      {"trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done", 7, 0},
      {"trap '' TERM; echo ready; while :; do sleep 0.05; done", -1, SIGKILL},
  };
  for (const Case& c : cases) {
    ChildOptions options;
    options.out = Stdio::pipe();
    ChildProcess child({"/bin/sh", "-c", c.script}, options);
    // The line proves that the trap is in place. A SIGTERM sent earlier would end the shell by the
    // default action, and both cases would report SIGTERM.
    ASSERT_EQ(child.readLine(kPromptly), "ready") << c.script;
    const ExitStatus status = child.stop(SIGTERM, 300ms);
    EXPECT_EQ(status.exit_status, c.exit_status) << c.script;
    EXPECT_EQ(status.term_signal, c.term_signal) << c.script;
  }
}

TEST(ChildProcess, TakesItsWholeProcessGroupWithIt) {
  // The shell starts a grandchild, tells its number and waits (or leaves at once): however the
  // child ends, nothing it started outlives the object.
  struct Case {
    std::string name;
    std::string script;
    std::function<void(ChildProcess&)> end;
  };
  // A background job of a non-interactive shell stays in the shell's process group, which is how a
  // kill of the group reaches it. The third script has no "wait", so its shell exits with 0 at
  // once and leaves the sleep behind as an orphan in that group.
  const Case cases[] = {
      {"out of scope while running", "sleep 300 & echo $!; wait", [](ChildProcess&) {}},
      {"killed at the deadline", "sleep 300 & echo $!; wait",
       [](ChildProcess& child) { EXPECT_TRUE(child.wait().timed_out); }},
      {"leader already ended", "sleep 300 & echo $!",
       [](ChildProcess& child) { EXPECT_TRUE(child.wait().exitedWith(0)); }},
      {"leader killed alone", "sleep 300 & echo $!; wait",
       [](ChildProcess& child) {
         // This reaches the shell only. The sleep loses its parent but keeps its group, so it must
         // still be running after the wait.
         child.signal(SIGKILL);
         EXPECT_EQ(child.wait().term_signal, SIGKILL);
       }},
  };
  for (const Case& c : cases) {
    pid_t grandchild = -1;
    {
      ChildOptions options;
      options.out = Stdio::pipe();
      // Two seconds, because the number has to be read and the grandchild seen running before the
      // deadline strikes.
      options.time_limit = c.name == "killed at the deadline" ? std::optional(2000ms) : std::nullopt;
      ChildProcess child({"/bin/sh", "-c", c.script}, options);
      // The sleep inherits the pipe and holds it open after the shell has gone, so the read has to
      // return at the line feed and not wait for the end of the output.
      const std::optional<std::string> line = child.readLine(kPromptly);
      ASSERT_TRUE(line) << c.name;
      // atoi gives 0 for text that is no number, which the next check turns into a failure.
      grandchild = std::atoi(line->c_str());
      ASSERT_GT(grandchild, 0) << c.name;
      ASSERT_TRUE(running(grandchild)) << c.name;
      c.end(child);
      // At the deadline the group has already been killed inside end(), so that case cannot expect
      // a live grandchild here.
      if (c.name != "killed at the deadline") {
        EXPECT_TRUE(running(grandchild)) << c.name << ": the group lives while the object does";
      }
    }
    // The child object is gone by now. The grandchild is not the test's own child and cannot be
    // waited for; whoever adopts it reaps it at a time of its own, hence the polling, and a zombie
    // counts as ended.
    EXPECT_TRUE(eventually([&] { return !running(grandchild); })) << c.name << ": grandchild " << grandchild;
  }
}

TEST(ChildProcess, MovedObjectsOwnTheirChildOnce) {
  std::vector<ChildProcess> children;
  // The vector moves its elements whenever it grows, so the children have already been through
  // moves before the explicit ones below. None of these may kill a child.
  for (int i = 0; i < 3; ++i) children.emplace_back(std::vector<std::string>{"sleep", "300"});
  std::vector<pid_t> pids;
  for (const ChildProcess& child : children) pids.push_back(child.pid());
  // After this move and the next, `moved` holds pids[0], children[0] holds pids[1], children[1]
  // holds nothing and children[2] still holds pids[2].
  ChildProcess moved = std::move(children[0]);
  children[0] = std::move(children[1]);  // kills what children[0] held: nothing, it was moved out
  EXPECT_EQ(moved.pid(), pids[0]);
  EXPECT_EQ(children[0].pid(), pids[1]);
  for (pid_t pid : pids) EXPECT_TRUE(running(pid)) << pid;
  // Destroys the owners of pids[1] and pids[2], and one emptied object that must not signal
  // anything. The child in `moved` has to survive.
  children.clear();
  EXPECT_TRUE(eventually([&] { return !running(pids[1]) && !running(pids[2]); }));
  EXPECT_TRUE(running(pids[0]));
  EXPECT_EQ(moved.kill().term_signal, SIGKILL);
}

TEST(ChildProcess, DiesWithTheThreadThatStartedIt) {
  // Declared outside the thread so that the object outlives it. Inside, its destructor would kill
  // the child and the test would prove nothing about the thread's end.
  std::optional<ChildProcess> child;
  std::thread starter([&] {
    ChildOptions options;
    options.die_with_parent = true;
    child.emplace(std::vector<std::string>{"sleep", "300"}, options);
  });
  // The thread has ended once join returns, while the test process lives on: the end of the thread
  // alone has to be enough.
  starter.join();
  ASSERT_TRUE(child);
  const std::optional<ExitStatus> status = child->waitFor(kPromptly);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->term_signal, SIGKILL);
}

TEST(ChildProcess, MergesTheEnvironment) {
  ::setenv("QUORVEL_CHILD_KEEP", "kept", 1);
  ::setenv("QUORVEL_CHILD_DROP", "dropped", 1);
  ::setenv("QUORVEL_CHILD_SWAP", "old", 1);
  ChildOptions options;
  options.out = Stdio::pipe();
  // Only the first equals sign separates name from value, so QUORVEL_CHILD_NEW has the value
  // "a=b". QUORVEL_CHILD_EMPTY is set but empty, which is not the same as being absent.
  options.extra_env = {"QUORVEL_CHILD_SWAP=new", "QUORVEL_CHILD_NEW=a=b",
                       "QUORVEL_CHILD_EMPTY=", "QUORVEL_CHILD_DROP=again"};
  // Removal comes first, so a name both removed and given ends with the given value.
  options.unset_env = {"QUORVEL_CHILD_DROP", "QUORVEL_CHILD_NEVER_SET"};
  ChildProcess child({"/usr/bin/env"}, options);
  std::map<std::string, std::string> seen;
  while (std::optional<std::string> line = child.readLine(kPromptly)) {
    // Splits at the first equals sign, as the environment does. Lines without one, such as the
    // later lines of a value that contains line feeds, are skipped.
    const size_t eq = line->find('=');
    if (eq != std::string::npos) seen[line->substr(0, eq)] = line->substr(eq + 1);
  }
  EXPECT_TRUE(child.wait().exitedWith(0));
  // No value means that the name must be absent. PATH stands for the entries nobody asked to
  // change.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"QUORVEL_CHILD_KEEP", "kept"},
      {"QUORVEL_CHILD_SWAP", "new"},
      {"QUORVEL_CHILD_NEW", "a=b"},
      {"QUORVEL_CHILD_EMPTY", ""},
      {"QUORVEL_CHILD_DROP", "again"},
      {"QUORVEL_CHILD_NEVER_SET", std::nullopt},
      {"PATH", std::string(std::getenv("PATH"))},
  };
  for (const auto& [name, value] : expected) {
    if (value) {
      // The count is checked first because seen[name] would insert an empty value, and a missing
      // name would then look like an empty one.
      EXPECT_EQ(seen.count(name) ? std::optional(seen[name]) : std::nullopt, value) << name;
    } else {
      EXPECT_EQ(seen.count(name), 0u) << name;
    }
  }
  // setenv changed the test process itself, and tests that run later in it would see these names.
  for (const char* name : {"QUORVEL_CHILD_KEEP", "QUORVEL_CHILD_DROP", "QUORVEL_CHILD_SWAP"}) ::unsetenv(name);

  ::setenv("QUORVEL_CHILD_ONLY_UNSET", "x", 1);
  // Called directly, with nothing to add, so that a removal is seen on its own. The prefix
  // searched for includes the equals sign, so a longer name that starts the same way does not
  // match.
  std::vector<std::string> merged = mergedEnvironment({}, {"QUORVEL_CHILD_ONLY_UNSET"});
  EXPECT_EQ(std::count_if(merged.begin(), merged.end(),
                          [](const std::string& e) { return e.rfind("QUORVEL_CHILD_ONLY_UNSET=", 0) == 0; }),
            0);
  ::unsetenv("QUORVEL_CHILD_ONLY_UNSET");
}

TEST(ChildProcess, TalksThroughPipesLineByLine) {
  ChildProcess child({"cat"}, piped());
  EXPECT_FALSE(child.readLine(50ms)) << "no line yet: the read gives up at its limit";
  EXPECT_FALSE(child.poll()) << "and the child runs on";
  // The empty entry matters: a blank line comes back as an empty string, which differs from the
  // nothing that means no line arrived.
  for (const std::string line : {"first", "", "third with spaces"}) {
    ASSERT_TRUE(child.write(line + "\n"));
    EXPECT_EQ(child.readLine(kPromptly), line);
  }
  // All three lines may arrive in a single read. What follows the first line feed has to be kept
  // for the next calls, not dropped.
  ASSERT_TRUE(child.write("two\nlines\nat once\n"));
  EXPECT_EQ(child.readLine(kPromptly), "two");
  EXPECT_EQ(child.readLine(kPromptly), "lines");
  EXPECT_EQ(child.readLine(kPromptly), "at once");
  ASSERT_TRUE(child.write("no line feed"));
  // cat sees the end of its input, writes what it has and exits, which ends the output. Without
  // this the read below would wait for a line feed until its limit.
  child.closeInput();
  EXPECT_EQ(child.readLine(kPromptly), "no line feed") << "the last piece once the output ends";
  EXPECT_FALSE(child.readLine(kPromptly));
  EXPECT_TRUE(child.wait().exitedWith(0));
  EXPECT_FALSE(child.write("after the end")) << "the input is closed";
}

TEST(ChildProcess, WriteFailsWhenTheChildClosedItsInput) {
  ChildOptions options = piped();
  // "exec 0<&-" closes the shell's own standard input, and the sleep it starts inherits none, so
  // no reader is left on the pipe.
  ChildProcess child({"/bin/sh", "-c", "exec 0<&-; echo closed; sleep 300"}, options);
  // Waits until the input is really closed; a write made before that could still find a reader.
  ASSERT_EQ(child.readLine(kPromptly), "closed");
  // Larger than a pipe holds, so the write cannot succeed into the buffer alone.
  EXPECT_FALSE(child.write(std::string(1 << 20, 'x')));
  EXPECT_FALSE(child.poll()) << "the child runs on; the test process was not ended by SIGPIPE";
}

TEST(ChildProcess, CommunicatesBothWaysWithoutBlocking) {
  // More than a pipe holds in each direction: a helper that wrote all input before reading
  // would wait on the child while the child waits on it.
  std::string input;
  // The lines are numbered so that a lost, repeated or swapped block makes the text differ. The
  // loop stops once 3 MiB (3145728 bytes) are reached.
  for (int i = 0; input.size() < (3 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  // The first cat ends only when communicate closes the input, so the 300000 bytes on standard
  // error come after the whole echo and need that pipe drained too. The script's status is that of
  // the last command of the pipeline, tr, and not that of the cat which head cuts off.
  ChildProcess child({"/bin/sh", "-c", "cat; cat /dev/zero | head -c 300000 | tr '\\0' e >&2"}, piped());
  const ChildOutput output = child.communicate(input);
  EXPECT_TRUE(child.wait().exitedWith(0));
  EXPECT_EQ(output.out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(output.out == input);
  EXPECT_EQ(output.err, std::string(300000, 'e'));
}

TEST(ChildProcess, GivesTheChildTheDefaultBrokenPipeAction) {
  // The test process ignores SIGPIPE; a child that inherited that would see write errors where
  // a shell's child is quietly ended.
  ChildProcess child({"/bin/sh", "-c", "yes | head -n 2"}, piped());
  const ChildOutput output = child.communicate();
  EXPECT_TRUE(child.wait().exitedWith(0));
  EXPECT_EQ(output.out, "y\ny\n");
  EXPECT_EQ(output.err, "");
}

TEST(ChildProcess, SendsStreamsToFilesOrNowhereAndRunsInItsFolder) {
  TempDir dir;
  std::ofstream(dir / "out") << "a longer text the child's output replaces\n";
  std::ofstream(dir / "in") << "from a file\n";
  ChildOptions options;
  // For standard input the file is read and must keep its content, unlike the output file, whose
  // old text has to go.
  options.in = Stdio::toFile(dir / "in");
  options.out = Stdio::toFile(dir / "out");
  options.err = Stdio::discard();
  // The folder must exist before the constructor runs, since a missing one fails the start.
  fs::create_directory(dir / "work");
  options.working_dir = dir / "work";
  ChildProcess child({"/bin/sh", "-c", "cat; pwd; echo to nowhere >&2"}, options);
  EXPECT_TRUE(child.wait().exitedWith(0));
  // The shell prints its folder with symbolic links resolved, so the expected path is resolved
  // too, in case the temporary folder lies behind a link.
  EXPECT_EQ(readFile(dir / "out"), "from a file\n" + fs::canonical(dir / "work").string() + "\n");
}

TEST(ChildProcess, StartsTheChildWithTheDescriptorsAskedToBeClosed) {
  // The shell looks at its own descriptors with a builtin, so nothing it starts or opens can
  // take a closed number before the look; the answer goes to a file it opens afterwards.
  const std::string script =
      "r=; for fd in 0 1 2; do if [ -e /proc/$$/fd/$fd ]; then r=\"$r$fd:open \"; "
      "else r=\"$r$fd:closed \"; fi; done; echo \"$r\" > \"$0\"";
  struct Case {
    Stdio in, out, err;
    std::string expected;
  };
  const Case cases[] = {
      {Stdio::closed(), Stdio::discard(), Stdio::discard(), "0:closed 1:open 2:open "},
      {Stdio::discard(), Stdio::closed(), Stdio::discard(), "0:open 1:closed 2:open "},
      {Stdio::pipe(), Stdio::pipe(), Stdio::closed(), "0:open 1:open 2:closed "},
      {Stdio::closed(), Stdio::closed(), Stdio::closed(), "0:closed 1:closed 2:closed "},
      {Stdio::discard(), Stdio::discard(), Stdio::discard(), "0:open 1:open 2:open "},
  };
  TempDir dir;
  // The shell gets the path of "seen" as $0, and its redirection empties the file each time, so no
  // case reads the answer of the one before. Each descriptor adds a word and a space, hence the
  // trailing space in the expected texts.
  for (const Case& c : cases) {
    ChildOptions options;
    options.in = c.in;
    options.out = c.out;
    options.err = c.err;
    ChildProcess child({"/bin/sh", "-c", script, (dir / "seen").string()}, options);
    EXPECT_TRUE(child.wait().exitedWith(0)) << c.expected;
    EXPECT_EQ(readFile(dir / "seen"), c.expected + "\n");
  }
}

// A line of /proc/<pid>/status or /proc/<pid>/limits that starts with `key`, without the key.
std::string procEntry(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 matches only at the start of the line, so a key that appears further
    // along is passed over.
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  // The text names the missing key, so a failed comparison explains itself.
  return "(no " + key + ")";
}

// The columns in /proc are padded with varying runs of spaces; splitting at white space makes them
// comparable.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string word; in >> word;) all.push_back(word);
  return all;
}

// A signal set as /proc shows it: 64 bits in hexadecimal, signal n at bit n - 1.
unsigned long long signalBits(std::initializer_list<int> signals) {
  unsigned long long bits = 0;
  // SIGTERM, number 15, becomes bit 14, or 0x4000. The one is 64 bits wide because signal numbers
  // go up to 64.
  for (int sig : signals) bits |= 1ull << (sig - 1);
  return bits;
}

TEST(ChildProcess, StartsWithTheResourceLimitsAskedFor) {
  TempDir dir;
  // The file-size limit holds for what the program writes: the write past it ends the program.
  ChildOptions sized;
  sized.out = Stdio::toFile(dir / "written");
  // The kernel cuts the write that crosses the limit short at 100 bytes, and the next attempt to
  // write raises SIGXFSZ. That is why the file holds exactly 100 bytes and the program ends by a
  // signal.
  sized.limits = {{RLIMIT_FSIZE, 100, 100}};
  ChildProcess writer({"head", "-c", "1000", "/dev/zero"}, sized);
  EXPECT_EQ(writer.wait().term_signal, SIGXFSZ);
  EXPECT_EQ(fs::file_size(dir / "written"), 100u);

  // Soft and hard limits each as given, in the program and not in the test process.
  ChildOptions options = piped();
  // The shift by 40 needs rlim_t, being too wide for an int; it gives 1099511627776 bytes. The
  // stack limits come to 4194304 and 8388608, and /proc shows RLIM_INFINITY as "unlimited". An
  // unprivileged process can lower a hard limit but not raise it, so these values presume that the
  // test itself runs with limits at least as high.
  options.limits = {{RLIMIT_AS, rlim_t{1} << 40, RLIM_INFINITY}, {RLIMIT_STACK, 4 << 20, 8 << 20}};
  ChildProcess child({"cat", "/proc/self/limits"}, options);
  const std::string limits = child.communicate().out;
  EXPECT_TRUE(child.wait().exitedWith(0));
  EXPECT_EQ(words(procEntry(limits, "Max address space")),
            (std::vector<std::string>{"1099511627776", "unlimited", "bytes"}))
      << limits;
  EXPECT_EQ(words(procEntry(limits, "Max stack size")), (std::vector<std::string>{"4194304", "8388608", "bytes"}))
      << limits;
  // Limits set in the test process instead of the child would show here, and would stop the test's
  // own later writes at 100 bytes.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &own), 0);
  EXPECT_NE(own.rlim_cur, 100u);

  // A limit the child cannot take (soft above hard) fails the start and says so.
  ChildOptions impossible;
  impossible.limits = {{RLIMIT_NOFILE, 64, 32}};
  // Caught by hand and not with EXPECT_THROW because the message has to be checked as well.
  try {
    ChildProcess never({"true"}, impossible);
    ADD_FAILURE() << "started with a soft limit above the hard one";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("resource limits"), std::string::npos) << error.what();
  }
}

TEST(ChildProcess, StartsWithTheSignalsAskedToBeBlockedOrPending) {
  // The test's own blocked signals never reach the child; only the ones asked for do.
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  // A signal mask is passed on through both fork and exec. Without a reset in the child, SIGUSR2
  // would show up in the mask of each case below, even the first, which expects 0.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct Case {
    std::vector<int> blocked, pending;
    unsigned long long mask, pending_bits;
  };
  // In the last case SIGTERM is blocked and sent, so it appears in both sets, while SIGINT is only
  // blocked and appears in the mask alone.
  const Case cases[] = {
      {{}, {}, 0, 0},
      {{SIGTERM, SIGUSR1}, {}, signalBits({SIGTERM, SIGUSR1}), 0},
      {{SIGTERM, SIGINT}, {SIGTERM}, signalBits({SIGTERM, SIGINT}), signalBits({SIGTERM})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ChildOptions options = piped();
    options.blocked_signals = c.blocked;
    options.pending_signals = c.pending;
    ChildProcess child({"cat", "/proc/self/status"}, options);
    const std::string status = child.communicate().out;
    EXPECT_TRUE(child.wait().exitedWith(0));
    EXPECT_EQ(std::stoull(procEntry(status, "SigBlk:"), nullptr, 16), c.mask) << status;
    // ShdPnd lists the signals pending for the process as a whole, and SigBlk those the thread
    // blocks. Both are hexadecimal without a prefix, hence base 16.
    EXPECT_EQ(std::stoull(procEntry(status, "ShdPnd:"), nullptr, 16), c.pending_bits) << status;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

  // A pending signal that is not blocked acts before the program runs.
  ChildOptions unblocked = piped();
  unblocked.pending_signals = {SIGTERM};
  // The start itself succeeds: the signal is reported as the way the child ended, not as an
  // exception, and "ran" is never printed.
  ChildProcess ended({"/bin/sh", "-c", "echo ran"}, unblocked);
  EXPECT_EQ(ended.communicate().out, "");
  EXPECT_EQ(ended.wait().term_signal, SIGTERM);

  ChildOptions unknown;
  // Zero is no signal number. Such a mistake in the options is reported as std::invalid_argument,
  // apart from the std::runtime_error of a program that cannot start.
  unknown.blocked_signals = {0};
  EXPECT_THROW(ChildProcess({"true"}, unknown), std::invalid_argument);
}

TEST(ChildProcess, FindsProgramsOnTheChildsPathAndNamesWhatCannotRun) {
  TempDir dir;
  const fs::path script = dir / "quorvel-child-hello";
  // The stream is a temporary, so the file is closed at the end of the statement; Linux refuses to
  // execute a file that is still open for writing. $0 is the path the script was started with,
  // which shows where the search found it.
  std::ofstream(script) << "#!/bin/sh\necho hello from $0\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";

  ChildOptions options;
  options.out = Stdio::pipe();
  // The folder comes last, so the search has to pass the two before it, and it is in the child's
  // PATH only.
  options.extra_env = {"PATH=/usr/bin:/bin:" + dir.path().string()};
  ChildProcess child({"quorvel-child-hello"}, options);
  EXPECT_EQ(child.readLine(kPromptly), "hello from " + script.string());
  EXPECT_TRUE(child.wait().exitedWith(0));

  struct Case {
    std::vector<std::string> argv;
    std::optional<fs::path> working_dir;
    std::string named;
  };
  // "true" itself can be run, so in the last case only the folder can fail and the message has to
  // name the folder, not the program.
  const Case cases[] = {
      {{"quorvel-child-hello"}, std::nullopt, "quorvel-child-hello"},  // not on the test's PATH
      {{(dir / "missing").string()}, std::nullopt, (dir / "missing").string()},
      {{(dir / "not-executable").string()}, std::nullopt, "not-executable"},
      {{"true"}, dir / "no-such-folder", "no-such-folder"},
  };
  for (const Case& c : cases) {
    ChildOptions failing;
    failing.working_dir = c.working_dir;
    try {
      ChildProcess never(c.argv, failing);
      ADD_FAILURE() << c.named << " started";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(ChildProcess({}), std::invalid_argument);
}

TEST(RunProcess, CollectsOutputAndStatus) {
  ProcessOptions options;
  options.stdin_text = "input\n";
  const ProcessResult result = runProcess({"/bin/sh", "-c", "read x; echo \"got $x\"; echo warn >&2; exit 4"}, options);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "got input\n");
  EXPECT_EQ(result.err, "warn\n");
  EXPECT_FALSE(result.timed_out);

  // Where ChildProcess throws, runProcess returns a result: status 127, as a shell gives for a
  // command it cannot find, with the reason in the error text.
  const ProcessResult missing = runProcess({"/no/such/program"});
  EXPECT_EQ(missing.exit_status, 127);
  EXPECT_NE(missing.err.find("/no/such/program"), std::string::npos) << missing.err;
}

TEST(RunProcess, StopsAtTheTimeLimitEvenWhenAGrandchildHoldsTheOutput) {
  const auto start = Clock::now();
  ProcessOptions options;
  options.time_limit = 300ms;
  // The background sleep shares the output pipe, so killing the shell alone would leave the read
  // waiting for 300 seconds. Ending the whole group closes the pipe, and the line written before
  // the deadline is still returned.
  const ProcessResult result = runProcess({"/bin/sh", "-c", "echo started; sleep 300 & sleep 300"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_EQ(result.out, "started\n");
  EXPECT_LT(Clock::now() - start, kPromptly);
}

}  // namespace
}  // namespace quorvel::testing
