// QuorvelSetup: installs the bundled runtime, starts the installer backend and shows its page.
// The resources folder sits beside the executable. --help and --version answer before any window
// or runtime is touched.

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/setup_window.h"
#include "reference/setup_reference.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument != "--help" && argument != "--version") continue;
    const quorvel::reference::ProgramReference& program = quorvel::setup::setupReference();
    const std::string text =
        argument == "--help" ? quorvel::reference::programHelpText(program) : quorvel::reference::versionText(program);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) executable = std::filesystem::absolute(argv[0]);
  return quorvel::setup::runSetupApplication(argc, argv, executable.parent_path() / "resources");
}
