// Output files: the one way the tool writes a result file (the matte movie, the PNG mask), so
// that a reader never sees half a file and nothing but the output itself is ever replaced.
//
//   OutputFile out = claimOutputFile(outputText, inputText, "--output must not be ...");
//   ... write the whole file at out.writePath() ...
//   out.commit();
//
// claimOutputFile runs before any work and before any folder is made, and throws
// OutputFileError (its message is meant for the run's error line as it stands):
// 1. The target is the output text made absolute against the working directory, its existing
//    part resolved through links and the rest normalised ("a/../b" is "b"). Missing folders are
//    later made as plain folders, so this is exactly the file the final rename replaces:
//    "nothere/../in.png" is "in.png" of the working directory.
//    When a folder on the way cannot be looked into, the text is only normalised; the write
//    then fails with its own message.
// 2. Something at the target that is not a regular file once links are followed (a directory,
//    FIFO, device or socket) is never replaced: "--output is not a regular file: <text> (a
//    directory)", "(a FIFO)", "(a device)", "(a socket)". A text naming no file ("out/") is
//    refused the same way with "(names a folder)".
// 3. A target that is the input file (same device and inode: the same file by any path, link or
//    hard link) gives sameFileMessage.
// 4. Abandoned partial files are removed from the target's folder (see below).
//
// The caller makes the partial file with createPartialFile() (after createParentFolders when it
// wants missing folders made), writes the complete file at writePath(), then commit() renames
// it over the target in one step; a failed rename throws OutputFileError "cannot replace <text>:
// <reason>". An OutputFile that goes away without commit() removes its partial file, so a failed
// run leaves the folder as it found it and an earlier output untouched. Two runs writing the
// same output each write their own partial file; the last rename wins and neither file is ever
// half-written.
//
// Partial files: "<folder>/.quorvel-<12 random letters and digits>.partial", whatever the
// output's name (so a 255-byte output name still has a partial file), created with
// O_CREAT | O_EXCL | O_NOFOLLOW: a link or file planted under the name is never followed or
// reused, and nobody can guess the name in advance. The file is registered with stop_signals.h,
// so the stop signals and every exit remove it, and the writer holds an flock on it until it is
// renamed or removed. A partial file is abandoned when it has that name, is a regular file (not
// a link), was last changed more than a minute ago and nobody holds a lock on it: the run that
// wrote it was killed, in this or any other process namespace.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel::vision {

class OutputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  OutputFile(std::filesystem::path target, std::string outputText);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  const std::filesystem::path& target() const { return target_; }
  // The partial file's name; empty until createPartialFile has succeeded.
  std::string partialPath() const { return partial_.string(); }
  // The path writers open: the partial file itself through its open descriptor
  // (/proc/self/fd/<n>), or its name where the system has no such folder. A stop signal removes
  // the name while other threads may still be starting their writes; opening this path can then
  // only reach the removed file, never make a new one that would outlive the run.
  std::string writePath() const { return writePath_; }

  // Makes the target's missing folders; the error is empty on success.
  std::error_code createParentFolders() const;
  // Creates the partial file beside the target and locks it; the error is empty on success.
  std::error_code createPartialFile();

  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path partial_;
  std::string writePath_;
  std::string outputText_;
  int fd_ = -1;  // the partial file, open and locked while it is ours
};

OutputFile claimOutputFile(const std::string& outputText, const std::string& inputText,
                           const std::string& sameFileMessage);

// Removes the abandoned partial files from `folder`; returns how many.
int removeStalePartialFiles(const std::filesystem::path& folder);

// Whether a file name has the partial files' pattern.
bool isPartialFileName(const std::string& name);

}  // namespace quorvel::vision
