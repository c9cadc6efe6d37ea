/*
 * Describes the setup program as data: its usage, flags, files, backend protocol and exit
 * statuses. makeSetupReference fills the structure and setupReference hands out one shared copy.
 * The texts restate behaviour that is coded elsewhere, so a change there has to be repeated here
 * by hand.
 */
#include "reference/setup_reference.h"

namespace quorvel::setup {
namespace {

reference::ProgramReference makeSetupReference() {
  reference::ProgramReference p;
  p.program = "QuorvelSetup";
  p.version = QUORVEL_VERSION;
  p.summary = "the window that installs quorvel's runtime and shows its installer";
  p.description =
      "Installs the Node.js runtime it carries into the user's data folder (once per build), starts the installer "
      "backend with it, waits for the backend's READY line and shows the backend's web page in a window. Closing "
      "the window, or Quit (Ctrl+Q), stops the backend. A failure is shown in an alert, and the program ends when "
      "it is dismissed.";
  reference::CommandReference c;
  c.summary = p.summary;
  c.usage = "[GTK options]";
  c.description =
      "The program takes no options of its own beyond --help and --version; GTK's own options (--display) are "
      "understood. Its resources folder, with the runtime and the backend, sits beside the executable.";
  c.flags = {
      {"help", "", "switch", "off", "Print this text and exit without opening a window.", ""},
      {"version", "", "switch", "off", "Print the version and exit.", ""},
  };
  c.examples = {{"QuorvelSetup", "Opens the window; the installer's page appears once the backend is ready."}};
  // Copies c, so its fields have to be complete by this point.
  p.commands = {c};
  // The paths follow runtimeDirectory and installLocked: a build id of "abc" is installed in
  // versions/abc, and current links to it.
  p.sections = {
      {"Files",
       "The runtime is installed under $XDG_DATA_HOME/Quorvel/runtime (default ~/.local/share/Quorvel/runtime): "
       "versions/<build id> holds each installed build, and current links to the one in use. The backend is started "
       "as current/bin/node current/packages/installer/dist/src/cli.js --desktop --repo-root current, with "
       "--runtime-updated when this start installed or switched the runtime."},
      {"Backend",
       "The backend announces itself with one line READY <address> on its standard output; the window then loads "
       "that address. When it exits before that, its standard error is shown in the alert \"Quorvel Setup Failed to "
       "Launch\"."},
  };
  // Status 1 is what showFatalAlert stores in App; a quit without an alert, by menu or signal too,
  // leaves 0.
  p.exitStatuses = {
      {0, "The window was closed, or --help or --version answered."},
      {1, "A failure was shown in an alert, or the display could not be opened."},
  };
  p.seeAlso = {"quorvel-vision", "quorvel-voice"};
  return p;
}

}  // namespace

const reference::ProgramReference& setupReference() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const reference::ProgramReference program = makeSetupReference();
  return program;
}

}  // namespace quorvel::setup
