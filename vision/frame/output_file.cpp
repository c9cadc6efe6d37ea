#include "frame/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "frame/stop_signals.h"

namespace quorvel::vision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialPrefix = ".quorvel-";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr size_t kRandomLength = 12;
constexpr std::string_view kRandomAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kCreateAttempts = 16;
// A partial file changed this recently may belong to a run that is only starting (it has
// created the file and not yet taken the lock).
constexpr time_t kAbandonedAfterSec = 60;

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A fresh partial name from the system's random source; empty when it gives nothing.
std::string randomPartialName() {
  std::array<unsigned char, kRandomLength> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    filled += static_cast<size_t>(n);
  }
  std::string name(kPartialPrefix);
  // 62 letters: the small bias of the modulo does not make a name guessable.
  for (unsigned char b : bytes) name += kRandomAlphabet[b % kRandomAlphabet.size()];
  name += kPartialSuffix;
  return name;
}

// Removes the file when it is an abandoned partial file.
bool removeIfAbandoned(const fs::path& file, time_t now) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (now - st.st_mtime <= kAbandonedAfterSec) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened {};
  // The lock is taken on the very file that was looked at, and kept while it is removed.
  if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    removed = ::unlink(file.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

bool isPartialFileName(const std::string& name) {
  if (name.size() != kPartialPrefix.size() + kRandomLength + kPartialSuffix.size()) return false;
  if (name.compare(0, kPartialPrefix.size(), kPartialPrefix) != 0) return false;
  if (name.compare(name.size() - kPartialSuffix.size(), kPartialSuffix.size(), kPartialSuffix) != 0) return false;
  const std::string_view random = std::string_view(name).substr(kPartialPrefix.size(), kRandomLength);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return kRandomAlphabet.find(c) != std::string_view::npos; });
}

OutputFile::OutputFile(fs::path target, std::string outputText)
    : target_(std::move(target)), outputText_(std::move(outputText)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      partial_(std::move(other.partial_)),
      writePath_(std::move(other.writePath_)),
      outputText_(std::move(other.outputText_)),
      fd_(other.fd_) {
  other.fd_ = -1;
  other.partial_.clear();
  other.writePath_.clear();
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  ::unlink(partial_.c_str());
  forgetPartialFile();
  ::close(fd_);
}

std::error_code OutputFile::createParentFolders() const {
  std::error_code error;
  fs::create_directories(target_.parent_path(), error);
  return error;
}

std::error_code OutputFile::createPartialFile() {
  if (fd_ >= 0) return {};
  // A stop signal waits until the file made here is registered for removal.
  beginPartialFileCreation();
  struct CreationEnd {
    ~CreationEnd() { endPartialFileCreation(); }
  } creationEnd;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = randomPartialName();
    if (name.empty()) return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    const fs::path path = target_.parent_path() / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::error_code(errno, std::generic_category());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return std::error_code(error, std::generic_category());
    }
    registerPartialFile(path.string());
    fd_ = fd;
    partial_ = path;
    const std::string throughFd = "/proc/self/fd/" + std::to_string(fd);
    writePath_ = ::access(throughFd.c_str(), W_OK) == 0 ? throughFd : path.string();
    return {};
  }
  return std::error_code(EEXIST, std::generic_category());
}

void OutputFile::commit() {
  if (fd_ < 0) throw OutputFileError("cannot replace " + outputText_ + ": nothing was written");
  // Checked again: something else may have been put there while the file was written.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw OutputFileError("--output is not a regular file: " + outputText_ + " (" + kindOf(st.st_mode) + ")");
  }
  // Only the file this run made and wrote is renamed into place.
  struct stat ours {
  }, named{};
  if (::fstat(fd_, &ours) != 0 || ::lstat(partial_.c_str(), &named) != 0 || ours.st_dev != named.st_dev ||
      ours.st_ino != named.st_ino) {
    throw OutputFileError("cannot replace " + outputText_ + ": its partial file " + partial_.string() +
                          " was replaced while it was written");
  }
  std::error_code error;
  fs::rename(partial_, target_, error);
  if (error) throw OutputFileError("cannot replace " + outputText_ + ": " + error.message());
  forgetPartialFile();
  ::close(fd_);
  fd_ = -1;
}

OutputFile claimOutputFile(const std::string& outputText, const std::string& inputText,
                           const std::string& sameFileMessage) {
  std::error_code error;
  const fs::path absolute = fs::absolute(outputText, error);
  fs::path target = fs::weakly_canonical(absolute, error);
  // A folder that cannot be looked into: the path as written, and the writer reports the
  // failure in its own words.
  if (error) target = absolute.lexically_normal();
  if (target.filename().empty() || target.filename() == "." || target.filename() == "..") {
    throw OutputFileError("--output is not a regular file: " + outputText + " (names a folder)");
  }
  struct stat out {};
  if (::stat(target.c_str(), &out) == 0) {
    if (!S_ISREG(out.st_mode)) {
      throw OutputFileError("--output is not a regular file: " + outputText + " (" + kindOf(out.st_mode) + ")");
    }
    struct stat in {};
    if (::stat(inputText.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      throw OutputFileError(sameFileMessage);
    }
  }
  removeStalePartialFiles(target.parent_path());
  return OutputFile(std::move(target), outputText);
}

int removeStalePartialFiles(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return 0;
  const time_t now = ::time(nullptr);
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (!isPartialFileName(it->path().filename().string())) continue;
    if (removeIfAbandoned(it->path(), now)) ++removed;
  }
  return removed;
}

}  // namespace quorvel::vision
