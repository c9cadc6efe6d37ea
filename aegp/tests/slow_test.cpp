// Cases that take seconds: the server's request deadline and quitting with work in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sim_session.h"

namespace quorvel::aegp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes, and when it closed.
  std::string readToClose(Clock::time_point& closed_at) {
    std::string all;
    char chunk[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    closed_at = Clock::now();
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(AegpDeadline, HalfARequestIsDroppedAfterTwoSecondsWithoutAReply) {
  SimSession host;
  for (const std::string& half : {std::string("GET /health HTTP/1.1\r\nAuthorization: Bearer "),
                                 requestText("GET", "/health", host.token(), "", {"Content-Length: 10"}) + "abc"}) {
    Connection c(host.port());
    ASSERT_TRUE(c.connected());
    const auto start = Clock::now();
    c.send(half);
    Clock::time_point closed;
    const std::string reply = c.readToClose(closed);
    EXPECT_EQ(reply, "");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(closed - start).count();
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 4000);
  }
  // A slow client that keeps sending still meets the one deadline for the whole request.
  {
    Connection c(host.port());
    const auto start = Clock::now();
    auto trickle = std::async(std::launch::async, [&] {
      for (int i = 0; i < 30; ++i) {
        c.send("X-Slow: 1\r\n");
        std::this_thread::sleep_for(100ms);
      }
    });
    c.send("GET /health HTTP/1.1\r\n");
    Clock::time_point closed;
    EXPECT_EQ(c.readToClose(closed), "");
    trickle.wait();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(closed - start).count(), 3000);
  }
  EXPECT_EQ(host.get("/health").status, 200);
  expectCleanExit(host.quit());
}

TEST(AegpShutdownInFlight, QuittingWhileARequestIsHalfReadEndsAtOnce) {
  SimSession host;
  Connection c(host.port());
  ASSERT_TRUE(c.connected());
  c.send("GET /health HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);  // the server thread is now inside the request reader
  const auto start = Clock::now();
  const Json report = host.quit();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LT(took, 1500) << "the wake pipe stops the reader without waiting out its deadline";
  expectCleanExit(report);
  Clock::time_point closed;
  EXPECT_EQ(c.readToClose(closed), "");
  EXPECT_FALSE(std::filesystem::exists(host.discoveryPath()));
}

}  // namespace
}  // namespace quorvel::aegp::testing
