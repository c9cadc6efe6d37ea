// What QuorvelSetup starts: the installer backend under Node.js, from the installed runtime or,
// in the development layout, from the folder named by the "runtime-root" resource. Every way it
// can fail to start is a fatal alert with a fixed title.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime_install.h"

namespace quorvel::setup {

struct FatalAlert {
  std::string title;
  std::string text;
};

struct LaunchPlan {
  std::string executable;              // node
  std::vector<std::string> arguments;  // without the executable
  std::map<std::string, std::string> environment;
};

inline constexpr const char* kBackendScript = "packages/installer/dist/src/cli.js";
inline constexpr const char* kFixedSearchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
// Where Node.js is looked for in the development layout, after the "node-path" resource.
std::vector<std::filesystem::path> defaultNodeCandidates();

// PATH for the backend: the existing value, ":", the fixed search path; the fixed path alone when
// PATH is unset or empty (an empty entry would search the working directory).
std::string backendSearchPath(const std::optional<std::string>& existing);

// The address on a backend output line: the trimmed line begins with "READY " and the address
// follows the first space. Nothing for any other line.
std::optional<std::string> readyAddress(const std::string& line);

// Installs the runtime (runtimeDir as for installBundledRuntime) and works out the launch.
std::variant<LaunchPlan, FatalAlert> planInstallerBackend(
    const std::filesystem::path& resources, const std::filesystem::path& runtimeDir,
    const std::map<std::string, std::string>& environment, const InstallStepHook& hook = {},
    const std::vector<std::filesystem::path>& nodeCandidates = defaultNodeCandidates());

// The alert for a backend that ended without being asked to, before its ready line or after, from
// what it wrote on standard error.
FatalAlert backendExitedAlert(const std::string& standardError);

}  // namespace quorvel::setup
