#include "pulse_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/process.h"

namespace quorvel::voice::testing {
namespace {

using quorvel::testing::ChildOptions;
using quorvel::testing::ChildProcess;
using quorvel::testing::Stdio;

void writeRandom(const std::filesystem::path& path, size_t bytes) {
  std::random_device source;
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(source() & 0xff));
}

// The audio programs are looked up on the test's PATH, whatever the environment they get.
std::vector<std::string> located(std::vector<std::string> argv) {
  argv[0] = quorvel::testing::findOnPath(argv[0]);
  return argv;
}

ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ChildOptions options;
  options.extra_env = env;
  options.in = Stdio::discard();
  options.out = Stdio::discard();
  options.err = Stdio::discard();
  // A test that dies without its destructors must not leave a server or player behind.
  options.die_with_parent = true;
  return ChildProcess(located(argv), std::move(options));
}

bool succeeds(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds limit) {
  quorvel::testing::ProcessOptions options;
  options.extra_env = env;
  options.time_limit = limit;
  return quorvel::testing::runProcess(located(argv), options).exit_status == 0;
}

}  // namespace

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

PulseServer::PulseServer(const std::filesystem::path& dir, PulseKind kind) : dir_(dir) {
  std::filesystem::create_directories(dir_ / "run");
  std::string script;
  if (kind == PulseKind::refusing) {
    writeRandom(dir_ / "server-cookie", 256);
    writeRandom(dir_ / "client-cookie", 256);
    cookie_ = (dir_ / "client-cookie").string();
    int port = freeLoopbackPort();
    // A local socket would let any client of the same user in; TCP has only the cookie.
    script = "load-module module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port) +
             " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=" + (dir_ / "server-cookie").string() + "\n";
    server_ = "tcp:127.0.0.1:" + std::to_string(port);
  } else {
    std::string socket = (dir_ / "native").string();
    script = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n";
    server_ = "unix:" + socket;
  }
  if (kind == PulseKind::with_microphone) {
    script +=
        "load-module module-null-sink sink_name=speech rate=16000 channels=1\n"
        "load-module module-remap-source source_name=mic master=speech.monitor channels=1\n"
        "set-default-sink speech\n"
        "set-default-source mic\n";
  }
  std::ofstream(dir_ / "server.pa") << script;
  std::string home = dir_.string();
  std::vector<std::string> env = {
      "HOME=" + home, "PULSE_RUNTIME_PATH=" + (dir_ / "run").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
      "PULSE_STATE_PATH=" + (dir_ / "state").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  daemon_.emplace(spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--disable-shm=yes", "-F", (dir_ / "server.pa").string()},
                        env));
  // Ready once a client gets through (refused counts: the server is answering).
  const auto limit = std::chrono::seconds(15);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<std::string> client = clientEnvironment();
    if (kind == PulseKind::refusing) client.back() = "PULSE_COOKIE=" + (dir_ / "server-cookie").string();
    if (succeeds({"pactl", "info"}, client, limit)) break;
    if (daemon_->poll()) throw std::runtime_error("the private PulseAudio server ended at its start");
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the private PulseAudio server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An idle null sink renders in long blocks, and a record stream opened then gets its first audio
  // over a second late; a silent low-latency player keeps the sink running as a real source does.
  if (kind == PulseKind::with_microphone) {
    keep_alive_.emplace(spawn({"pacat", "--playback", "--raw", "--latency-msec=20", "--device=speech", "--rate=16000",
                               "--channels=1", "--format=s16le", "/dev/zero"},
                              clientEnvironment()));
  }
}

PulseServer::~PulseServer() {
  keep_alive_.reset();
  players_.clear();
  // Asked to end as at the end of a session, and killed when it has not within two seconds.
  daemon_->stop(SIGTERM, std::chrono::seconds(2));
}

std::vector<std::string> PulseServer::clientEnvironment() const {
  return {"PULSE_SERVER=" + server_, "PULSE_RUNTIME_PATH=" + (dir_ / "client-run").string(),
          "PULSE_COOKIE=" + (cookie_.empty() ? (dir_ / "no-cookie").string() : cookie_)};
}

void PulseServer::play(const std::filesystem::path& sound, std::chrono::milliseconds buffered) {
  players_.push_back(
      spawn({"paplay", "--latency-msec=" + std::to_string(buffered.count()), "--device=speech", sound.string()},
            clientEnvironment()));
}

void PulseServer::waitForPlayers() {
  for (ChildProcess& player : players_) player.wait();
  players_.clear();
}

bool PulseServer::recording(const std::string& stream_name) const {
  quorvel::testing::ProcessOptions options;
  options.extra_env = clientEnvironment();
  options.time_limit = std::chrono::seconds(10);
  const std::string streams = quorvel::testing::runProcess(located({"pactl", "list", "source-outputs"}), options).out;
  return streams.find("media.name = \"" + stream_name + "\"") != std::string::npos;
}

}  // namespace quorvel::voice::testing
