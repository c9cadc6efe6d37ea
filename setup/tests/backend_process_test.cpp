// The launch protocol against real child processes (small shell scripts standing in for the
// backend), driven by a GLib main loop as in the app.
#include "platform/backend_process.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quorvel::setup {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

struct Outcome {
  std::optional<std::string> address;
  std::optional<FatalAlert> alert;
};

LaunchPlan scriptPlan(const fs::path& dir, const std::string& body, std::map<std::string, std::string> env = {}) {
  fs::path script = dir / "backend.sh";
  std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return LaunchPlan{"/bin/sh", {script.string()}, std::move(env)};
}

// Runs the loop until the backend is ready or has failed (or ten seconds pass).
Outcome runUntilSettled(const LaunchPlan& plan, std::unique_ptr<BackendProcess>* keep = nullptr) {
  Outcome outcome;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  BackendEvents events;
  events.ready = [&](const std::string& address) {
    outcome.address = address;
    g_main_loop_quit(loop);
  };
  events.failed = [&](const FatalAlert& alert) {
    outcome.alert = alert;
    g_main_loop_quit(loop);
  };
  auto started = BackendProcess::start(plan, events);
  if (auto* alert = std::get_if<FatalAlert>(&started)) {
    outcome.alert = *alert;
  } else {
    guint timer = g_timeout_add_seconds(10, [](gpointer l) {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_source_remove(timer);
    if (keep) *keep = std::move(std::get<std::unique_ptr<BackendProcess>>(started));
  }
  g_main_loop_unref(loop);
  return outcome;
}

TEST(BackendProcess, ReadyAfterOtherLines) {
  TempDir dir;
  auto outcome = runUntilSettled(scriptPlan(dir.path(), "echo starting\necho 'not READY yet'\nsleep 0.2\n"
                                                         "echo '  READY http://127.0.0.1:9/ui  '\necho READY http://other/\nsleep 30"));
  EXPECT_EQ(outcome.address, "http://127.0.0.1:9/ui");
  EXPECT_FALSE(outcome.alert);
}

TEST(BackendProcess, TheEnvironmentIsExactlyThePlans) {
  TempDir dir;
  auto outcome = runUntilSettled(scriptPlan(dir.path(), "echo \"READY $PATH|$ONLY\"; sleep 30",
                                            {{"PATH", kFixedSearchPath}, {"ONLY", "this"}}));
  EXPECT_EQ(outcome.address, std::string(kFixedSearchPath) + "|this");
}

TEST(BackendProcess, EndingBeforeReadyIsReportedWithStandardError) {
  struct Case {
    std::string body, text;
  };
  const Case cases[] = {
      {"echo partial output; echo 'Error: Cannot find module cli.js' >&2; exit 3", "Error: Cannot find module cli.js"},
      {"echo only stdout; exit 0", "Setup backend exited unexpectedly."},
      {"exec 1>&-; sleep 0.3; echo late failure >&2; exit 1", "late failure"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto outcome = runUntilSettled(scriptPlan(dir.path(), c.body));
    ASSERT_TRUE(outcome.alert) << c.body;
    EXPECT_EQ(outcome.alert->title, "Quorvel Setup Failed to Launch");
    EXPECT_EQ(outcome.alert->text, c.text);
  }
}

TEST(BackendProcess, AMissingExecutableCannotStart) {
  auto outcome = runUntilSettled(LaunchPlan{"/nonexistent/node", {"cli.js"}, {}});
  ASSERT_TRUE(outcome.alert);
  EXPECT_EQ(outcome.alert->title, "Failed to Start Quorvel Setup");
  EXPECT_FALSE(outcome.alert->text.empty());
}

TEST(BackendProcess, StopEndsTheBackendEvenWhenItIgnoresSigterm) {
  TempDir dir;
  std::unique_ptr<BackendProcess> backend;
  auto outcome = runUntilSettled(scriptPlan(dir.path(), "trap '' TERM; echo READY http://x/; while :; do sleep 0.1; done"),
                                 &backend);
  ASSERT_TRUE(outcome.address);
  ASSERT_TRUE(backend);
  int pid = backend->pid();
  ASSERT_GT(pid, 0);
  backend->stop();
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace quorvel::setup
