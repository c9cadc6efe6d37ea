// The discovery file ~/.quorvel/ae-aegp.json that tells the automation host our port and token.
// Written whole or not at all (temporary name, flush, rename) inside a private directory; at
// quit removed only when it is still the very file we wrote and still names us. The directory
// stays open from the writing to the removal, so whatever another local process does to the
// paths meanwhile (a symbolic link, a FIFO, a huge file, somebody else's directory, the
// directory itself swapped for a link) is never followed, blocked on, read whole or removed.
// Included only by QuorvelAEGP.cpp (the plug-in's one unit) and its tests.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "text_util.h"

namespace quorvel::aegp {

inline constexpr size_t kMaxDiscoveryFileBytes = 64 * 1024;

// An open descriptor closed when the scope ends.
class DiscoveryFd {
 public:
  explicit DiscoveryFd(int fd) : fd_(fd) {}
  ~DiscoveryFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiscoveryFd(const DiscoveryFd&) = delete;
  DiscoveryFd& operator=(const DiscoveryFd&) = delete;
  DiscoveryFd(DiscoveryFd&& other) noexcept : fd_(other.release()) {}
  DiscoveryFd& operator=(DiscoveryFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and says whether the close succeeded (a late write error shows up here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// HOME when set and not empty, else the account's home directory; empty when neither is known.
inline std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// The file's compact JSON text and its closing line feed.
inline std::string discoveryText(uint16_t port, const std::string& token, pid_t pid,
                                 const std::vector<std::string>& capabilities) {
  return serializeJsonObject(nlohmann::json{
             {"port", port}, {"token", token}, {"pid", pid}, {"version", "1.0.0"}, {"capabilities", capabilities}}) +
         "\n";
}

// The directory, opened: created with mode 0700, or an existing one that is a real directory
// (not a link to one) owned by this user, then given mode 0700. -1 for anything else. Working
// through the open descriptor means the checked directory is the one changed and written into.
inline int openPrivateDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  DiscoveryFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  if (::fchmod(fd.get(), 0700) != 0) return -1;
  return fd.release();
}

inline bool writeAllBytes(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

inline constexpr const char* kDiscoveryFileName = "ae-aegp.json";

// The discovery file this process wrote: its directory, held open, and the file's identity.
struct WrittenDiscoveryFile {
  DiscoveryFd directory{-1};
  std::string path;  // empty when no file was written
  dev_t device = 0;
  ino_t inode = 0;
};

// Writes `text` as home/.quorvel/ae-aegp.json; `path` stays empty when no file was written.
inline WrittenDiscoveryFile writeDiscoveryFile(const std::string& home, const std::string& text, pid_t pid) {
  WrittenDiscoveryFile written;
  if (home.empty()) return written;
  const std::string dir = home + "/.quorvel";
  DiscoveryFd dir_fd(openPrivateDirectory(dir));
  if (dir_fd.get() < 0) return written;
  const std::string temp_name = ".ae-aegp." + std::to_string(pid) + ".tmp";

  DiscoveryFd file(
      ::openat(dir_fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return written;
  struct stat st {};
  const bool written_whole = ::fchmod(file.get(), 0600) == 0 && writeAllBytes(file.get(), text) &&
                             ::fsync(file.get()) == 0 && ::fstat(file.get(), &st) == 0;
  if (!file.close() || !written_whole ||
      ::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), kDiscoveryFileName) != 0) {
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return written;
  }
  written.directory = std::move(dir_fd);
  written.path = dir + "/" + kDiscoveryFileName;
  written.device = st.st_dev;
  written.inode = st.st_ino;
  return written;
}

// The contents of the regular file `name` in the directory `dir_fd` (or a path, with
// AT_FDCWD), up to `limit` bytes; none when it is a link, a FIFO, a device or anything else that
// is not a regular file, or when it cannot be read. Never blocks on the opening.
inline std::optional<std::string> readSmallRegularFileAt(int dir_fd, const std::string& name, size_t limit) {
  DiscoveryFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

inline std::optional<std::string> readSmallRegularFile(const std::string& path, size_t limit) {
  return readSmallRegularFileAt(AT_FDCWD, path, limit);
}

// Whether the file's text still names this process: a "token" string equal to ours, or a
// numeric "pid" equal to ours. Text that is not a JSON object counts as ours to remove.
inline bool discoveryFileIsOurs(const std::optional<std::string>& text, const std::string& token, pid_t pid) {
  if (!text) return true;
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return true;
  const auto t = parsed.find("token");
  const auto p = parsed.find("pid");
  const bool same_token = t != parsed.end() && t->is_string() && constantTimeEquals(t->get<std::string>(), token);
  const bool same_pid = p != parsed.end() && p->is_number() && p->get<double>() == static_cast<double>(pid);
  return same_token || same_pid;
}

// Removes the file we wrote when it is still that file (same device and inode, in the
// directory opened at the writing) and its text does not name another process; then forgets it.
inline void removeDiscoveryFileIfOurs(WrittenDiscoveryFile& file, const std::string& token, pid_t pid) {
  if (!file.path.empty()) {
    const int dir = file.directory.get();
    struct stat st {};
    if (::fstatat(dir, kDiscoveryFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == file.device && st.st_ino == file.inode &&
        discoveryFileIsOurs(readSmallRegularFileAt(dir, kDiscoveryFileName, kMaxDiscoveryFileBytes), token, pid)) {
      ::unlinkat(dir, kDiscoveryFileName, 0);
    }
  }
  file = WrittenDiscoveryFile{};
}

}  // namespace quorvel::aegp
