#include "frame/exit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>

#include <unistd.h>

#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

// Whatever a driver lets escape becomes the run's one failure line and status 1.
TEST(RunDriverToStatus, EscapingErrorsBecomeTheFailureLine) {
  struct Case {
    const char* name;
    std::function<void()> driver;
    std::string line;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("kernel too large"); },
       "{\"error\":\"face-masks failed: kernel too large\",\"ok\":false}\n"},
      {"allocation", [] { throw std::bad_alloc(); }, "{\"error\":\"face-masks failed: out of memory\",\"ok\":false}\n"},
      {"not an exception", [] { throw 42; }, "{\"error\":\"face-masks failed: unknown error\",\"ok\":false}\n"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = (dir / c.name).string();
    EXPECT_EXIT(
        {
          if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
          runDriverToStatus("face-masks", c.driver);
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(quorvel::testing::readFileBytes(out), c.line);
  }
}

struct NanResult {
  double value = 0;
  QUORVEL_JSON_FIELDS(value)
};

// A driver that returns ends with 0, unless its result could not be encoded: the
// "JSON encoding failed: " line reports a failure, so the status is 1.
TEST(RunDriverToStatus, StatusOfADriverThatReturns) {
  // Fresh processes: the encoding note is process-wide and other tests here set it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the file by its parent's id.
  auto outFor = [](pid_t parent) { return ::testing::TempDir() + "/exit_test_nan_" + std::to_string(parent); };
  const std::string out = outFor(::getpid());
  EXPECT_EXIT(
      {
        bool ran = false;
        const int status = runDriverToStatus("health", [&] { ran = true; });
        std::_Exit(ran && status == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        if (std::freopen(outFor(::getppid()).c_str(), "w", stdout) == nullptr) std::_Exit(3);
        std::_Exit(runDriverToStatus("stabilize", [] { emitJSON(NanResult{std::nan("")}); }));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(quorvel::testing::readFileBytes(out).rfind("{\"ok\":false,\"error\":\"JSON encoding failed: ", 0), 0u) << quorvel::testing::readFileBytes(out);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace quorvel::vision
