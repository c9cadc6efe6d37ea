// Stopping a run from outside: the stop signals end it with one error line and no stray file.
//
// The stop signals are SIGTERM, SIGINT, SIGHUP (the host's session closing), SIGQUIT, SIGXCPU (a
// CPU-time limit) and SIGALRM. blockStopSignals() runs before anything else in the process
// (before the libraries' own start-up), so a stop signal that arrives early waits instead of
// killing the process without an answer. handleStopSignals(subcommand), called by main first
// thing, installs the handlers and then lets the waiting signals in. When one arrives before the
// run has started its own answer, the handler removes the partial output file registered below
// (if any), writes {"error":"<subcommand> failed: stopped by SIGTERM","ok":false} (or the
// signal's own name) as the run's one line and ends the process with status 1. When the run's
// answer has already started (its result or its error line is being written), the signal is
// ignored: the process is about to end anyway and a second line would break the one-line rule.
// Everything the handler does is async-signal-safe, so it may run on any thread at any moment.
// SIGPIPE is ignored: a write to a reader that has gone fails instead (json.h).
//
// Partial output files: registerPartialFile(path) names the file that is being written (one at a
// time; a second call replaces the first), forgetPartialFile() says it is gone (renamed into
// place or removed). A registered file is also removed when the process ends through exit()
// (failAndExit, a normal return from main), so no failure path leaves it behind. SIGKILL cannot
// be caught: its partial files are removed by a later run that writes beside them
// (output_file.h).
//
// A partial file is created and registered between beginPartialFileCreation() and
// endPartialFileCreation(): a stop signal in between waits until the file is registered (then
// the handler removes it), so no signal can fall between the file's creation and its name being
// known.
//
// beginAnswer() is called by the JSON writer before it writes a line. It returns false when a
// stop signal has already claimed the answer; the writer then waits for the handler to end the
// process instead of writing.
#pragma once

#include <string>

namespace quorvel::vision {

void blockStopSignals() noexcept;
void handleStopSignals(const std::string& subcommand);

void registerPartialFile(const std::string& path);
void forgetPartialFile();
void beginPartialFileCreation() noexcept;
void endPartialFileCreation() noexcept;

bool beginAnswer() noexcept;

}  // namespace quorvel::vision
