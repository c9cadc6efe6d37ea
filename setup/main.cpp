// QuorvelSetup: installs the bundled runtime, starts the installer backend and shows its page.
// The resources folder sits beside the executable.

#include <filesystem>
#include <system_error>

#include "platform/setup_window.h"

int main(int argc, char** argv) {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) executable = std::filesystem::absolute(argv[0]);
  return quorvel::setup::runSetupApplication(argc, argv, executable.parent_path() / "resources");
}
