/*
 * Plays the listening end of a Unix socket for a test, with one connection at a time. accept() has
 * to succeed before write() sends anything or readLine() receives new bytes. Bytes read past a
 * line feed wait in pending_ for the next readLine().
 */
#include "socket_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quorvel::voice::testing {

SocketPeer::SocketPeer(const std::filesystem::path& path) {
  sockaddr_un address{};
  std::string text = path.string();
  // A path as long as sun_path is refused too, which leaves room for the terminating zero that the
  // zeroed address provides.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("the test socket could not listen at " + text);
  }
}

SocketPeer::~SocketPeer() {
  hangUp();
  if (listener_ >= 0) ::close(listener_);
}

bool SocketPeer::accept(std::chrono::milliseconds limit) {
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

// Lines already in pending_ are returned first, even with no time left or after hangUp(). When the
// time runs out or the other side closes, an unfinished line stays in pending_ and the result is
// empty.
std::optional<std::string> SocketPeer::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (connection_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{connection_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(connection_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<size_t>(got));
  }
}

void SocketPeer::write(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program.
  if (connection_ >= 0) ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void SocketPeer::hangUp() {
  if (connection_ >= 0) ::close(connection_);
  // Marks the connection as closed, so a second call, such as the destructor's, does not close a
  // reused descriptor.
  connection_ = -1;
}

}  // namespace quorvel::voice::testing
