#include "launch_plan.h"

#include <unistd.h>

#include <exception>

namespace quorvel::setup {
namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<fs::path> defaultNodeCandidates() { return {"/usr/local/bin/node", "/usr/bin/node"}; }

std::string backendSearchPath(const std::optional<std::string>& existing) {
  if (!existing || existing->empty()) return kFixedSearchPath;
  return *existing + ":" + kFixedSearchPath;
}

std::optional<std::string> readyAddress(const std::string& line) {
  std::string text = trimmedText(line);
  if (text.rfind("READY ", 0) != 0) return std::nullopt;
  return trimmedText(text.substr(6));
}

std::variant<LaunchPlan, FatalAlert> planInstallerBackend(const fs::path& resources, const fs::path& runtimeDir,
                                                          const std::map<std::string, std::string>& environment,
                                                          const InstallStepHook& hook,
                                                          const std::vector<fs::path>& nodeCandidates) {
  std::optional<Runtime> runtime;
  try {
    runtime = installBundledRuntime(resources, runtimeDir, hook);
  } catch (const std::exception& error) {
    return FatalAlert{"Quorvel Could Not Be Installed", error.what()};
  }

  std::optional<fs::path> root;
  std::optional<fs::path> node;
  if (runtime) {
    root = runtime->root;
    node = runtime->nodePath;
  } else {
    if (auto text = readResourceText(resources, "runtime-root"); text && fs::exists(fs::path(*text) / kBackendScript)) {
      root = *text;
    }
    std::vector<fs::path> candidates;
    if (auto text = readResourceText(resources, "node-path")) candidates.emplace_back(*text);
    candidates.insert(candidates.end(), nodeCandidates.begin(), nodeCandidates.end());
    for (const fs::path& candidate : candidates) {
      if (isExecutableFile(candidate)) {
        node = candidate;
        break;
      }
    }
  }
  if (!root) {
    return FatalAlert{"Quorvel Runtime Not Found",
                      "Could not locate packages/installer/dist/src/cli.js. Rebuild with: npm run build:app"};
  }
  if (!node) {
    return FatalAlert{"Node.js Not Found",
                      "Quorvel Setup requires Node.js 22+ installed at /usr/local/bin/node or /usr/bin/node."};
  }

  LaunchPlan plan;
  plan.executable = node->string();
  plan.arguments = {(*root / kBackendScript).string(), "--desktop", "--repo-root", root->string()};
  if (runtime && runtime->updated) plan.arguments.push_back("--runtime-updated");
  plan.environment = environment;
  auto path = environment.find("PATH");
  plan.environment["PATH"] =
      backendSearchPath(path == environment.end() ? std::nullopt : std::optional<std::string>(path->second));
  return plan;
}

FatalAlert backendExitedAlert(const std::string& standardError) {
  std::string text = trimmedText(standardError);
  return FatalAlert{"Quorvel Setup Failed to Launch", text.empty() ? "Setup backend exited unexpectedly." : text};
}

}  // namespace quorvel::setup
