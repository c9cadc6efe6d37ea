// Standard output as a caller that stopped reading leaves it: a FIFO that is full before the
// program starts, held open by the test, which never reads it.
#pragma once

#include <filesystem>

namespace quorvel::voice::testing {

class FullFifo {
 public:
  // Makes the FIFO at the path (with the smallest buffer, one page) and fills it.
  explicit FullFifo(const std::filesystem::path& path);
  ~FullFifo();
  FullFifo(const FullFifo&) = delete;
  FullFifo& operator=(const FullFifo&) = delete;
  // For Stdio::toFile: a writer that opens it finds a reader and no room.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace quorvel::voice::testing
