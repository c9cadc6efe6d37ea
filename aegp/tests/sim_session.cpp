#include "sim_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel::aegp::testing {
namespace {

using Clock = std::chrono::steady_clock;

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

HttpResponse parseResponse(std::string raw) {
  HttpResponse r;
  r.raw = raw;
  r.replied = !raw.empty();
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.1 200 OK"
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    r.status = std::stoi(line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.reason = line.substr(sp2 + 1);
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// A connect that gives up at the limit: against a server that does not take connections, the
// kernel would otherwise retry the handshake for minutes.
bool connectWithin(int fd, uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    connected = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    if (!connected && error != 0) errno = error;
    if (!connected && error == 0) errno = ETIMEDOUT;
  }
  ::fcntl(fd, F_SETFL, flags);
  return connected;
}

}  // namespace

SimSession::SimSession(const SimLaunch& launch) {
  // A host that died must fail the test through a write error, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path fixture_path = home_.path() / "fixture.json";
  std::ofstream(fixture_path) << launch.fixture.dump();
  if (launch.before_start) launch.before_start(home_.path());

  std::vector<std::string> argv = {QUORVEL_AEGP_SIMHOST, "--plugin", QUORVEL_AEGP_PLUGIN, "--fixture",
                                   fixture_path.string()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("QUORVEL_AE_AEGP_PORT=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home_.path().string());
  if (launch.port_env) env.push_back("QUORVEL_AE_AEGP_PORT=" + *launch.port_env);

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  const Json ready = readLine();
  if (ready.value("event", "") != "ready") throw std::runtime_error("simhost did not start: " + ready.dump());
}

SimSession::~SimSession() {
  if (pid_ > 0 && exit_status_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string SimSession::discoveryText() const {
  std::ifstream in(discoveryPath(), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json SimSession::discovery() const { return Json::parse(discoveryText(), nullptr, false); }

uint16_t SimSession::port() const {
  const Json d = discovery();
  if (!d.is_object() || !d.contains("port")) throw std::runtime_error("no discovery file");
  return d["port"].get<uint16_t>();
}

std::string SimSession::token() const { return discovery().value("token", ""); }

void SimSession::sendCommand(const std::string& line) { writeAll(stdin_fd_, line + "\n"); }

Json SimSession::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      const std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return Json::parse(line, nullptr, false);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("simhost gave no answer in time");
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("simhost closed its output");
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

Json SimSession::command(const std::string& line) {
  sendCommand(line);
  return readLine();
}

Json SimSession::waitForExit(std::chrono::milliseconds limit) {
  Json report;
  try {
    // The exit report is the host's last line.
    for (;;) {
      report = readLine(limit);
      if (report.value("event", "") == "exit") break;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "simhost did not quit: " << e.what();
    return Json();
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_EQ(exit_status_, 0) << "the host ended badly (a sanitizer report is on standard error)";
  return report;
}

Json SimSession::quit(std::chrono::milliseconds limit) {
  sendCommand("quit");
  return waitForExit(limit);
}

Json SimSession::terminate(std::chrono::milliseconds limit) {
  ::kill(pid_, SIGTERM);
  return waitForExit(limit);
}

Json SimSession::closeInput(std::chrono::milliseconds limit) {
  ::close(stdin_fd_);
  stdin_fd_ = -1;
  return waitForExit(limit);
}

HttpResponse SimSession::get(const std::string& target) { return sendRaw(port(), requestText("GET", target, token())); }

HttpResponse SimSession::post(const std::string& target, const std::string& body) {
  return sendRaw(port(), requestText("POST", target, token(), body));
}

std::string requestText(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body, const std::vector<std::string>& extra_headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  for (const auto& h : extra_headers) text += h + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

RawConnection::RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  connected_ = fd_ >= 0 && connectWithin(fd_, port, std::chrono::seconds(10));
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

bool RawConnection::serverActed() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::string RawConnection::readToClose(Clock::time_point& closed_at, std::chrono::milliseconds limit) {
  std::string all;
  const auto deadline = Clock::now() + limit;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  closed_at = Clock::now();
  return all;
}

std::string RawConnection::readToClose(std::chrono::milliseconds limit) {
  Clock::time_point ignored;
  return readToClose(ignored, limit);
}

HttpResponse parseRawResponse(const std::string& raw) { return parseResponse(raw); }

HttpResponse sendRaw(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!connectWithin(fd, port, limit)) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("no end of response in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;  // closed (or reset after an early answer)
    raw.append(chunk, static_cast<size_t>(n));
  }
  return parseResponse(raw);
}

void expectCleanExit(const Json& r) {
  ASSERT_TRUE(r.is_object()) << "no exit report";
  EXPECT_EQ(r["faults"], Json::array()) << r.dump();
  EXPECT_EQ(r["suites_held"], 0) << "suites not released";
  EXPECT_EQ(r["mem_handles_live"], 0) << "memory handles not freed";
  EXPECT_EQ(r["render_options_live"], 0) << "render options not disposed";
  EXPECT_EQ(r["receipts_live"], 0) << "frames not checked in";
}

}  // namespace quorvel::aegp::testing
