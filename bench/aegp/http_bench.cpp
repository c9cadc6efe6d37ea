// Sequential requests to QuorvelAEGP inside the simulated host over loopback:
//   /health: requests per second, p50 and p99 latency, the host's resident memory before and
//            after 10 000 requests;
//   /capture-frame of a 1920 × 1080 8-bit composition at maximum dimension 1024: whole-request
//            latency and the handler's own elapsed_ms.
//   /health while 64 clients without the token hold connections open mid-header (each one the
//            server drops is opened again at once), and while a /capture-frame waits for a busy
//            main thread: p50, p99 and max latency and how many got no answer within 30 s.
// Usage: aegp_http_bench [health request count, default 10000] [count under stalling clients,
//                        default 1000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using quorvel::testing::ChildProcess;

// The host's next line on its command channel; "" when it sent none within a minute.
std::string readLine(ChildProcess& host) { return host.readLine(std::chrono::minutes(1)).value_or(""); }

ChildProcess startHost(const std::filesystem::path& home) {
  const auto fixture = home / "fixture.json";
  std::ofstream(fixture) << Json{{"projects", Json::array({{{"active_item_id", 1},
                                                            {"items", Json::array({{{"id", 1},
                                                                                    {"type", "comp"},
                                                                                    {"name", "HD"},
                                                                                    {"width", 1920},
                                                                                    {"height", 1080},
                                                                                    {"world_bits", 8},
                                                                                    {"bg_color", {0.2, 0.2, 0.2}},
                                                                                    {"current_time", {1, 1}}}})}}})}}
                                .dump();
  quorvel::testing::ChildOptions options;
  options.extra_env = {"HOME=" + home.string(), "QUORVEL_AE_AEGP_PORT=0"};
  options.in = quorvel::testing::Stdio::pipe();
  options.out = quorvel::testing::Stdio::pipe();
  ChildProcess host({QUORVEL_AEGP_SIMHOST, "--plugin", QUORVEL_AEGP_PLUGIN, "--fixture", fixture.string()},
                    std::move(options));
  if (Json::parse(readLine(host), nullptr, false).value("event", "") != "ready") {
    throw std::runtime_error("simhost did not start");
  }
  return host;
}

std::string request(uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reply, or empty when the server has not finished answering within `limit`.
std::string requestWithin(uint16_t port, const std::string& text, std::chrono::milliseconds limit) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  const auto deadline = Clock::now() + limit;
  std::string reply;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      reply.clear();
      break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Keeps `count` connections open, each having sent part of a header without the token; a
// connection the server closes is opened again at once.
class Stallers {
 public:
  Stallers(uint16_t port, size_t count) : port_(port), fds_(count, -1) {
    for (int& fd : fds_) fd = open();
    thread_ = std::thread([this] { run(); });
  }
  ~Stallers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  long reopened() const { return reopened_; }

 private:
  int open() {
    const int fd = connectTo(port_);
    const char half[] = "GET /health HTTP/1.1\r\nX-Stall: ";
    if (fd >= 0) ::send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
    return fd;
  }
  void run() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents == 0) continue;
        ::close(fds_[i]);
        fds_[i] = open();
        ++reopened_;
      }
    }
  }
  uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

struct Latencies {
  std::vector<double> ms;
  int unanswered = 0;
};

Latencies healthLatencies(
    uint16_t port, const std::string& health, int count,
    const std::function<bool()>& keep_going = [] { return true; }) {
  Latencies l;
  for (int i = 0; i < count && keep_going(); ++i) {
    const auto t0 = Clock::now();
    if (requestWithin(port, health, std::chrono::seconds(30)).rfind("HTTP/1.1 200", 0) != 0) {
      ++l.unanswered;
      continue;
    }
    l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return l;
}

double percentile(std::vector<double> v, double p);

void printLatencies(const char* what, const Latencies& l) {
  if (l.ms.empty()) {
    std::printf("%s: no answer at all (%d requests)\n", what, l.unanswered);
    return;
  }
  std::printf("%s: %zu answered, p50 %.3f ms, p99 %.3f ms, max %.3f ms; %d without an answer in 30 s\n", what,
              l.ms.size(), percentile(l.ms, 0.5), percentile(l.ms, 0.99), percentile(l.ms, 1.0), l.unanswered);
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int stalled_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const auto home = std::filesystem::temp_directory_path() / ("aegp-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ChildProcess host = startHost(home);
  std::stringstream text;
  text << std::ifstream(home / ".quorvel" / "ae-aegp.json").rdbuf();
  const Json discovery = Json::parse(text.str());
  const uint16_t port = discovery["port"];
  const std::string auth = "Authorization: Bearer " + discovery["token"].get<std::string>() + "\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + auth + "\r\n";

  for (int i = 0; i < 200; ++i) request(port, health);  // warm up
  const long rss_before = residentKb(host.pid());
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (request(port, health).rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("health failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_after = residentKb(host.pid());
  std::printf("/health x%d sequential: %.0f req/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", count, count / seconds,
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  std::printf("simhost resident memory: %ld kB before, %ld kB after (%+ld kB)\n", rss_before, rss_after,
              rss_after - rss_before);

  const std::string body = R"({"max_dimension":1024})";
  const std::string capture =
      "POST /capture-frame HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> whole, handler;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    const std::string reply = request(port, capture);
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const Json j = Json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    if (j.value("width", 0) != 960) throw std::runtime_error("unexpected capture: " + reply.substr(0, 200));
    handler.push_back(j["elapsed_ms"].get<double>());
  }
  std::printf(
      "/capture-frame 1920x1080 -> 960x540 x100: whole request p50 %.2f ms, p99 %.2f ms; "
      "handler elapsed_ms p50 %.2f ms\n",
      percentile(whole, 0.5), percentile(whole, 0.99), percentile(handler, 0.5));

  {
    Stallers stallers(port, 64);
    const Latencies l = healthLatencies(port, health, stalled_count);
    printLatencies("/health with 64 clients stalled mid-header", l);
    std::printf("  (the server dropped and the bench reopened %ld stalled connections)\n", stallers.reopened());
  }

  // A capture queued behind a main thread that is busy for 3 s; /health meanwhile.
  if (!host.write("busy 3000\n") || Json::parse(readLine(host)).value("event", "") != "busy") {
    throw std::runtime_error("simhost did not go busy");
  }
  std::atomic<bool> capture_done{false};
  std::thread waiting([&] {
    requestWithin(port, capture, std::chrono::seconds(30));
    capture_done = true;
  });
  const Latencies during = healthLatencies(port, health, 100000, [&] { return !capture_done; });
  waiting.join();
  printLatencies("/health while a capture waits for a busy main thread", during);

  if (!host.write("quit\n")) host.signal(SIGTERM);
  host.waitFor(std::chrono::minutes(1));
  std::filesystem::remove_all(home);
  return 0;
}
