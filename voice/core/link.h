// Where messages go: a connected Unix-domain stream socket, or standard output. Each message is
// one compact JSON line; a writing thread of the link's own puts the lines out in order, so
// lines never interleave and sending never waits for the peer.
//
// A peer that stops reading must not hold up the recogniser or the stop: while a "text" message
// still waits to be written, a newer "text" takes its place (it carries the whole transcript
// anyway); every other message ("done", "error", "listening", "preparing") is kept. flush waits
// for the peer to take what is queued, but not for a peer that takes nothing.
//
// Stop signals come back over the same channel: any bytes the peer writes are a stop event; the
// peer closing it (end of file or an error) ends the process at once with status 0. With the
// standard-output link they are read from standard input, since standard output cannot be read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::voice {

inline constexpr size_t kMaxSocketPathBytes = 103;

class Link {
 public:
  // Nothing when the socket cannot be made, the path is longer than 103 bytes or the
  // connection fails.
  static std::unique_ptr<Link> connect(const std::string& path);
  static std::unique_ptr<Link> standardOutput();
  // Takes the handle over (closing it once everything queued is written) when owned.
  Link(int handle, int stop_handle, bool owned);
  // Does not wait for the writing thread: one stuck on a peer that reads nothing stays stuck
  // until the process ends.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Serialises (raising nlohmann::json's error for text that is not UTF-8) and queues one line;
  // never blocks. A peer that is gone ends the process through the stop reader.
  void send(const nlohmann::json& message);

  // Waits until everything queued is written; false when the peer took no bytes for the stall
  // limit (counted from the call at the earliest) or the channel failed.
  bool flush(std::chrono::milliseconds stall_limit);

  // The descriptor stop signals are read from.
  int stopHandle() const { return stop_handle_; }

  struct Outbox;  // shared with the writing thread

 private:
  int stop_handle_;
  std::shared_ptr<Outbox> outbox_;
};

// A thread reading the link's stop channel in chunks of up to 64 bytes, on a descriptor of its
// own. The thread is detached: the process ends while it waits in read.
class StopSignal {
 public:
  explicit StopSignal(int handle);
  // Waits until at least one stop event has arrived.
  void waitForStop();
  // A stop event from inside the program: a failure or a termination request that ends the run
  // early.
  void interrupt();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;  // waits on mutex
    bool stopped = false;             // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::voice
