#include "runtime_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quorvel::setup {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "install.lock";
constexpr const char* kStagingSuffix = ".partial";
constexpr const char* kDiscardSuffix = ".discard";
// Most local file systems allocate in blocks of this size; a little over is fine for an estimate.
constexpr std::uintmax_t kBlock = 4096;

void step(const InstallStepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An exclusive flock on <runtime dir>/install.lock for the object's lifetime. The kernel drops it
// when the process dies, so a killed app never leaves the others waiting.
class InstallLock {
 public:
  // Throws filesystem_error when the file cannot be opened (a read-only data folder without one).
  explicit InstallLock(const fs::path& file) {
    // Read-only access is enough for flock, and still opens in a folder that became read-only.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
      throw fs::filesystem_error("cannot open the install lock", file, std::error_code(errno, std::generic_category()));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd_);
      throw fs::filesystem_error("cannot lock the install lock", file, ec);
    }
  }
  ~InstallLock() { ::close(fd_); }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  int fd_ = -1;
};

// A name of this process's own in the runtime folder: <base>.<pid>[.<n>]<suffix>.
fs::path ownName(const fs::path& runtimeDir, const std::string& base, std::string_view suffix) {
  static int counter = 0;
  std::string name = base + "." + std::to_string(::getpid());
  if (counter > 0) name += "." + std::to_string(counter);
  ++counter;
  return runtimeDir / (name + std::string(suffix));
}

// Renames the entry out of the way at once (one atomic step), then removes it. The removal is
// best-effort: what stays is a ".discard" folder that the next run removes.
void moveAsideAndRemove(const fs::path& entry, const fs::path& runtimeDir) {
  fs::path aside = ownName(runtimeDir, entry.filename().string(), kDiscardSuffix);
  fs::rename(entry, aside);
  std::error_code ec;
  fs::remove_all(aside, ec);
}

// Staging and ".discard" folders of runs that were killed: under the lock nobody else is using them.
void removeLeftovers(const fs::path& runtimeDir) {
  std::error_code ec;
  for (fs::directory_iterator it(runtimeDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (endsWith(name, kStagingSuffix) || endsWith(name, kDiscardSuffix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Version folders other than the current build's go: those of older builds, and one whose clean-up
// an interrupted run did not reach. Best-effort: a folder that cannot be removed stays until a
// later run manages it, and never stops the launch.
void removeOtherVersions(const fs::path& versions, const std::string& buildId) {
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != buildId) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

bool pointsAt(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  fs::path value = fs::read_symlink(link, ec);
  return !ec && value == target;
}

bool isCurrent(const fs::path& runtimeDir, const fs::path& relativeVersion) {
  std::error_code ec;
  return pointsAt(runtimeDir / "current", relativeVersion) && fs::is_directory(runtimeDir / relativeVersion, ec);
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

// The staging copy and a versions folder made for it go again unless the install got through.
class StagingGuard {
 public:
  StagingGuard(fs::path staging, fs::path versions, bool madeVersions)
      : staging_(std::move(staging)), versions_(std::move(versions)), madeVersions_(madeVersions) {}
  ~StagingGuard() {
    if (done_) return;
    std::error_code ec;
    fs::remove_all(staging_, ec);
    if (madeVersions_) fs::remove(versions_, ec);  // only when still empty
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void done() { done_ = true; }

 private:
  fs::path staging_, versions_;
  bool madeVersions_;
  bool done_ = false;
};

std::runtime_error diskFull(const fs::path& runtimeDir, std::uintmax_t available, std::uintmax_t needed) {
  return std::runtime_error("The disk is full: " + runtimeDir.string() + " has " + describeSize(available, false) +
                            " free, and the runtime needs " + describeSize(needed, true) + ".");
}

// Free file entries (inodes) where the runtime goes; nothing when the file system sets no limit
// (btrfs, for one, reports no inodes at all).
std::optional<std::uintmax_t> freeFileEntries(const fs::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0 || info.f_files == 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.f_favail);
}

std::runtime_error outOfFileEntries(const fs::path& runtimeDir, std::uintmax_t available, std::uintmax_t needed) {
  return std::runtime_error("The disk cannot hold more files: " + runtimeDir.string() + " has room for " +
                            std::to_string(available) + " more files and folders, and the runtime needs " +
                            std::to_string(needed) + ".");
}

// What stands in the way of a copy of the tree: no room for its files, or too few bytes.
void checkRoom(const fs::path& runtimeDir, const fs::path& bundled) {
  const std::uintmax_t files = fileEntriesNeeded(bundled);
  std::optional<std::uintmax_t> freeFiles = freeFileEntries(runtimeDir);
  if (freeFiles && *freeFiles < files) throw outOfFileEntries(runtimeDir, *freeFiles, files);
  const std::uintmax_t needed = diskSpaceNeeded(bundled);
  std::error_code ec;
  fs::space_info space = fs::space(runtimeDir, ec);
  if (!ec && space.available < needed) throw diskFull(runtimeDir, space.available, needed);
}

bool isDiskFull(const std::error_code& code) { return code == std::errc::no_space_on_device; }

// Everything after the lock is held and the runtime is known not to be current.
Runtime installLocked(const fs::path& bundled, const fs::path& runtimeDir, const std::string& buildId,
                      const InstallStepHook& hook) {
  const fs::path relativeVersion = fs::path("versions") / buildId;
  const fs::path version = runtimeDir / relativeVersion;
  const fs::path current = runtimeDir / "current";
  const fs::path next = runtimeDir / "current.new";

  removeLeftovers(runtimeDir);
  // Only a link may stand at "current" or "current.new"; anything else is a leftover that would
  // make the swap fail on every start.
  for (const fs::path& link : {current, next}) {
    fs::file_status status = fs::symlink_status(link);
    if (fs::exists(status) && !fs::is_symlink(status)) moveAsideAndRemove(link, runtimeDir);
  }

  // Refuse before copying rather than fill the disk; the estimate is rough, so a disk that fills
  // during the copy is still reported the same way.
  checkRoom(runtimeDir, bundled);

  const fs::path versions = runtimeDir / "versions";
  bool madeVersions = fs::create_directories(versions);
  const fs::path staging = ownName(runtimeDir, buildId, kStagingSuffix);
  StagingGuard guard(staging, versions, madeVersions);
  copyTree(bundled, staging, hook);

  // A folder for this build left by an interrupted run is replaced by the fresh copy.
  step(hook, "publish");
  if (fs::exists(fs::symlink_status(version))) moveAsideAndRemove(version, runtimeDir);
  fs::rename(staging, version);
  guard.done();

  step(hook, "link");
  fs::remove(next);
  fs::create_symlink(relativeVersion, next);
  step(hook, "swap");
  fs::rename(next, current);

  step(hook, "clean");
  removeOtherVersions(versions, buildId);
  return Runtime{current, current / "bin" / "node", true};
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

std::uintmax_t diskSpaceNeeded(const fs::path& tree) {
  auto blocks = [](std::uintmax_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; };
  std::uintmax_t total = kBlock;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      total += blocks(entry.file_size());
    } else {
      total += kBlock;
    }
  }
  return total;
}

std::uintmax_t fileEntriesNeeded(const fs::path& tree) {
  std::uintmax_t total = 1;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) ++total;
  return total;
}

std::string describeSize(std::uintmax_t bytes, bool roundUp) {
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  // One decimal below ten, whole numbers above.
  double scale = value < 10 ? 10 : 1;
  double shown = (roundUp ? std::ceil(value * scale) : std::floor(value * scale)) / scale;
  char text[32];
  std::snprintf(text, sizeof text, scale > 1 ? "%.1f %s" : "%.0f %s", shown, units[unit]);
  return text;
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
  const Runtime installed{runtimeDir / "current", runtimeDir / "current" / "bin" / "node", false};
  try {
    fs::create_directories(runtimeDir);
    std::optional<InstallLock> lock;
    try {
      lock.emplace(runtimeDir / kLockName);
    } catch (const fs::filesystem_error&) {
      // A folder where even the lock cannot be made can still hold a finished install; it only
      // cannot take a new one.
      if (isCurrent(runtimeDir, relativeVersion)) return installed;
      throw;
    }
    if (isCurrent(runtimeDir, relativeVersion)) {
      removeOtherVersions(runtimeDir / "versions", *buildId);
      removeLeftovers(runtimeDir);
      return installed;
    }
    return installLocked(bundled, runtimeDir, *buildId, hook);
  } catch (const fs::filesystem_error& error) {
    if (!isDiskFull(error.code())) throw;
    // Measured after the staging copy has gone again, so it is what the user can free up to. The
    // same error says the disk ran out of bytes or of file entries; the figures tell which.
    checkRoom(runtimeDir, bundled);
    std::error_code ec;
    fs::space_info space = fs::space(runtimeDir, ec);
    throw diskFull(runtimeDir, ec ? 0 : space.available, diskSpaceNeeded(bundled));
  }
}

}  // namespace quorvel::setup
