// The launch protocol against real child processes (small shell scripts standing in for the
// backend), driven by a GLib main loop as in the app.
#include "platform/backend_process.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace quorvel::setup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::TempDir;

LaunchPlan scriptPlan(const fs::path& dir, const std::string& body, std::map<std::string, std::string> env = {}) {
  fs::path script = dir / "backend.sh";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before a shell reads it.
  std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return LaunchPlan{"/bin/sh", {script.string()}, std::move(env)};
}

// A backend started from the plan, its events recorded as the main loop delivers them.
class Driven {
 public:
  explicit Driven(const LaunchPlan& plan) {
    BackendEvents events;
    events.ready = [this](const std::string& address) {
      ++readyCount;
      this->address = address;
    };
    events.failed = [this](const FatalAlert& alert) {
      ++alertCount;
      this->alert = alert;
    };
    // A failure to start comes back as the return value, not through the failed event, so it is
    // recorded here in the same fields for the tests to check.
    auto started = BackendProcess::start(plan, events);
    if (auto* failure = std::get_if<FatalAlert>(&started)) {
      alert = *failure;
      ++alertCount;
    } else {
      backend = std::move(std::get<std::unique_ptr<BackendProcess>>(started));
    }
  }
  // The events hold this object's address, so a copy would leave them writing to the original.
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;

  // Runs the loop until the condition holds or the limit passes (generous: a loaded machine can
  // be slow to start even a shell); whether it held.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    // The deadline is looked at only between iterations, and an iteration blocks until something
    // happens. Without the 20 ms tick a silent backend could hold the test past its limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the loop now and then, so conditions on files are seen too.
    guint tick = g_timeout_add(
        20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!condition() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    // The tick repeats until it is removed; left alone it would go on waking the loop in later
    // tests.
    g_source_remove(tick);
    return condition();
  }
  // Returns at the first outcome, ready or failed, so a test that expects an alert after ready has
  // to wait for the alert itself.
  bool settle() {
    return runUntil([this] { return address.has_value() || alert.has_value(); });
  }

  std::optional<std::string> address;
  std::optional<FatalAlert> alert;
  int readyCount = 0;
  int alertCount = 0;
  std::unique_ptr<BackendProcess> backend;  // last, so it goes first and no event outlives the rest
};

// READY in the middle of a line must not count, spaces around the real line must go, and the
// second READY must not replace the first address. The closing sleep keeps the script alive, so
// its end raises no alert.
TEST(BackendProcess, ReadyAfterOtherLines) {
  TempDir dir;
  Driven run(scriptPlan(dir.path(),
                        "echo starting\necho 'not READY yet'\nsleep 0.2\n"
                        "echo '  READY http://127.0.0.1:9/ui  '\necho READY http://other/\nsleep 30"));
  ASSERT_TRUE(run.settle());
  EXPECT_EQ(run.address, "http://127.0.0.1:9/ui");
  EXPECT_FALSE(run.alert);
}

// Each case prints odd bytes before a proper ready line; the reader must get past them and still
// find the address.
TEST(BackendProcess, OutputThatIsNotUtf8IsStillReadLineByLine) {
  struct Case {
    std::string name, output;
  };
  const Case cases[] = {
      {"a stray byte", "printf 'caf\\351 au lait\\n'"},
      {"bytes that are never UTF-8", "printf '\\377\\376\\375\\n'"},
      {"a cut multibyte sequence", "printf 'progress \\342\\200\\n'"},
      {"a NUL byte", "printf 'a\\000b\\n'"},
      {"Windows line ends", "printf 'one\\r\\ntwo\\351\\r\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Driven run(scriptPlan(dir.path(), c.output + "\necho 'READY http://127.0.0.1:9/'\nsleep 30"));
    ASSERT_TRUE(run.settle());
    EXPECT_EQ(run.address, "http://127.0.0.1:9/");
    EXPECT_FALSE(run.alert);
  }
}

// The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD, which is EF BF BD in UTF-8. The x
// after it shows that the rest of the line is kept.
TEST(BackendProcess, AReadyLineWithBadBytesCarriesReplacementCharacters) {
  TempDir dir;
  Driven run(scriptPlan(dir.path(), "printf 'READY http://127.0.0.1:9/\\377x\\n'; sleep 30"));
  ASSERT_TRUE(run.settle());
  EXPECT_EQ(run.address, "http://127.0.0.1:9/\xEF\xBF\xBDx");
}

TEST(BackendProcess, OutputAfterReadyKeepsBeingDrained) {
  // Far more than a pipe holds, with bytes that are not UTF-8 first: the backend only gets to
  // write its marker when the app keeps reading.
  TempDir dir;
  fs::path marker = dir / "all-written";
  // The loop writes about 170 kB, while a Linux pipe holds 64 KiB by default, so the script cannot
  // reach touch unless its output is being read.
  Driven run(scriptPlan(dir.path(),
                        "echo READY http://x/\nprintf 'bad \\377 byte\\n'\n"
                        "i=0; while [ $i -lt 4000 ]; do echo \"line $i of output after the ready line\"; "
                        "printf '\\351\\n'; i=$((i+1)); done\n"
                        "touch '" +
                            marker.string() + "'\nsleep 30"));
  ASSERT_TRUE(run.settle());
  EXPECT_EQ(run.address, "http://x/");
  EXPECT_TRUE(run.runUntil([&] { return fs::exists(marker); })) << "the backend is blocked on a full pipe";
  EXPECT_FALSE(run.alert);
}

// The script sends its variables back as the address. This also shows that BackendProcess passes
// on what follows READY without checking that it is a web address.
TEST(BackendProcess, TheEnvironmentIsExactlyThePlans) {
  TempDir dir;
  Driven run(
      scriptPlan(dir.path(), "echo \"READY $PATH|$ONLY\"; sleep 30", {{"PATH", kFixedSearchPath}, {"ONLY", "this"}}));
  ASSERT_TRUE(run.settle());
  EXPECT_EQ(run.address, std::string(kFixedSearchPath) + "|this");
}

// The alert carries the standard error text, or a fixed sentence when there is none, even after
// exit status 0. Standard output is not used for it. The cases cover ends before and after ready,
// a standard output closed early and helpers that keep the pipes open.
TEST(BackendProcess, EndingUnaskedIsReportedWithStandardError) {
  struct Case {
    std::string body, text;
    bool readyFirst;
  };
  const Case cases[] = {
      {"echo partial output; echo 'Error: Cannot find module cli.js' >&2; exit 3", "Error: Cannot find module cli.js",
       false},
      {"echo only stdout; exit 0", "Setup backend exited unexpectedly.", false},
      {"exec 1>&-; sleep 0.3; echo late failure >&2; exit 1", "late failure", false},
      {"echo READY http://x/; echo 'Error: worker crashed' >&2; exit 3", "Error: worker crashed", true},
      {"echo READY http://x/; exit 0", "Setup backend exited unexpectedly.", true},
      {"echo READY http://x/; sleep 0.3; echo 'out of memory' >&2; kill -9 $$", "out of memory", true},
      // A helper that inherits the backend's output keeps the pipes open after the backend died.
      {"sleep 60 & echo 'Error: installer crashed' >&2; exit 3", "Error: installer crashed", false},
      {"echo READY http://x/; sleep 60 & sleep 0.3; echo 'Error: worker crashed' >&2; kill -9 $$",
       "Error: worker crashed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir dir;
    Driven run(scriptPlan(dir.path(), c.body));
    // Waits for the alert and not with settle, which would return at the ready line in the cases
    // that print one.
    ASSERT_TRUE(run.runUntil([&] { return run.alert.has_value(); }));
    EXPECT_EQ(run.alert->title, "Quorvel Setup Failed to Launch");
    EXPECT_EQ(run.alert->text, c.text);
    EXPECT_EQ(run.alertCount, 1);
    EXPECT_EQ(run.readyCount, c.readyFirst ? 1 : 0);
  }
}

TEST(BackendProcess, AnEndlessLineBeforeReadyCostsLittleMemory) {
  // The peak resident size is reset, then measured again once the ready line has come.
  auto peakKb = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // Skips the six characters of "VmHWM:"; stol then passes over the blanks and stops before
      // the unit.
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1L;
  };
  // Writing 5 here makes Linux reset the peak resident size, so memory used by earlier tests does
  // not hide a rise in this one.
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = peakKb();
  ASSERT_GT(before, 0);
  TempDir dir;
  // Sends 200 MB without a line end. The bare echo then ends that line, so that READY starts one
  // of its own.
  Driven run(scriptPlan(
      dir.path(), "head -c 200000000 /dev/zero | tr '\\000' x; echo; echo 'READY http://127.0.0.1:9/'; sleep 30"));
  ASSERT_TRUE(run.settle());
  EXPECT_EQ(run.address, "http://127.0.0.1:9/");
  // The limit is 32 MiB, far below the 200 MB that keeping the whole line would take.
  EXPECT_LT(peakKb() - before, 32 * 1024) << "kB more at the peak";
}

// The 3000 lines come to about 107 kB, more than the 64 KiB kept, so the oldest part has to go.
// The size must end between 60 and 64 KiB, with the last line whole at the end.
TEST(BackendProcess, StandardErrorKeepsItsLastPart) {
  TempDir dir;
  Driven run(
      scriptPlan(dir.path(),
                 "i=0; while [ $i -lt 3000 ]; do echo \"progress line $i of the installer\" >&2; i=$((i+1)); done\n"
                 "echo 'READY http://127.0.0.1:9/'; sleep 30"));
  ASSERT_TRUE(run.settle());
  ASSERT_TRUE(run.backend);
  const std::string last = "progress line 2999 of the installer\n";
  // Standard error has a pipe of its own, so its last lines may arrive after the ready line.
  ASSERT_TRUE(run.runUntil([&] {
    const std::string& err = run.backend->standardError();
    return err.size() >= last.size() && err.compare(err.size() - last.size(), last.size(), last) == 0;
  }));
  EXPECT_LE(run.backend->standardError().size(), 64u * 1024);
  EXPECT_GT(run.backend->standardError().size(), 60u * 1024);
}

// The alert is there without running the loop, and its title differs from that of a backend that
// started and then ended.
TEST(BackendProcess, AMissingExecutableCannotStart) {
  Driven run(LaunchPlan{"/nonexistent/node", {"cli.js"}, {}});
  ASSERT_TRUE(run.alert);
  EXPECT_EQ(run.alert->title, "Failed to Start Quorvel Setup");
  EXPECT_FALSE(run.alert->text.empty());
  EXPECT_FALSE(run.backend);
}

// The state letter stands two places after the last closing parenthesis: in "4242 (sleep) S 1" the
// parenthesis is at 11 and the S at 13. Searching from the end matters because the name may itself
// contain parentheses. A zombie, or a process without a stat file, counts as not running.
bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A missing or empty file gives -1, so a caller can poll until a real process id appears.
int numberIn(const fs::path& file) {
  std::ifstream in(file);
  int n = -1;
  in >> n;
  return n;
}

TEST(BackendProcess, StopEndsTheBackendAndWhatItStartedEvenWhenTheyIgnoreSigtermAndReportsNothing) {
  TempDir dir;
  fs::path helperPid = dir / "helper.pid";
  // An ignored signal stays ignored across exec, so the sleep cannot be ended by SIGTERM. The exec
  // also lets it keep the subshell's process id, the one that $! writes to the file.
  Driven run(scriptPlan(dir.path(), "trap '' TERM; (trap '' TERM; exec sleep 600) & echo $! > '" + helperPid.string() +
                                        "'\n"
                                        "(sleep 600) &\n"
                                        "echo READY http://x/; while :; do sleep 0.1; done"));
  ASSERT_TRUE(run.settle());
  ASSERT_TRUE(run.address);
  ASSERT_TRUE(run.backend);
  int pid = run.backend->pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(run.runUntil([&] { return numberIn(helperPid) > 0; }));
  int helper = numberIn(helperPid);
  // Without this check, a helper that had died early would make the test after the stop pass for
  // nothing.
  ASSERT_TRUE(running(helper));
  run.backend->stop();
  // Signal 0 only asks whether the process exists. A zombie still would, so this also requires
  // that stop has reaped the backend.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(running(helper)) << "a helper of the backend outlived the stop";
  // An end we asked for is no failure: deliver whatever is pending and check.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(run.alert);
}

}  // namespace
}  // namespace quorvel::setup
