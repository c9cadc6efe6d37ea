// The link over a real Unix-domain socket: path limits, one whole line per message.
#include <gtest/gtest.h>
#include <unistd.h>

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
        link->send({{"type", "text"}, {"text", std::string(2000, static_cast<char>('a' + t))}});
      }
    });
  }
  int whole = 0;
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::optional<std::string> line = peer.readLine(5s);
    if (!line) break;
    nlohmann::json message = nlohmann::json::parse(*line);
    std::string text = message["text"];
    if (text == std::string(2000, text[0])) ++whole;
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(whole, kThreads * kEach);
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
