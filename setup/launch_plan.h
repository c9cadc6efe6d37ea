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
// PATH is unset. An empty PATH gives ":" and the fixed path, keeping the empty entry the user set.
std::string backendSearchPath(const std::optional<std::string>& existing);

// The address on a backend output line: the trimmed line begins with "READY " and the address
// follows the first space. Nothing for any other line.
std::optional<std::string> readyAddress(const std::string& line);

// The origin ("http://127.0.0.1:4000") of a ready address the window may load: http on 127.0.0.1,
// localhost or [::1] with a port from 1 to 65535, then nothing or a path ("/…"). Scheme and host
// are matched without regard to case. Nothing for any other address: a file, data or script
// address, another host, a missing port, user names, anything after the port but a path.
std::optional<std::string> backendOrigin(const std::string& address);

// The origin of an address the page navigates to, in the same form, with http's default port
// when none is given; nothing when it is not http on one of those hosts.
std::optional<std::string> navigationOrigin(const std::string& address);

// The alert for a ready address that backendOrigin refuses, naming it.
FatalAlert unsafeAddressAlert(const std::string& address);

// Installs the runtime (runtimeDir as for installBundledRuntime) and works out the launch.
std::variant<LaunchPlan, FatalAlert> planInstallerBackend(
    const std::filesystem::path& resources, const std::filesystem::path& runtimeDir,
    const std::map<std::string, std::string>& environment, const InstallStepHook& hook = {},
    const std::vector<std::filesystem::path>& nodeCandidates = defaultNodeCandidates());

// The alert for a backend that ended without being asked to, before its ready line or after, from
// what it wrote on standard error.
FatalAlert backendExitedAlert(const std::string& standardError);

}  // namespace quorvel::setup
