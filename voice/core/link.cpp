#include "core/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/model_store.h"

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

struct Link::Outbox {
  struct Line {
    std::string bytes;
    bool replaceable;  // a "text": a newer one may take its place while it waits
  };
  std::mutex mutex;
  std::condition_variable changed;                      // waits on mutex
  std::deque<Line> waiting;                             // guarded by mutex
  bool writing = false;                                 // guarded by mutex: a line is being written
  bool failed = false;                                  // guarded by mutex: the channel refused a write
  bool closing = false;                                 // guarded by mutex: the link is gone
  std::chrono::steady_clock::time_point last_progress;  // guarded by mutex
};

namespace {

// Writes the line in pieces, so that progress is seen even when the peer reads slowly; false
// when the channel fails.
bool writeLine(int handle, const std::string& bytes, Link::Outbox& outbox) {
  constexpr size_t kPiece = 4096;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(handle, bytes.data() + done, std::min(kPiece, bytes.size() - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
    std::lock_guard<std::mutex> hold(outbox.mutex);
    outbox.last_progress = std::chrono::steady_clock::now();
  }
  return true;
}

}  // namespace

Link::Link(int handle, int stop_handle, bool owned) : stop_handle_(stop_handle), outbox_(std::make_shared<Outbox>()) {
  // Detached, holding the outbox: the process may end while it waits on a peer that reads nothing.
  std::thread([handle, owned, outbox = outbox_] {
    std::unique_lock<std::mutex> hold(outbox->mutex);
    while (true) {
      outbox->changed.wait(hold, [&] { return !outbox->waiting.empty() || outbox->closing; });
      if (outbox->waiting.empty()) break;
      Outbox::Line line = std::move(outbox->waiting.front());
      outbox->waiting.pop_front();
      outbox->writing = true;
      outbox->last_progress = std::chrono::steady_clock::now();
      hold.unlock();
      bool wrote = outbox->failed ? false : writeLine(handle, line.bytes, *outbox);
      hold.lock();
      outbox->writing = false;
      if (!wrote) outbox->failed = true;
      outbox->changed.notify_all();
    }
    hold.unlock();
    if (owned) ::close(handle);
  }).detach();
}

Link::~Link() {
  {
    std::lock_guard<std::mutex> hold(outbox_->mutex);
    outbox_->closing = true;
  }
  outbox_->changed.notify_all();
}

void Link::send(const nlohmann::json& message) {
  std::string line = message.dump() + "\n";
  const bool replaceable = message.is_object() && message.contains("type") && message["type"] == "text";
  {
    std::lock_guard<std::mutex> hold(outbox_->mutex);
    if (outbox_->failed) return;
    if (replaceable && !outbox_->waiting.empty() && outbox_->waiting.back().replaceable) {
      outbox_->waiting.back().bytes = std::move(line);
    } else {
      outbox_->waiting.push_back({std::move(line), replaceable});
    }
  }
  outbox_->changed.notify_all();
}

bool Link::flush(std::chrono::milliseconds stall_limit) {
  const auto called = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(outbox_->mutex);
  while ((!outbox_->waiting.empty() || outbox_->writing) && !outbox_->failed) {
    const auto deadline = std::max(called, outbox_->last_progress) + stall_limit;
    if (outbox_->changed.wait_until(hold, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= std::max(called, outbox_->last_progress) + stall_limit) {
      return false;
    }
  }
  return !outbox_->failed;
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
      if (got <= 0) {
        // The peer hung up: the process ends at once, with nothing half-installed left behind.
        removeStagingFolders();
        std::_Exit(0);
      }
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
