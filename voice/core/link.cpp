#include "core/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace quorvel::voice {

std::unique_ptr<Link> Link::connect(const std::string& path) {
  sockaddr_un address{};
  static_assert(sizeof(address.sun_path) > kMaxSocketPathBytes);
  if (path.empty() || path.size() > kMaxSocketPathBytes) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int status = 0;
  do {
    status = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (status < 0 && errno == EINTR);
  if (status < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Link>(fd, fd, true);
}

std::unique_ptr<Link> Link::standardOutput() { return std::make_unique<Link>(STDOUT_FILENO, STDIN_FILENO, false); }

Link::~Link() {
  if (owned_) ::close(handle_);
}

void Link::send(const nlohmann::json& message) {
  std::string line = message.dump() + "\n";
  std::lock_guard<std::mutex> hold(lock_);
  [[maybe_unused]] ssize_t written = ::write(handle_, line.data(), line.size());
}

StopSignal::StopSignal(int handle) : state_(std::make_shared<State>()) {
  // The reader keeps its own descriptor of the channel until the process ends: the link closing
  // its handle on the way out must not look like the peer hanging up (which ends with status 0).
  int own = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(errno, std::generic_category(), "stop signal");
  std::thread([handle = own, state = state_] {
    char chunk[64];
    while (true) {
      ssize_t got = ::read(handle, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) std::_Exit(0);
      {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->stopped = true;
      }
      state->arrived.notify_all();
    }
  }).detach();
}

void StopSignal::waitForStop() {
  std::unique_lock<std::mutex> hold(state_->mutex);
  state_->arrived.wait(hold, [this] { return state_->stopped; });
}

}  // namespace quorvel::voice

namespace quorvel::voice {

void StopSignal::interrupt() {
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->stopped = true;
  }
  state_->arrived.notify_all();
}

}  // namespace quorvel::voice
