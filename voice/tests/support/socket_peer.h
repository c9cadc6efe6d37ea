// The automation host's side of the link: a Unix-domain stream socket listening at a path, one
// accepted connection, lines read with a time limit, bytes written back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::voice::testing {

class SocketPeer {
 public:
  explicit SocketPeer(const std::filesystem::path& path);
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // Waits for the program to connect.
  bool accept(std::chrono::milliseconds limit);
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  void write(const std::string& bytes);
  // Closes the accepted connection.
  void hangUp();

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::string pending_;
};

}  // namespace quorvel::voice::testing
