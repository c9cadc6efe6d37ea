/*
 * Works out the command line and environment that start the installer backend, and decides which
 * addresses count as pages on this computer. planInstallerBackend tries the bundled runtime first,
 * falls back to the resource files only when there is none, and returns either a complete plan or
 * the first alert that applies. The address functions share one parser, which rebuilds an origin
 * from checked parts instead of copying the input. No state is kept between calls.
 */
#include "launch_plan.h"

#include <unistd.h>

#include <cctype>
#include <exception>
#include <string_view>

namespace quorvel::setup {
namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  // A directory can also pass the X_OK test, so the file type is checked first. With the
  // error_code overload a missing path gives false instead of an exception.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string lowerCase(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7F have where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "http://" host [":" port] followed by the end or a path; with portRequired the port must be there.
std::optional<std::string> localOrigin(const std::string& address, bool portRequired) {
  constexpr std::string_view kScheme = "http://";
  if (address.size() < kScheme.size() || lowerCase(address.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  const std::string rest = address.substr(kScheme.size());
  std::string host;
  for (const char* candidate : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string_view name(candidate);
    if (rest.size() >= name.size() && lowerCase(rest.substr(0, name.size())) == name) {
      // Keeps the candidate's lower-case spelling, not the caller's, so "LOCALHOST:4000" and
      // "localhost:4000" give the same origin.
      host = candidate;
      break;
    }
  }
  if (host.empty()) return std::nullopt;
  size_t at = host.size();
  long port = 80;
  if (at < rest.size() && rest[at] == ':') {
    size_t digits = at + 1;
    size_t end = digits;
    while (end < rest.size() && end - digits < 6 && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    // The scan stops after six digits, so "123456" is refused here and std::stol below sees at
    // most 99999, which cannot overflow. A bare ":" is refused as well.
    if (end == digits || end - digits > 5) return std::nullopt;
    port = std::stol(rest.substr(digits, end - digits));
    if (port < 1 || port > 65535) return std::nullopt;
    at = end;
  } else if (portRequired) {
    return std::nullopt;
  }
  // Only a path may follow: anything else ("@host", ".example.com", a backslash) could name another host.
  const bool pathFollows =
      at == rest.size() || rest[at] == '/' || (!portRequired && (rest[at] == '?' || rest[at] == '#'));
  if (!pathFollows) return std::nullopt;
  return "http://" + host + ":" + std::to_string(port);
}

}  // namespace

std::vector<fs::path> defaultNodeCandidates() { return {"/usr/local/bin/node", "/usr/bin/node"}; }

std::string backendSearchPath(const std::optional<std::string>& existing) {
  if (!existing) return kFixedSearchPath;
  return *existing + ":" + kFixedSearchPath;
}

std::optional<std::string> readyAddress(const std::string& line) {
  std::string text = trimmedText(line);
  // Trimming comes first, so a line holding only "READY " loses its space and does not match. The
  // 6 below is the length of this prefix.
  if (text.rfind("READY ", 0) != 0) return std::nullopt;
  return trimmedText(text.substr(6));
}

std::optional<std::string> backendOrigin(const std::string& address) { return localOrigin(address, true); }

std::optional<std::string> navigationOrigin(const std::string& address) { return localOrigin(address, false); }

FatalAlert unsafeAddressAlert(const std::string& address) {
  return FatalAlert{"Quorvel Setup Failed to Launch",
                    "The setup backend announced an address that is not a page on this computer: " + address};
}

std::variant<LaunchPlan, FatalAlert> planInstallerBackend(const fs::path& resources, const fs::path& runtimeDir,
                                                          const std::map<std::string, std::string>& environment,
                                                          const InstallStepHook& hook,
                                                          const std::vector<fs::path>& nodeCandidates) {
  std::optional<Runtime> runtime;
  try {
    // An empty result is not an error: it selects the development layout below. Only an exception
    // ends the launch here.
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
    // The named folder counts only if the backend script exists in it; otherwise root stays empty
    // and the alert below is returned.
    if (auto text = readResourceText(resources, "runtime-root"); text && fs::exists(fs::path(*text) / kBackendScript)) {
      root = *text;
    }
    std::vector<fs::path> candidates;
    // Goes in ahead of the default candidates, because the loop takes the first executable file.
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
  // Changes the plan's own copy; the lookup above reads the caller's map, which stays as it was.
  plan.environment["PATH"] =
      backendSearchPath(path == environment.end() ? std::nullopt : std::optional<std::string>(path->second));
  return plan;
}

FatalAlert backendExitedAlert(const std::string& standardError) {
  std::string text = trimmedText(standardError);
  return FatalAlert{"Quorvel Setup Failed to Launch", text.empty() ? "Setup backend exited unexpectedly." : text};
}

}  // namespace quorvel::setup
