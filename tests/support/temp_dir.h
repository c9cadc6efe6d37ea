// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// The repository's top folder, for fixtures kept in the tree.
std::filesystem::path sourceDir();

// A file's bytes; empty when it cannot be read.
std::string readFileBytes(const std::filesystem::path& file);

// The names in a folder, sorted, so a test can say exactly what a run left there.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

}  // namespace quorvel::testing
