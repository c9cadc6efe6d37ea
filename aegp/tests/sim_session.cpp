/*
 * Runs the simulated host as a child process in a private home directory and gives tests two ways
 * to drive it: command lines answered by JSON lines over its pipes, and HTTP over loopback
 * sockets. The constructor returns once the host has reported that it is ready. For HTTP, get()
 * and post() take the port and token from the discovery file under that home, build the request
 * text and hand it to sendRaw(), which parses the reply once the server closes. The three ways of
 * ending the host meet in waitForExit(), whose report expectCleanExit() can then check.
 */
#include "sim_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::aegp::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Splits at the first blank line. Without one, just raw and replied are filled in and status stays
// 0. The body is whatever follows, with no check against Content-Length and no decoding of chunks.
HttpResponse parseResponse(std::string raw) {
  HttpResponse r;
  r.raw = raw;
  r.replied = !raw.empty();
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // getline cuts at the line feed, so the carriage return is still there, except on the last
  // header line, where the cut at head_end has already removed it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.1 200 OK"
  const size_t sp1 = line.find(' ');
  // If there was no first space, sp1 + 1 wraps to 0 and this search fails too, so the test below
  // rejects the line.
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    // For "HTTP/1.1 200 OK", sp1 is 8 and sp2 is 12, so the three characters from 9 give 200 and
    // the rest from 13 gives "OK".
    r.status = std::stoi(line.substr(sp1 + 1, sp2 - sp1 - 1));
    r.reason = line.substr(sp2 + 1);
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative values, hence the cast through unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A header that appears twice keeps its last value.
    r.headers[name] = value;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// A connect that gives up at the limit: against a server that does not take connections, the
// kernel would otherwise retry the handshake for minutes.
bool connectWithin(int fd, uint16_t port, std::chrono::milliseconds limit) {
  // On failure errno holds the reason, which sendRaw() puts in its message. The socket is
  // non-blocking just for the handshake; its old flags come back at the end.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The handshake is still running. The socket turns writable when it finishes, well or badly, so
  // SO_ERROR has to tell which: a refused connection leaves ECONNREFUSED there. If poll runs out
  // of time, error is still 0 and ETIMEDOUT is reported.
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
  const std::filesystem::path fixture_path = home_.path() / "fixture.json";
  // The temporary stream closes at the end of this statement, so the fixture is written out before
  // the host starts.
  std::ofstream(fixture_path) << launch.fixture.dump();
  if (launch.before_start) launch.before_start(home_.path());

  std::vector<std::string> argv = {QUORVEL_AEGP_SIMHOST, "--plugin", QUORVEL_AEGP_PLUGIN, "--fixture",
                                   fixture_path.string()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());

  quorvel::testing::ChildOptions options;
  options.extra_env = {"HOME=" + home_.path().string()};
  // Drops a port inherited from the environment of the test run, so that launch.port_env alone
  // decides.
  options.unset_env = {"QUORVEL_AE_AEGP_PORT"};
  if (launch.port_env) options.extra_env.push_back("QUORVEL_AE_AEGP_PORT=" + *launch.port_env);
  // Standard error stays the test's, so a sanitizer report from the host shows in its log.
  options.in = quorvel::testing::Stdio::pipe();
  options.out = quorvel::testing::Stdio::pipe();
  host_.emplace(std::move(argv), std::move(options));
  const Json ready = readLine();
  if (ready.value("event", "") != "ready") throw std::runtime_error("simhost did not start: " + ready.dump());
}

SimSession::~SimSession() = default;

std::string SimSession::discoveryText() const {
  std::ifstream in(discoveryPath(), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parsing without exceptions: an absent or half-written file gives a discarded value, for which
// is_object() is false.
Json SimSession::discovery() const { return Json::parse(discoveryText(), nullptr, false); }

uint16_t SimSession::port() const {
  const Json d = discovery();
  if (!d.is_object() || !d.contains("port")) throw std::runtime_error("no discovery file");
  return d["port"].get<uint16_t>();
}

std::string SimSession::token() const { return discovery().value("token", ""); }

void SimSession::sendCommand(const std::string& line) {
  // A host that died must fail the test through this error, not end the test program.
  if (!host_->write(line + "\n")) throw std::runtime_error("simhost no longer reads its input");
}

// A line that is not JSON comes back as a discarded value. No line at all throws, with
// outputEnded() telling a closed pipe from a slow host.
Json SimSession::readLine(std::chrono::milliseconds limit) {
  const std::optional<std::string> line = host_->readLine(limit);
  if (line) return Json::parse(*line, nullptr, false);
  if (host_->outputEnded()) throw std::runtime_error("simhost closed its output");
  throw std::runtime_error("simhost gave no answer in time");
}

// Takes the next output line as the answer, so answers to earlier sendCommand() calls must have
// been read first.
Json SimSession::command(const std::string& line) {
  sendCommand(line);
  return readLine();
}

// Lines before the exit report are skipped. The limit applies afresh to each line read and again
// to the wait for the process. Failures are recorded in the test, not thrown; without a report the
// result is null, which expectCleanExit() rejects.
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
  const std::optional<quorvel::testing::ExitStatus> status = host_->waitFor(limit);
  if (!status) {
    ADD_FAILURE() << "simhost sent its exit report but did not end";
    return report;
  }
  // Until this point exitStatus() returns -1.
  exit_status_ = status->shellStatus();
  EXPECT_EQ(exit_status_, 0) << "the host ended badly (a sanitizer report is on standard error)";
  return report;
}

Json SimSession::quit(std::chrono::milliseconds limit) {
  // command() would take the next line for the exit report, even if the host printed something
  // else first.
  sendCommand("quit");
  return waitForExit(limit);
}

Json SimSession::terminate(std::chrono::milliseconds limit) {
  host_->signal(SIGTERM);
  return waitForExit(limit);
}

Json SimSession::closeInput(std::chrono::milliseconds limit) {
  host_->closeInput();
  return waitForExit(limit);
}

HttpResponse SimSession::get(const std::string& target) { return sendRaw(port(), requestText("GET", target, token())); }

HttpResponse SimSession::post(const std::string& target, const std::string& body) {
  return sendRaw(port(), requestText("POST", target, token(), body));
}

// An empty token leaves out the Authorization header, which allows unauthorised requests. Extra
// headers are passed without their line ending.
std::string requestText(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body, const std::vector<std::string>& extra_headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  for (const auto& h : extra_headers) text += h + "\r\n";
  // A POST with no body still states "Content-Length: 0", while a GET with no body has no such
  // header.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

RawConnection::RawConnection(uint16_t port, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // TCP agrees its window scale during the handshake, so the size must be set before connecting.
  if (fd_ >= 0 && receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Failure does not throw here; callers ask connected().
  connected_ = fd_ >= 0 && connectWithin(fd_, port, std::chrono::seconds(10));
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Takes no bytes off the socket, so a later read still gets them. Poll reports POLLHUP and POLLERR
// without being asked.
bool RawConnection::serverActed() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::string RawConnection::readToClose(Clock::time_point& closed_at, std::chrono::milliseconds limit) {
  std::string all;
  const auto deadline = Clock::now() + limit;
  char chunk[65536];
  for (;;) {
    // Worked out anew each round, so a server that trickles bytes cannot stretch the limit. Less
    // than a millisecond left rounds down to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  // Also set when the limit passes, so the time alone does not prove a close.
  closed_at = Clock::now();
  return all;
}

std::string RawConnection::readUntil(const std::string& marker, std::chrono::milliseconds limit) {
  std::string all;
  const auto deadline = Clock::now() + limit;
  char chunk[4096];
  // Searches all the text so far, so a marker split over two reads is found. Bytes that arrived
  // after the marker are returned too and are gone for later reads.
  while (all.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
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
  // Closes the socket on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!connectWithin(fd, port, limit)) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take part of the data: if 60 of 100 bytes go, the next round sends 40 from
    // offset 60.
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
    // A timeout or an interrupted poll goes back to the check above, which throws once no time is
    // left.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;  // closed (or reset after an early answer)
    raw.append(chunk, static_cast<size_t>(n));
  }
  return parseResponse(raw);
}

void expectCleanExit(const Json& r) {
  // ASSERT leaves just this function, not the calling test. It must come first, because the
  // lookups below need an object that holds these keys.
  ASSERT_TRUE(r.is_object()) << "no exit report";
  EXPECT_EQ(r["faults"], Json::array()) << r.dump();
  EXPECT_EQ(r["suites_held"], 0) << "suites not released";
  EXPECT_EQ(r["mem_handles_live"], 0) << "memory handles not freed";
  EXPECT_EQ(r["render_options_live"], 0) << "render options not disposed";
  EXPECT_EQ(r["receipts_live"], 0) << "frames not checked in";
}

}  // namespace quorvel::aegp::testing
