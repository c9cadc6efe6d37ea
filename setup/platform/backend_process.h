// The installer backend as a child process: started from a LaunchPlan with both output streams
// on pipes, its standard output read line by line as it arrives (a line is kept up to 64 KiB; a
// longer one is skipped; bytes that are not UTF-8 become replacement characters), the last
// 64 KiB of its standard error kept, and its end noticed by its process id, not by its pipes
// closing: a helper it started may hold them open long after it died. Events arrive on the thread
// that runs the default GLib main context.
//
// The backend leads a process group of its own, so that whatever it starts is stopped with it:
// stop() and the destructor end the whole group (SIGTERM, then SIGKILL after a grace period).
// When the app itself dies, the kernel kills the backend (its parent-death signal is SIGKILL) and
// a small guard process, forked beside it, ends the rest of the group the same way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "launch_plan.h"

namespace quorvel::setup {

struct BackendEvents {
  std::function<void(const std::string& address)> ready;  // the first "READY " line, once
  // It ended without being asked to (before its ready line or after), with what it wrote on
  // standard error until then; once.
  std::function<void(const FatalAlert& alert)> failed;
};

class BackendProcess {
 public:
  // An alert titled "Failed to Start Quorvel Setup" when the process cannot be started.
  static std::variant<std::unique_ptr<BackendProcess>, FatalAlert> start(const LaunchPlan& plan, BackendEvents events);

  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  int pid() const;
  // The last part of what the backend wrote on standard error so far.
  const std::string& standardError() const;
  // Ends the backend's process group: SIGTERM, then SIGKILL to what is left after 3 s; returns
  // once nothing of the group runs (or 2 s after the SIGKILL). An end asked for is not reported.
  void stop();

  struct State;  // defined with the backend; only start() makes one
  explicit BackendProcess(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::setup
