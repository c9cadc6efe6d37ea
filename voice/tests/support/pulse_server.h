// A private PulseAudio server for one test, in a folder of its own so parallel tests never meet:
// a null sink "speech" whose monitor feeds a virtual source "mic" (a remap of the monitor, which
// adds less delay than module-virtual-source), the default source. Audio
// played into the sink is what a client records. Works as root and as a normal user.
//
// Kinds: with_microphone (the above), without_source (no sink, no source), refusing (reached
// over loopback TCP with cookie authentication, so a client with another cookie is refused).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorvel::voice::testing {

enum class PulseKind { with_microphone, without_source, refusing };

class PulseServer {
 public:
  explicit PulseServer(const std::filesystem::path& dir, PulseKind kind = PulseKind::with_microphone);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // NAME=value entries that point a client at this server.
  std::vector<std::string> clientEnvironment() const;
  // Plays the file into the sink and returns at once; the player ends when the file has played.
  // The player keeps `buffered` of audio ahead: a short buffer starts the sound sooner, a long one
  // keeps a busy machine from leaving gaps of silence in it.
  void play(const std::filesystem::path& sound, std::chrono::milliseconds buffered = std::chrono::milliseconds(250));
  // Waits for the players started so far to finish.
  void waitForPlayers();
  // Whether a client records through a stream of that name now.
  bool recording(const std::string& stream_name) const;

 private:
  std::filesystem::path dir_;
  std::string server_;
  std::string cookie_;
  std::optional<quorvel::testing::ChildProcess> daemon_;
  std::optional<quorvel::testing::ChildProcess> keep_alive_;
  std::vector<quorvel::testing::ChildProcess> players_;
};

// A free TCP port on 127.0.0.1 at the moment of asking.
int freeLoopbackPort();

}  // namespace quorvel::voice::testing
