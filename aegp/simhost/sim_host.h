// A simulated After Effects for tests and demos. It loads a built plug-in with dlopen, calls its
// EntryPointFunc on the main thread (the thread that calls runSimHost), then runs the main
// loop: idle hooks are called after every wake-up, at least every max-sleep ticks (1 tick =
// 1/60 s) and at once after AEGP_CauseIdleRoutinesToBeCalled from any thread. It holds the
// projects and render queue of a fixture and renders real pixels into 8-, 16- and 32-bit worlds.
// Any host call made off the main thread is recorded as a fault.
//
// Control: one command per line on standard input, one JSON line per answer on standard output:
//   report      the host's counters (calls, faults, live handles, held suites, idle sleeps,
//               the last render's options)
//   busy MS     the main thread answers {"event":"busy"} and is then busy for MS milliseconds
//   enter       calls EntryPointFunc again
//   call-off-main  makes one suite call from another thread (a self-check of the fault record)
//   quit        quits (as do end of input and SIGTERM or SIGINT): the death hooks run, the
//               plug-in is unloaded and a final report is printed with "event":"exit" (it
//               also gives "death_hook_ms", how long the death hooks took)
// At start-up, after the entry point returned, it prints {"event":"ready","pid":...}.
#pragma once

#include <string>
#include <vector>

namespace quorvel::aegp::sim {

struct SimHostOptions {
  std::string plugin_path;
  std::string fixture_text;                 // the fixture's JSON text
  std::vector<std::string> missing_suites;  // suite names the host does not offer
  int max_sleep_ticks = 10;                 // the maximum sleep handed to each idle hook call
  bool fail_death_hook_registration = false;
  int open_files = 0;  // above 0: the process's limit of open descriptors, as a host may have
};

// Runs the host until it quits; returns the process exit status (0, or 1 when the plug-in could
// not be loaded, with a message on standard error).
int runSimHost(const SimHostOptions& options);

}  // namespace quorvel::aegp::sim
