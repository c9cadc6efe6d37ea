// Where messages go: a connected Unix-domain stream socket, or standard output. Each message is
// one compact JSON line written with a single write call under the link's lock, so lines from
// different threads never interleave.
//
// Stop signals come back over the same channel: any bytes the peer writes are a stop event; the
// peer closing it (end of file or an error) ends the process at once with status 0. With the
// standard-output link they are read from standard input, since standard output cannot be read.
#pragma once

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
  // Takes the handle over (closing it at the end) when owned.
  Link(int handle, int stop_handle, bool owned) : handle_(handle), stop_handle_(stop_handle), owned_(owned) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Serialises (raising nlohmann::json's error for text that is not UTF-8) and writes one line;
  // whether the write succeeded is not checked: a gone peer ends the process through the stop
  // reader.
  void send(const nlohmann::json& message);

  int handle() const { return handle_; }
  // The descriptor stop signals are read from.
  int stopHandle() const { return stop_handle_; }

 private:
  int handle_;
  int stop_handle_;
  bool owned_;
  std::mutex lock_;  // held for each write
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
