// ReadAhead: order, the end, a producer's error, and stopping early while the producer waits.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "frame/read_ahead.h"

namespace quorvel::vision {
namespace {

TEST(ReadAhead, HandsOutEveryItemInOrderThenNothing) {
  int produced = 0;
  ReadAhead<int> ahead(
      [&produced]() -> std::optional<int> {
        if (produced == 50) return std::nullopt;
        return produced++;
      },
      3);
  std::vector<int> got;
  while (std::optional<int> v = ahead.next()) got.push_back(*v);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_FALSE(ahead.next());  // stays at the end
}

TEST(ReadAhead, ItemsBeforeAnErrorArriveThenTheErrorIsRethrown) {
  int produced = 0;
  ReadAhead<int> ahead(
      [&produced]() -> std::optional<int> {
        if (produced == 4) throw std::runtime_error("damaged at 4");
        return produced++;
      },
      2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ahead.next(), i);
  try {
    ahead.next();
    FAIL() << "the producer's error was not passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "damaged at 4");
  }
  EXPECT_FALSE(ahead.next());
}

TEST(ReadAhead, StoppingEarlyJoinsAndKeepsAtMostDepthAhead) {
  std::atomic<int> produced{0};
  {
    ReadAhead<int> ahead([&produced]() -> std::optional<int> { return produced++; }, 2);
    EXPECT_EQ(ahead.next(), 0);
    // Destroyed here with the producer blocked on a full queue: it must stop, not hang.
  }
  // One taken, at most two waiting, and at most one more being made when the stop came.
  EXPECT_LE(produced.load(), 4);
}

}  // namespace
}  // namespace quorvel::vision
