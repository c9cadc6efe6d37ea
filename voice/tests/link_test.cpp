// The link over a real Unix-domain socket: path limits, one whole line per message, and a peer
// that stops reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "core/link.h"
#include "support/socket_peer.h"
#include "support/temp_dir.h"

namespace quorvel::voice {
namespace {

using namespace std::chrono_literals;

// A path of exactly n bytes inside the folder (made of nested folders when it has to be long).
std::filesystem::path pathOfLength(const std::filesystem::path& dir, size_t n) {
  std::filesystem::path path = dir;
  while (path.string().size() + 1 + 40 < n) {
    path /= std::string(40, 'd');
    std::filesystem::create_directory(path);
  }
  size_t left = n - path.string().size() - 1;
  return path / std::string(left, 's');
}

TEST(Link, ConnectsUpTo103BytesAndRefusesLongerOrDeadPaths) {
  quorvel::testing::TempDir dir;
  std::filesystem::path longest = pathOfLength(dir.path(), 103);
  ASSERT_EQ(longest.string().size(), 103u);
  testing::SocketPeer peer(longest);
  std::unique_ptr<Link> link = Link::connect(longest.string());
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(peer.accept(2s));

  std::filesystem::path too_long = pathOfLength(dir.path(), 104);
  EXPECT_EQ(Link::connect(too_long.string()), nullptr);
  EXPECT_EQ(Link::connect((dir / "nobody-listens").string()), nullptr);
  EXPECT_EQ(Link::connect(""), nullptr);
}

TEST(Link, MessagesFromManyThreadsArriveAsWholeLines) {
  quorvel::testing::TempDir dir;
  testing::SocketPeer peer(dir / "s");
  std::unique_ptr<Link> link = Link::connect((dir / "s").string());
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(peer.accept(2s));
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&link, t] {
      for (int i = 0; i < kEach; ++i) {
        // Not "text": those may be dropped while the peer lags.
        link->send({{"type", "preparing"}, {"percent", i}, {"pad", std::string(2000, static_cast<char>('a' + t))}});
      }
    });
  }
  int whole = 0;
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::optional<std::string> line = peer.readLine(5s);
    if (!line) break;
    nlohmann::json message = nlohmann::json::parse(*line);
    std::string pad = message["pad"];
    if (pad == std::string(2000, pad[0])) ++whole;
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(whole, kThreads * kEach);
}

// A link over a socket pair whose far end the test reads only when it chooses; the link's side
// buffers little, so a peer that does not read is felt at once.
struct PairedLink {
  PairedLink() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    link = std::make_unique<Link>(fds[0], fds[0], true);
    peer = fds[1];
  }
  ~PairedLink() { ::close(peer); }
  // Every line the link writes until it has flushed, read by the peer.
  std::vector<nlohmann::json> readAll() {
    std::vector<nlohmann::json> messages;
    std::string pending;
    std::atomic<bool> flushed{false};
    std::thread flusher([&] { flushed = link->flush(10s); });
    pollfd p{peer, POLLIN, 0};
    while (!flushed || ::poll(&p, 1, 0) > 0) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      ssize_t got = ::read(peer, chunk, sizeof chunk);
      if (got <= 0) break;
      pending.append(chunk, static_cast<size_t>(got));
    }
    flusher.join();
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      messages.push_back(nlohmann::json::parse(pending.substr(0, end)));
    }
    EXPECT_EQ(pending, "") << "a line was cut";
    return messages;
  }
  std::unique_ptr<Link> link;
  int peer = -1;
};

// Runs the sends on a thread of their own; whether they all returned within the limit. A thread
// stuck in a send is left behind (detached): the test has failed by then.
bool sendsReturn(const std::function<void()>& sends, std::chrono::seconds limit = 30s) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([sends, done] {
    sends();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

nlohmann::json text(int n) { return {{"type", "text"}, {"text", "word " + std::to_string(n) + std::string(500, '.')}}; }

TEST(Link, APeerThatDoesNotReadNeverBlocksASendAndGetsTheLatestTextThenDone) {
  PairedLink pair;
  constexpr int kTexts = 2000;  // about a megabyte, far more than the socket holds
  ASSERT_TRUE(sendsReturn([&] {
    pair.link->send({{"type", "listening"}});
    for (int n = 0; n < kTexts; ++n) pair.link->send(text(n));
    pair.link->send({{"type", "done"}, {"text", "the end"}});
  })) << "a send waited for the peer";

  std::vector<nlohmann::json> got = pair.readAll();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), (nlohmann::json{{"type", "listening"}}));
  EXPECT_EQ(got[got.size() - 2], text(kTexts - 1)) << "the newest text is never dropped";
  EXPECT_EQ(got.back(), (nlohmann::json{{"type", "done"}, {"text", "the end"}}));
  EXPECT_LT(got.size(), 100u) << "texts the peer was not reading were dropped";
  // Those that came are in order.
  int last = -1;
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    ASSERT_EQ(got[i]["type"], "text") << got[i];
    int n = std::stoi(got[i]["text"].get<std::string>().substr(5));
    EXPECT_GT(n, last);
    last = n;
  }
}

TEST(Link, OnlyTextsAreDroppedAndTheRestKeepTheirOrder) {
  PairedLink pair;
  // The first text fills what the socket holds, so everything after it waits.
  const nlohmann::json big = {{"type", "text"}, {"text", std::string(1 << 20, 'x')}};
  const std::vector<nlohmann::json> sent = {
      big,
      {{"type", "preparing"}, {"percent", 0}},
      text(1),
      text(2),
      {{"type", "preparing"}, {"percent", 50}},
      text(3),
      {{"type", "error"}, {"code", "failed"}, {"message", "Voice typing stopped: x"}},
      {{"type", "done"}, {"text", "t"}},
  };
  ASSERT_TRUE(sendsReturn([&] {
    for (const nlohmann::json& message : sent) pair.link->send(message);
  }));
  const std::vector<nlohmann::json> expected = {sent[0], sent[1], sent[3], sent[4], sent[5], sent[6], sent[7]};
  EXPECT_EQ(pair.readAll(), expected);
}

TEST(Link, FlushWaitsForAPeerThatReadsSlowly) {
  PairedLink pair;
  pair.link->send({{"type", "done"}, {"text", std::string(256 * 1024, 'y')}});
  const size_t line = 256u * 1024 + std::string(R"({"text":"","type":"done"})").size() + 1;
  // The peer takes a little at a time, with pauses shorter than the stall limit.
  std::string received;
  std::thread slow([&] {
    char chunk[8192];
    auto until = std::chrono::steady_clock::now() + 30s;
    while (received.size() < line && std::chrono::steady_clock::now() < until) {
      pollfd p{pair.peer, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t got = ::read(pair.peer, chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<size_t>(got));
      // About a second in all: far beyond the stall limit, but the peer never stalls that long.
      std::this_thread::sleep_for(30ms);
    }
  });
  EXPECT_TRUE(pair.link->flush(300ms));
  slow.join();
  EXPECT_EQ(received.size(), line);
}

TEST(Link, TextThatIsNotUtf8FailsToSerialise) {
  std::unique_ptr<Link> link = Link::standardOutput();
  EXPECT_THROW(link->send({{"text", std::string("\xff\xfe")}}), nlohmann::json::exception);
}

TEST(StopSignal, AnyBytesFromThePeerAreAStop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StopSignal stop(fds[0]);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(fds[1], "stop", 4), 4);
  });
  stop.waitForStop();
  writer.join();
  // The write end stays open: closing it would end the test process, as it ends the program.
}

}  // namespace
}  // namespace quorvel::voice
