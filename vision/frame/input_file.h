// Input files: a movie or picture is read only from a regular file (or a link to one). Anything
// else would block (a FIFO waits for a writer) or never end (a device such as /dev/zero), so it
// is refused before anything opens it.
//
// inputFileProblem(path) says why the path cannot be read, in words that follow the run's own
// message in brackets: "no such file", "a directory", "not a regular file", "permission
// denied", or the system's own words for other failures; nothing when the path names a readable
// regular file. It only looks (stat and access); it never opens the file.
#pragma once

#include <optional>
#include <string>

namespace quorvel::vision {

std::optional<std::string> inputFileProblem(const std::string& path);

}  // namespace quorvel::vision
