// Sequential requests to QuorvelAEGP inside the simulated host over loopback:
//   /health: requests per second, p50 and p99 latency, the host's resident memory before and
//            after 10 000 requests;
//   /capture-frame of a 1920 × 1080 8-bit composition at maximum dimension 1024: whole-request
//            latency and the handler's own elapsed_ms.
//   /health while 64 clients without the token hold connections open mid-header (each one the
//            server drops is opened again at once), and while a /capture-frame waits for a busy
//            main thread: p50, p99 and max latency and how many got no answer within 30 s.
// Usage: aegp_http_bench [--plugin PATH] [health request count, default 10000]
//                        [count under stalling clients, default 1000]
//
//   aegp_http_bench floods [--plugin PATH] [--seconds N]: three hostile loads, each on a fresh
//   host limited to 1024 open descriptors as a desktop session is, with authorised /health
//   probed one after another for N seconds (default 10) and the quit timed at the end:
//     idle     500 clients that connect, say nothing and reconnect at once when dropped;
//     readers  four clients with the token that take 13.2 MB capture replies 8 KB every 0.25 s
//              (two) or never (two), asking again whenever a reply ends;
//     queue    64 captures waiting for a main thread that is busy for 3 s (quit right after it).
//   --plugin runs another build of the plug-in (today's main, say) in the same host.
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
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

ChildProcess startHost(const std::filesystem::path& home, const std::string& plugin) {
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
  ChildProcess host({QUORVEL_AEGP_SIMHOST, "--plugin", plugin, "--fixture", fixture.string()}, std::move(options));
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

// Keeps `count` connections open, each opened by `open` (a descriptor, or -1 when the connection
// failed); a connection the server closes is opened again at once.
class HeldConnections {
 public:
  HeldConnections(size_t count, std::function<int()> open) : open_(std::move(open)), fds_(count, -1) {
    for (int& fd : fds_) fd = open_();
    thread_ = std::thread([this] { run(); });
  }
  ~HeldConnections() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  long reopened() const { return reopened_; }

 private:
  void run() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents == 0) continue;
        ::close(fds_[i]);
        fds_[i] = open_();
        ++reopened_;
      }
    }
  }
  std::function<int()> open_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// A connection that has sent part of a header without the token.
int openStalled(uint16_t port) {
  const int fd = connectTo(port);
  const char half[] = "GET /health HTTP/1.1\r\nX-Stall: ";
  if (fd >= 0) ::send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
  return fd;
}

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

// ----- floods

struct FloodOptions {
  std::string plugin = QUORVEL_AEGP_PLUGIN;
  std::chrono::seconds seconds{10};
};

// The 1920 × 1080 composition of the sequential runs, and a grainy 4096 × 4096 one whose JPEG
// at full size and quality 0.9 makes a 13.2 MB reply.
Json floodFixture() {
  return {{"projects",
           {{{"active_item_id", 1},
             {"items",
              {{{"id", 1}, {"type", "comp"}, {"width", 1920}, {"height", 1080}, {"current_time", {1, 1}}},
               {{"id", 2}, {"type", "comp"}, {"width", 4096}, {"height", 4096}, {"noise", 1.0}}}}}}}};
}

struct Host {
  ChildProcess process;
  uint16_t port;
  std::string health;
  std::string auth;
};

Host startFloodHost(const std::filesystem::path& home, const FloodOptions& options) {
  std::filesystem::create_directories(home);
  const auto fixture = home / "fixture.json";
  std::ofstream(fixture) << floodFixture().dump();
  quorvel::testing::ChildOptions child;
  child.extra_env = {"HOME=" + home.string(), "QUORVEL_AE_AEGP_PORT=0"};
  child.in = quorvel::testing::Stdio::pipe();
  child.out = quorvel::testing::Stdio::pipe();
  ChildProcess process(
      {QUORVEL_AEGP_SIMHOST, "--plugin", options.plugin, "--fixture", fixture.string(), "--open-files", "1024"},
      std::move(child));
  if (Json::parse(readLine(process), nullptr, false).value("event", "") != "ready") {
    throw std::runtime_error("simhost did not start");
  }
  std::stringstream text;
  text << std::ifstream(home / ".quorvel" / "ae-aegp.json").rdbuf();
  const Json discovery = Json::parse(text.str());
  const std::string auth = "Authorization: Bearer " + discovery["token"].get<std::string>() + "\r\n";
  return {std::move(process), discovery["port"].get<uint16_t>(), "GET /health HTTP/1.1\r\n" + auth + "\r\n", auth};
}

std::string captureRequest(const std::string& auth, const std::string& body) {
  return "POST /capture-frame HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Authorised /health one after another for the given time.
Latencies probeFor(uint16_t port, const std::string& health, std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  return healthLatencies(port, health, 1000000, [until] { return Clock::now() < until; });
}

// The quit, from the command to the host's exit report, and the death hook's own time.
void timeQuit(Host& host, const char* what) {
  const auto t0 = Clock::now();
  host.process.write("quit\n");
  Json report;
  while (!report.is_object() || report.value("event", "") != "exit") {
    const std::optional<std::string> line = host.process.readLine(std::chrono::minutes(3));
    if (!line) break;
    report = Json::parse(*line, nullptr, false);
  }
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!report.is_object()) {
    std::printf("  %s: no exit report within 3 minutes of the quit\n", what);
    host.process.signal(SIGKILL);
  } else {
    std::printf("  %s: quit %.1f ms (death hook %.1f ms)\n", what, wall, report.value("death_hook_ms", -1.0));
  }
  host.process.waitFor(std::chrono::minutes(1));
}

// A client with the token that asks for a large capture and takes the reply 8 KB every 0.25 s,
// or never; when the reply ends (or the server cuts it off) it asks again.
class ReplyHog {
 public:
  ReplyHog(uint16_t port, std::string request, bool reads)
      : port_(port), request_(std::move(request)), reads_(reads), thread_([this] { run(); }) {}
  ~ReplyHog() {
    stop_ = true;
    thread_.join();
  }
  bool receiving() const { return receiving_; }
  long replies() const { return replies_; }

 private:
  void run() {
    while (!stop_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 8192;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        continue;
      }
      ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      char chunk[8192];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) <= 0) continue;
        receiving_ = true;
        // A client that never reads still learns of the end: the server resets the connection.
        if (!reads_ && (p.revents & (POLLERR | POLLHUP)) == 0) continue;
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
        if (reads_) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      ++replies_;
      ::close(fd);
    }
  }
  uint16_t port_;
  std::string request_;
  bool reads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> receiving_{false};
  std::atomic<long> replies_{0};
  std::thread thread_;
};

void floodIdle(const std::filesystem::path& home, const FloodOptions& options) {
  Host host = startFloodHost(home / "idle", options);
  {
    // Connections that never send a byte.
    HeldConnections idlers(500, [port = host.port] { return connectTo(port); });
    printLatencies("/health while 500 idle clients reconnect", probeFor(host.port, host.health, options.seconds));
    std::printf("  (the server dropped and the bench reopened %ld idle connections)\n", idlers.reopened());
    timeQuit(host, "500 idle clients connected");
  }
}

void floodReaders(const std::filesystem::path& home, const FloodOptions& options) {
  Host host = startFloodHost(home / "readers", options);
  const std::string capture = captureRequest(host.auth, R"({"comp_id":2,"max_dimension":4096,"quality":0.9})");
  const std::string reply = request(host.port, capture);
  std::printf("  a full-size grainy capture's reply: %.1f MB\n", static_cast<double>(reply.size()) / 1e6);
  std::vector<std::unique_ptr<ReplyHog>> hogs;
  for (bool reads : {true, true, false, false}) hogs.push_back(std::make_unique<ReplyHog>(host.port, capture, reads));
  const auto until = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < until && !std::all_of(hogs.begin(), hogs.end(), [](const auto& h) { return h->receiving(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  printLatencies("/health while four clients read 13.2 MB replies slowly or never",
                 probeFor(host.port, host.health, options.seconds));
  timeQuit(host, "four replies being read slowly or never");
  long ended = 0;
  for (const auto& h : hogs) ended += h->replies();
  std::printf("  (replies ended or cut off meanwhile: %ld)\n", ended);
}

void floodQueue(const std::filesystem::path& home, const FloodOptions& options) {
  Host host = startFloodHost(home / "queue", options);
  const std::string capture = captureRequest(host.auth, R"({"max_dimension":1024})");
  if (!host.process.write("busy 3000\n") || Json::parse(readLine(host.process)).value("event", "") != "busy") {
    throw std::runtime_error("simhost did not go busy");
  }
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    const int fd = connectTo(host.port);
    if (fd >= 0) ::send(fd, capture.data(), capture.size(), MSG_NOSIGNAL);
    waiting.push_back(fd);
  }
  printLatencies("/health while 64 captures wait for a main thread busy for 3 s",
                 probeFor(host.port, host.health, std::chrono::milliseconds(2500)));
  // The report is answered once the busy spell is over; the quit follows at once, while the
  // captures still wait their turn.
  host.process.write("report\n");
  readLine(host.process);
  timeQuit(host, "64 captures waiting");
  std::map<int, int> statuses;
  for (int fd : waiting) {
    std::string reply;
    char chunk[65536];
    for (ssize_t n; fd >= 0 && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      reply.append(chunk, static_cast<size_t>(n));
    ++statuses[reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0];
    if (fd >= 0) ::close(fd);
  }
  std::printf("  the 64 captures' answers:");
  for (const auto& [status, count] : statuses) std::printf(" %d x%d", status, count);
  std::printf(" (0: none)\n");
}

int runFloods(int argc, char** argv) {
  FloodOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--plugin") {
      options.plugin = argv[i + 1];
    } else if (flag == "--seconds") {
      options.seconds = std::chrono::seconds(std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "aegp_http_bench floods: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  const auto home = std::filesystem::temp_directory_path() / ("aegp-floods-" + std::to_string(::getpid()));
  std::printf("plug-in: %s\n", options.plugin.c_str());
  floodIdle(home, options);
  floodReaders(home, options);
  floodQueue(home, options);
  std::filesystem::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  if (argc > 1 && std::string(argv[1]) == "floods") return runFloods(argc, argv);
  std::string plugin = QUORVEL_AEGP_PLUGIN;
  if (argc > 2 && std::string(argv[1]) == "--plugin") {
    plugin = argv[2];
    argc -= 2;
    argv += 2;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int stalled_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const auto home = std::filesystem::temp_directory_path() / ("aegp-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ChildProcess host = startHost(home, plugin);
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
    HeldConnections stallers(64, [port] { return openStalled(port); });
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
