#include "full_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quorvel::voice::testing {

FullFifo::FullFifo(const std::filesystem::path& path) : path_(path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
  // Read and write: it stays open for writers, and the test can fill it without blocking.
  fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path.string());
  ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  const std::string filler(4096, 'f');
  while (::write(fd_, filler.data(), filler.size()) > 0) {
  }
}

FullFifo::~FullFifo() { ::close(fd_); }

}  // namespace quorvel::voice::testing
