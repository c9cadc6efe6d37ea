#include "runtime_install.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::setup {
namespace fs = std::filesystem;

namespace {

void step(const InstallStepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

// A recursive copy that keeps symbolic links as links and file permissions (bin/node stays
// executable).
void copyTree(const fs::path& from, const fs::path& to, const InstallStepHook& hook) {
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    step(hook, "copy");
    fs::path target = to / entry.path().filename();
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), target);
    } else if (entry.is_directory()) {
      copyTree(entry.path(), target, hook);
    } else {
      fs::copy_file(entry.path(), target);
    }
  }
}

// Version folders other than the current build's go: those of older builds, and one whose clean-up
// an interrupted run did not reach.
void removeOtherVersions(const fs::path& versions, const std::string& buildId) {
  std::error_code ec;
  if (!fs::is_directory(versions, ec)) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(versions)) {
    if (entry.path().filename() != buildId) fs::remove_all(entry.path());
  }
}

bool pointsAt(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  fs::path value = fs::read_symlink(link, ec);
  return !ec && value == target;
}

}  // namespace

std::string trimmedText(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> readResourceText(const fs::path& resources, const std::string& name) {
  std::ifstream in(resources / (name + ".txt"));
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return trimmedText(text.str());
}

fs::path runtimeDirectory() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && *dataHome == '/') return fs::path(dataHome) / "Quorvel" / "runtime";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    throw std::runtime_error("Cannot find the home folder: neither XDG_DATA_HOME nor HOME is set.");
  }
  return fs::path(home) / ".local" / "share" / "Quorvel" / "runtime";
}

std::optional<Runtime> installBundledRuntime(const fs::path& resources, const fs::path& runtimeDir,
                                             const InstallStepHook& hook) {
  fs::path bundled = resources / "runtime";
  std::optional<std::string> buildId = readResourceText(resources, "BUILD_ID");
  if (!fs::is_directory(bundled) || !buildId || buildId->empty()) return std::nullopt;
  if (buildId->find('/') != std::string::npos || *buildId == "." || *buildId == "..") {
    throw std::runtime_error("The bundled runtime's build id is not a folder name: " + *buildId);
  }

  const fs::path relativeVersion = fs::path("versions") / *buildId;
  const fs::path version = runtimeDir / relativeVersion;
  const fs::path current = runtimeDir / "current";
  Runtime runtime{current, current / "bin" / "node", false};
  if (pointsAt(current, relativeVersion) && fs::is_directory(version)) {
    removeOtherVersions(runtimeDir / "versions", *buildId);
    return runtime;
  }

  fs::create_directories(runtimeDir / "versions");
  const fs::path staging = runtimeDir / (*buildId + ".partial");
  fs::remove_all(staging);
  copyTree(bundled, staging, hook);

  // A folder for this build left by an interrupted run is replaced by the fresh copy.
  step(hook, "publish");
  fs::remove_all(version);
  fs::rename(staging, version);

  step(hook, "link");
  const fs::path next = runtimeDir / "current.new";
  fs::remove(next);
  fs::create_symlink(relativeVersion, next);
  step(hook, "swap");
  fs::rename(next, current);

  step(hook, "clean");
  removeOtherVersions(runtimeDir / "versions", *buildId);
  runtime.updated = true;
  return runtime;
}

}  // namespace quorvel::setup
