#include "frame/output_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "frame/stop_signals.h"

namespace quorvel::vision {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartialMarker = ".partial-";

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

fs::path partialPathFor(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + kPartialMarker + std::to_string(::getpid()));
}

// The process id a partial file's name carries, or 0 when the name is not one of ours.
pid_t partialFileOwner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const size_t marker = name.rfind(kPartialMarker);
  if (marker == std::string::npos || marker < 2) return 0;
  const std::string digits = name.substr(marker + std::char_traits<char>::length(kPartialMarker));
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
}

bool processIsGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

}  // namespace

OutputFile::OutputFile(fs::path target, std::string outputText)
    : target_(std::move(target)), partial_(partialPathFor(target_)), outputText_(std::move(outputText)) {
  registerPartialFile(partial_.string());
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      partial_(std::move(other.partial_)),
      outputText_(std::move(other.outputText_)),
      active_(other.active_) {
  other.active_ = false;
}

OutputFile::~OutputFile() {
  if (!active_) return;
  std::error_code ignored;
  fs::remove(partial_, ignored);
  forgetPartialFile();
}

std::error_code OutputFile::createParentFolders() const {
  std::error_code error;
  fs::create_directories(target_.parent_path(), error);
  return error;
}

void OutputFile::commit() {
  // Checked again: something else may have been put there while the file was written.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw OutputFileError("--output is not a regular file: " + outputText_ + " (" + kindOf(st.st_mode) + ")");
  }
  std::error_code error;
  fs::rename(partial_, target_, error);
  if (error) throw OutputFileError("cannot replace " + outputText_ + ": " + error.message());
  active_ = false;
  forgetPartialFile();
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
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const pid_t owner = partialFileOwner(it->path().filename().string());
    if (owner <= 0 || !processIsGone(owner)) continue;
    std::error_code typeError;
    if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) continue;
    std::error_code removeError;
    if (fs::remove(it->path(), removeError)) ++removed;
  }
  return removed;
}

}  // namespace quorvel::vision
