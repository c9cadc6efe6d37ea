// Test side of the plug-in: starts the simulated host with the built plug-in in a private HOME,
// talks to its command channel, and speaks HTTP to the plug-in over real loopback sockets, as
// the automation host does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorvel::aegp::testing {

using Json = nlohmann::json;

struct SimLaunch {
  Json fixture = Json::object();
  std::vector<std::string> args;  // extra simhost arguments (--missing-suite NAME ...)
  // QUORVEL_AE_AEGP_PORT; "0" (any free port) unless a test is about the port, nullopt unsets it.
  std::optional<std::string> port_env = "0";
  std::function<void(const std::filesystem::path& home)> before_start;  // prepares the private HOME
};

struct HttpResponse {
  bool replied = false;  // false: the connection closed without a byte
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string raw;
  Json json() const { return Json::parse(body, nullptr, false); }
};

class SimSession {
 public:
  explicit SimSession(const SimLaunch& launch = {});
  ~SimSession();
  SimSession(const SimSession&) = delete;
  SimSession& operator=(const SimSession&) = delete;

  pid_t pid() const { return host_->pid(); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path discoveryPath() const { return home_.path() / ".quorvel" / "ae-aegp.json"; }
  // The discovery file's text ("" when absent) and its parsed object.
  std::string discoveryText() const;
  Json discovery() const;
  uint16_t port() const;
  std::string token() const;

  // A command line on the host's standard input; its one-line JSON answer.
  Json command(const std::string& line);
  void sendCommand(const std::string& line);
  Json readLine(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Ends the host (quit command, SIGTERM, or closing its input) and returns its exit report;
  // fails the test when the host does not end within the limit.
  Json quit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  Json terminate(std::chrono::milliseconds limit = std::chrono::seconds(20));
  Json closeInput(std::chrono::milliseconds limit = std::chrono::seconds(20));
  int exitStatus() const { return exit_status_; }

  // An authorised request with the session's token.
  HttpResponse get(const std::string& target);
  HttpResponse post(const std::string& target, const std::string& body);

 private:
  Json waitForExit(std::chrono::milliseconds limit);

  quorvel::testing::TempDir home_;
  std::optional<quorvel::testing::ChildProcess> host_;  // goes before the HOME it runs in
  int exit_status_ = -1;
};

// One client connection to 127.0.0.1:port, driven by hand: send part of a request, see whether
// the server has said or closed anything yet, read to the end.
class RawConnection {
 public:
  // receive_buffer above 0 shrinks the client's receive buffer before connecting, so a large
  // reply cannot be taken by the kernels on its behalf.
  explicit RawConnection(uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }
  void send(const std::string& bytes);
  // True once the server has sent bytes or closed; does not wait.
  bool serverActed() const;
  // Everything until the server closes (at most `limit`), and when it closed.
  std::string readToClose(std::chrono::steady_clock::time_point& closed_at,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string readToClose(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the server sent until `marker` has arrived (or it closed, or the limit passed).
  std::string readUntil(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends the bytes to 127.0.0.1:port and reads until the server closes the connection.
HttpResponse sendRaw(uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
std::string requestText(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body = "", const std::vector<std::string>& extra_headers = {});

// The bytes a server sent, read as one HTTP response.
HttpResponse parseRawResponse(const std::string& raw);

// Fails the test when the report shows host calls off the main thread or resources left over
// after the plug-in's death hook.
void expectCleanExit(const Json& exit_report);

}  // namespace quorvel::aegp::testing
