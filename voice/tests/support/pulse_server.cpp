#include "pulse_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "live_process.h"

namespace quorvel::voice::testing {
namespace {

void writeRandom(const std::filesystem::path& path, size_t bytes) {
  std::random_device source;
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(source() & 0xff));
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> env_strings = mergedEnvironment(env, {});
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies without its destructors must not leave a server or player behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_t pid = spawn(argv, env);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    script = "load-module module-native-protocol-tcp listen=127.0.0.1 port=" +
             std::to_string(port) + " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=" +
             (dir_ / "server-cookie").string() + "\n";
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
  std::vector<std::string> env = {"HOME=" + home,
                                  "PULSE_RUNTIME_PATH=" + (dir_ / "run").string(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                  "PULSE_STATE_PATH=" + (dir_ / "state").string(),
                                  "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                   "--use-pid-file=no", "--disable-shm=yes", "-F", (dir_ / "server.pa").string()},
                  env);
  // Ready once a client gets through (refused counts: the server is answering).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (true) {
    std::vector<std::string> client = clientEnvironment();
    if (kind == PulseKind::refusing) client.back() = "PULSE_COOKIE=" + (dir_ / "server-cookie").string();
    if (runToEnd({"pactl", "info"}, client) == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the private PulseAudio server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An idle null sink renders in long blocks, and a record stream opened then gets its first audio
  // over a second late; a silent low-latency player keeps the sink running as a real source does.
  if (kind == PulseKind::with_microphone) {
    keep_alive_ = spawn({"pacat", "--playback", "--raw", "--latency-msec=20", "--device=speech",
                         "--rate=16000", "--channels=1", "--format=s16le", "/dev/zero"},
                        clientEnvironment());
  }
}

PulseServer::~PulseServer() {
  if (keep_alive_ > 0) {
    ::kill(keep_alive_, SIGKILL);
    ::waitpid(keep_alive_, nullptr, 0);
  }
  for (pid_t player : players_) {
    ::kill(player, SIGKILL);
    ::waitpid(player, nullptr, 0);
  }
  ::kill(daemon_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(daemon_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::waitpid(daemon_, &status, WNOHANG) == 0) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, &status, 0);
  }
}

std::vector<std::string> PulseServer::clientEnvironment() const {
  return {"PULSE_SERVER=" + server_, "PULSE_RUNTIME_PATH=" + (dir_ / "client-run").string(),
          "PULSE_COOKIE=" + (cookie_.empty() ? (dir_ / "no-cookie").string() : cookie_)};
}

void PulseServer::play(const std::filesystem::path& sound, std::chrono::milliseconds buffered) {
  players_.push_back(spawn({"paplay", "--latency-msec=" + std::to_string(buffered.count()),
                            "--device=speech", sound.string()},
                           clientEnvironment()));
}

void PulseServer::waitForPlayers() {
  for (pid_t player : players_) ::waitpid(player, nullptr, 0);
  players_.clear();
}

}  // namespace quorvel::voice::testing
