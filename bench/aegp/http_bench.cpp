// Sequential requests to QuorvelAEGP inside the simulated host over loopback:
//   /health: requests per second, p50 and p99 latency, the host's resident memory before and
//            after 10 000 requests;
//   /capture-frame of a 1920 × 1080 8-bit composition at maximum dimension 1024: whole-request
//            latency and the handler's own elapsed_ms.
// Usage: aegp_http_bench [health request count, default 10000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Host {
  pid_t pid = -1;
  int to_host = -1;
  int from_host = -1;
};

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

Host startHost(const std::filesystem::path& home) {
  const auto fixture = home / "fixture.json";
  std::ofstream(fixture) << Json{{"projects",
                                  Json::array({{{"active_item_id", 1},
                                                {"items", Json::array({{{"id", 1},
                                                                        {"type", "comp"},
                                                                        {"name", "HD"},
                                                                        {"width", 1920},
                                                                        {"height", 1080},
                                                                        {"world_bits", 8},
                                                                        {"bg_color", {0.2, 0.2, 0.2}},
                                                                        {"current_time", {1, 1}}}})}}})}}
                                .dump();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Host h;
  h.pid = ::fork();
  if (h.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUORVEL_AE_AEGP_PORT", "0", 1);
    ::execl(QUORVEL_AEGP_SIMHOST, QUORVEL_AEGP_SIMHOST, "--plugin", QUORVEL_AEGP_PLUGIN, "--fixture",
            fixture.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  h.to_host = in[1];
  h.from_host = out[0];
  if (Json::parse(readLine(h.from_host), nullptr, false).value("event", "") != "ready") {
    throw std::runtime_error("simhost did not start");
  }
  return h;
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
  const auto home = std::filesystem::temp_directory_path() / ("aegp-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  Host host = startHost(home);
  std::stringstream text;
  text << std::ifstream(home / ".quorvel" / "ae-aegp.json").rdbuf();
  const Json discovery = Json::parse(text.str());
  const uint16_t port = discovery["port"];
  const std::string auth = "Authorization: Bearer " + discovery["token"].get<std::string>() + "\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + auth + "\r\n";

  for (int i = 0; i < 200; ++i) request(port, health);  // warm up
  const long rss_before = residentKb(host.pid);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (request(port, health).rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("health failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_after = residentKb(host.pid);
  std::printf("/health x%d sequential: %.0f req/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", count, count / seconds,
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  std::printf("simhost resident memory: %ld kB before, %ld kB after (%+ld kB)\n", rss_before, rss_after,
              rss_after - rss_before);

  const std::string body = R"({"max_dimension":1024})";
  const std::string capture = "POST /capture-frame HTTP/1.1\r\n" + auth +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> whole, handler;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    const std::string reply = request(port, capture);
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const Json j = Json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    if (j.value("width", 0) != 960) throw std::runtime_error("unexpected capture: " + reply.substr(0, 200));
    handler.push_back(j["elapsed_ms"].get<double>());
  }
  std::printf("/capture-frame 1920x1080 -> 960x540 x100: whole request p50 %.2f ms, p99 %.2f ms; "
              "handler elapsed_ms p50 %.2f ms\n",
              percentile(whole, 0.5), percentile(whole, 0.99), percentile(handler, 0.5));

  const char quit[] = "quit\n";
  if (::write(host.to_host, quit, sizeof quit - 1) < 0) ::kill(host.pid, SIGTERM);
  int status = 0;
  ::waitpid(host.pid, &status, 0);
  std::filesystem::remove_all(home);
  return 0;
}
