/*
 * Checks a path in two steps, stat for existence and kind and then access for permission, and
 * returns the first problem found.
 */
#include "frame/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::vision {

std::optional<std::string> inputFileProblem(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link is judged by its target and a dangling one gives ENOENT.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such file";
    if (errno == EACCES) return "permission denied";
    return std::string(std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return "permission denied";
  return std::nullopt;
}

}  // namespace quorvel::vision
