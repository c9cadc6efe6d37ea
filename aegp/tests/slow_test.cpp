// Cases that take seconds: the server's request deadline and quitting with work in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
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

// A request waits for the host at most its time-out from its arrival, however long it stood in
// line behind another.
TEST(AegpDispatch, AHostRequestIsTimedFromItsArrival) {
  SimLaunch launch;
  launch.fixture = oneComp();
  SimSession host(launch);
  host.sendCommand("busy 7000");
  ASSERT_EQ(host.readLine()["event"], "busy");
  RawConnection first(host.port());
  first.send(requestText("GET", "/render-queue", host.token()));
  RawConnection second(host.port());
  second.send(requestText("GET", "/render-queue", host.token()));
  EXPECT_EQ(parseRawResponse(first.readToClose(20s)).status, 504);
  const HttpResponse r = parseRawResponse(second.readToClose(20s));
  EXPECT_EQ(r.status, 504) << "the second request's 5 s ran out while the first one waited";
  expectCleanExit(host.quit());
}

// With as many host requests waiting as the server keeps, the next one is refused at once and
// /health is still answered; nothing is reset.
TEST(AegpDispatch, AFullQueueRefusesMoreHostRequestsAndHealthStaysAnswered) {
  SimLaunch launch;
  launch.fixture = oneComp();
  SimSession host(launch);
  host.sendCommand("busy 2500");
  ASSERT_EQ(host.readLine()["event"], "busy");
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 65; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(waiting.back()->connected());
    waiting.back()->send(requestText("GET", "/render-queue", host.token()));
  }
  for (int i = 0; i < 20; ++i) {
    const HttpResponse health = sendRaw(host.port(), requestText("GET", "/health", host.token()), 10s);
    ASSERT_EQ(health.status, 200) << "probe " << i << ": " << health.raw.substr(0, 100);
  }
  std::map<int, int> statuses;
  for (auto& c : waiting) {
    const HttpResponse r = parseRawResponse(c->readToClose(20s));
    ++statuses[r.status];
    if (r.status == 503) {
      EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "Too many requests are waiting for After Effects"}}));
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 64}, {503, 1}}));
  expectCleanExit(host.quit());
}

// A composition whose JPEG is several megabytes, more than the kernel holds for a client that
// keeps its receive buffer small.
Json grainyComp(int size) {
  return {
      {"projects",
       {{{"active_item_id", 1},
         {"items",
          {{{"id", 1}, {"type", "comp"}, {"width", size}, {"height", size}, {"noise", 1.0}, {"world_bits", 8}}}}}}}};
}

const std::string kLargestCapture = R"({"max_dimension":4096,"quality":1})";
constexpr int kSmallReceiveBuffer = 4096;

// Until the server has sent something on the connection (at most 60 s: the host renders first).
void waitForFirstBytes(RawConnection& c) {
  const auto until = Clock::now() + 60s;
  while (!c.serverActed() && Clock::now() < until) {
    pollfd p{c.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  ASSERT_TRUE(c.serverActed()) << "no reply began within a minute";
}

TEST(AegpSlowClients, AClientThatDoesNotReadItsReplyHoldsNobodyUp) {
  SimLaunch launch;
  launch.fixture = grainyComp(2048);
  SimSession host(launch);
  RawConnection capture(host.port(), kSmallReceiveBuffer);
  ASSERT_TRUE(capture.connected());
  capture.send(requestText("POST", "/capture-frame", host.token(), kLargestCapture));
  waitForFirstBytes(capture);
  EXPECT_EQ(host.get("/health").status, 200);
  // Taken late, the reply is still whole.
  const HttpResponse r = parseRawResponse(capture.readToClose(30s));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  EXPECT_GT(r.body.size(), 2'000'000u) << "the reply must be larger than the kernel's buffers";
  EXPECT_TRUE(r.json()["ok"].get<bool>());
  expectCleanExit(host.quit());
}

TEST(AegpSlowClients, HealthIsAnsweredWhileACaptureIsEncoded) {
  SimLaunch launch;
  launch.fixture = grainyComp(4096);
  SimSession host(launch);
  RawConnection capture(host.port());
  ASSERT_TRUE(capture.connected());
  capture.send(requestText("POST", "/capture-frame", host.token(), kLargestCapture));
  // The main thread answers commands between idle hooks, so once a report shows the render the
  // host's share is over and the JPEG is being made.
  const auto until = Clock::now() + 60s;
  while (host.command("report")["renders"] == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host.get("/health").status, 200);
  EXPECT_FALSE(capture.serverActed()) << "the capture was answered before /health";
  EXPECT_EQ(parseRawResponse(capture.readToClose(30s)).status, 200);
  expectCleanExit(host.quit());
}

// Clients with the token that never read their large replies: the quit cuts them off at once.
TEST(AegpShutdownInFlight, QuittingDoesNotWaitForClientsThatDoNotRead) {
  SimLaunch launch;
  launch.fixture = grainyComp(2048);
  SimSession host(launch);
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<RawConnection>(host.port(), kSmallReceiveBuffer));
    readers.back()->send(requestText("POST", "/capture-frame", host.token(), kLargestCapture));
  }
  waitForFirstBytes(*readers.front());
  const Json report = host.quit();
  expectCleanExit(report);
  // Far below one blocked send's 2 s, let alone four.
  EXPECT_LT(report["death_hook_ms"].get<double>(), 1000.0);
  for (auto& c : readers) {
    const HttpResponse r = parseRawResponse(c->readToClose(10s));
    if (r.status == 503) continue;  // still waiting for the host at quit
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 100);
    EXPECT_LT(r.body.size(), std::stoul(r.headers.at("content-length"))) << "a reply cut off at quit is not whole";
  }
}

}  // namespace
}  // namespace quorvel::aegp::testing
