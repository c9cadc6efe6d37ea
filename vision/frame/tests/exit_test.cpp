#include "frame/exit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

// A driver's own failure is written as it stands, with its status; whatever else escapes becomes
// the "<subcommand> failed: " line and status 1.
TEST(RunDriverToStatus, EscapingErrorsBecomeTheFailureLine) {
  struct Case {
    const char* name;
    std::function<void()> driver;
    std::string line;
    int status = 1;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("kernel too large"); },
       "{\"error\":\"face-masks failed: kernel too large\",\"ok\":false}\n"},
      {"allocation", [] { throw std::bad_alloc(); }, "{\"error\":\"face-masks failed: out of memory\",\"ok\":false}\n"},
      {"not an exception", [] { throw 42; }, "{\"error\":\"face-masks failed: unknown error\",\"ok\":false}\n"},
      {"driver failure", [] { throw failure("Missing required --output <mask.png>"); },
       "{\"error\":\"Missing required --output <mask.png>\",\"ok\":false}\n"},
      {"no face", [] { throw noFaceFailure(); },
       "{\"error\":\"No face found in the visible image.\",\"error_code\":\"no_face_detected\",\"faces\":0,"
       "\"ok\":false}\n",
       2},
      // A driver's catch of std::exception adds its prefix; its own failure passes through unchanged.
      {"through a driver's catch",
       [] {
         try {
           throw noFaceFailure();
         } catch (const std::exception& error) {
           throw failure(std::string("face-masks failed: ") + error.what());
         }
       },
       "{\"error\":\"No face found in the visible image.\",\"error_code\":\"no_face_detected\",\"faces\":0,"
       "\"ok\":false}\n",
       2},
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
        ::testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(quorvel::testing::readFileBytes(out), c.line);
  }
}

// The failure line comes only after the driver's stack is unwound: what the driver holds (a
// background load, a partial file) is released first.
TEST(RunDriverToStatus, TheDriversStackIsUnwoundBeforeTheLine) {
  testing::TempDir dir;
  const std::string out = (dir / "line").string();
  const std::string released = (dir / "released").string();
  struct Holder {
    std::string marker;
    std::string out;
    ~Holder() {
      // Nothing may have been written yet when the driver's locals go away.
      std::ofstream(marker) << (std::filesystem::file_size(out) == 0 ? "before the line" : "after the line");
    }
  };
  struct Case {
    const char* name;
    std::function<void()> driver;
    int status;
  };
  const Case cases[] = {
      {"driver failure",
       [&] {
         Holder h{released, out};
         throw failure("Failed to read input image: x.png");
       },
       1},
      {"no face",
       [&] {
         Holder h{released, out};
         throw noFaceFailure();
       },
       2},
      {"escaping error",
       [&] {
         Holder h{released, out};
         throw std::runtime_error("decode");
       },
       1},
  };
  for (const auto& [name, driver, status] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(released);
    EXPECT_EXIT(
        {
          if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
          runDriverToStatus("face-masks", driver);
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(status), "");
    EXPECT_EQ(quorvel::testing::readFileBytes(released), "before the line");
    EXPECT_NE(quorvel::testing::readFileBytes(out), "");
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
  EXPECT_EQ(quorvel::testing::readFileBytes(out).rfind("{\"ok\":false,\"error\":\"JSON encoding failed: ", 0), 0u)
      << quorvel::testing::readFileBytes(out);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace quorvel::vision
