// Cases that take seconds: the server's request deadline and quitting with work in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sim_session.h"

namespace quorvel::aegp::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AegpDeadline, HalfARequestIsDroppedAfterTwoSecondsWithoutAReply) {
  SimSession host;
  for (const std::string& half : {std::string("GET /health HTTP/1.1\r\nAuthorization: Bearer "),
                                  requestText("GET", "/health", host.token(), "", {"Content-Length: 10"}) + "abc"}) {
    RawConnection c(host.port());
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
    RawConnection c(host.port());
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
  RawConnection c(host.port());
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

Json oneComp() {
  return {{"projects",
           {{{"active_item_id", 1},
             {"items", {{{"id", 1}, {"type", "comp"}, {"name", "Main"}, {"width", 320}, {"height", 240}}}}}}},
          {"render_queue", {{"items", {{{"comp_id", 1}, {"status", 2}}}}}}};
}

struct DispatchCase {
  std::string name;
  std::function<HttpResponse(SimSession&)> request;
  int timeout_ms;
  std::string host_call;  // made by the task when it runs
};

const std::vector<DispatchCase>& dispatchCases() {
  static const std::vector<DispatchCase> cases = {
      {"render queue", [](SimSession& h) { return h.get("/render-queue"); }, 5000, "AEGP_GetNumRQItems"},
      {"capture frame", [](SimSession& h) { return h.post("/capture-frame", "{}"); }, 15000,
       "AEGP_RenderAndCheckoutFrame"},
  };
  return cases;
}

TEST(AegpDispatch, ABusyMainThreadTimesTheRequestOutAndTheTaskIsLaterSkipped) {
  for (const auto& c : dispatchCases()) {
    SCOPED_TRACE(c.name);
    SimLaunch launch;
    launch.fixture = oneComp();
    SimSession host(launch);
    host.sendCommand("busy " + std::to_string(c.timeout_ms + 1500));
    ASSERT_EQ(host.readLine()["event"], "busy");
    const auto start = Clock::now();
    const HttpResponse r = c.request(host);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.reason, "Gateway Timeout");
    EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "Timed out waiting for After Effects main thread"}}));
    EXPECT_GE(waited, c.timeout_ms - 50);
    EXPECT_LT(waited, c.timeout_ms + 1000);
    // Once the main thread is free the queued task comes up, is skipped, and the host is asked
    // nothing on its behalf.
    const Json report = host.command("report");  // answered after the busy spell
    std::this_thread::sleep_for(300ms);
    const Json later = host.command("report");
    EXPECT_EQ(later["calls"].value(c.host_call, 0), 0) << later["calls"].dump();
    EXPECT_GT(later["idle_calls"].get<int>(), report["idle_calls"].get<int>());
    // And the server answers normally again.
    EXPECT_EQ(c.request(host).status, 200);
    expectCleanExit(host.quit());
  }
}

TEST(AegpDispatch, QuittingWhileATaskWaitsAnswers503) {
  for (const auto& c : dispatchCases()) {
    SCOPED_TRACE(c.name);
    SimLaunch launch;
    launch.fixture = oneComp();
    SimSession host(launch);
    const uint16_t port = host.port();
    host.sendCommand("busy 1500");
    ASSERT_EQ(host.readLine()["event"], "busy");
    auto pending = std::async(std::launch::async, [&] { return c.request(host); });
    std::this_thread::sleep_for(400ms);  // the task is queued behind the busy main thread
    const Json report = host.quit();
    const HttpResponse r = pending.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.reason, "Service Unavailable");
    EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "After Effects is shutting down"}}));
    expectCleanExit(report);
    EXPECT_EQ(report["calls"].value(c.host_call, 0), 0);
    EXPECT_THROW(sendRaw(port, "GET /health HTTP/1.1\r\n\r\n"), std::runtime_error);
  }
}

// /health never touches the host, so it is answered while a host request waits for a busy main
// thread; the waiting request is still answered once the main thread is free.
TEST(AegpDispatch, HealthIsAnsweredWhileAHostRequestWaits) {
  for (const auto& c : dispatchCases()) {
    SCOPED_TRACE(c.name);
    SimLaunch launch;
    launch.fixture = oneComp();
    SimSession host(launch);
    host.sendCommand("busy 3000");
    ASSERT_EQ(host.readLine()["event"], "busy");
    RawConnection waiting(host.port());
    ASSERT_TRUE(waiting.connected());
    waiting.send(c.name == "capture frame" ? requestText("POST", "/capture-frame", host.token(), "{}")
                                           : requestText("GET", "/render-queue", host.token()));
    const HttpResponse health = sendRaw(host.port(), requestText("GET", "/health", host.token()), 10s);
    EXPECT_EQ(health.status, 200);
    EXPECT_FALSE(waiting.serverActed()) << "the host request was answered before /health";
    EXPECT_EQ(parseRawResponse(waiting.readToClose(20s)).status, 200);
    expectCleanExit(host.quit());
  }
}

}  // namespace
}  // namespace quorvel::aegp::testing
