// The installer backend as a child process: started from a LaunchPlan with both output streams
// on pipes, its standard output read line by line as it arrives (bytes that are not UTF-8 become
// replacement characters), and its end noticed. Events
// arrive on the thread that runs the default GLib main context. The child gets a parent-death
// signal, so it ends with the app even when the app is killed; destroying the object ends it too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "launch_plan.h"

namespace quorvel::setup {

struct BackendEvents {
  std::function<void(const std::string& address)> ready;  // the first "READY " line, once
  // It ended without being asked to (before its ready line or after), once its output is read.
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
  // Asks the backend to end (SIGTERM), then kills it after a grace period; returns once it is gone.
  void stop();

  struct State;  // defined with the backend; only start() makes one
  explicit BackendProcess(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::setup
