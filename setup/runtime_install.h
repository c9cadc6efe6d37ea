// Installs the Node.js runtime carried in the application's resources into the user's data
// folder, once per build, so the installer backend runs from a stable path outside the app.
//
// Resources: "runtime/" (bin/node and the backend) and "BUILD_ID.txt".
// Layout under <data home>/Quorvel/runtime (data home: $XDG_DATA_HOME, else ~/.local/share):
//   versions/<build id>          one folder per installed build
//   current                      symbolic link to versions/<build id>
//   current.new                  the link being prepared during a switch
//   <build id>.<pid>.partial     the staging copy of the installing process
//   install.lock                 held (flock) by the process that installs, switches or cleans up
// "current" only ever points at a complete copy: the copy goes to the staging folder, is renamed
// into versions/, and the link is swapped by an atomic rename. Apps started together wait for
// each other on the lock; the later ones find the runtime already current. Whatever stands in the
// way (a real folder named "current", a stale "current.new") is renamed aside to a ".discard"
// name and removed; staging and ".discard" folders that a killed process left are removed by the
// next one that holds the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::setup {

struct Runtime {
  std::filesystem::path root;      // <runtime dir>/current
  std::filesystem::path nodePath;  // root/bin/node
  bool updated = false;            // this call installed or switched the version
};

// The text without white space at either end.
std::string trimmedText(const std::string& text);

// The trimmed text of resources/<name>.txt, or nothing when it does not exist or cannot be read.
std::optional<std::string> readResourceText(const std::filesystem::path& resources, const std::string& name);

// <data home>/Quorvel/runtime, from XDG_DATA_HOME or HOME. Throws std::runtime_error when neither is set.
std::filesystem::path runtimeDirectory();

// Called before each step that changes the disk ("copy" once per copied entry, "publish",
// "link", "swap", "clean"); a test makes it throw to interrupt the install at that point.
using InstallStepHook = std::function<void(std::string_view step)>;

// Bytes a copy of the tree takes on disk, counting every file and folder in whole 4 KiB blocks.
std::uintmax_t diskSpaceNeeded(const std::filesystem::path& tree);

// File entries (inodes) a copy of the tree takes: every file, folder and link, and the tree itself.
std::uintmax_t fileEntriesNeeded(const std::filesystem::path& tree);

// A size for people: "820 KB", "1.5 MB", "124 MB", "2.3 GB" (units of 1024). roundUp chooses
// the direction of rounding, so that a need is never understated nor free space overstated.
std::string describeSize(std::uintmax_t bytes, bool roundUp);

// Nothing when the resources carry no runtime or no build id (the development layout).
// Throws std::filesystem::filesystem_error on a file-system failure, std::runtime_error saying
// that the disk is full (with the folder, its free space and the space needed) when it is, or
// that it cannot hold more files (with the folder, the file entries left and those needed) when
// it has run out of those, or what the hook throws. A failed install leaves no staging copy
// behind. On the already-installed path the removal of other versions is best-effort and never
// fails the call.
std::optional<Runtime> installBundledRuntime(const std::filesystem::path& resources,
                                             const std::filesystem::path& runtimeDir, const InstallStepHook& hook = {});

}  // namespace quorvel::setup
