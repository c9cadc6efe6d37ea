// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
#pragma once

#include <filesystem>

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

}  // namespace quorvel::testing
