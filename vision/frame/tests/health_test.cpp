/*
 * Checks that a system release string is cut down to three numbers and that the health result
 * names the processor architecture built for.
 */
#include "frame/health.h"

#include <gtest/gtest.h>

namespace quorvel::vision {
namespace {

TEST(ThreePartVersion, FirstThreeNumbersOfTheRelease) {
  struct Case {
    std::string release, version;
  };
  // Missing parts become 0; a fourth part, a suffix and leading zeros are dropped.
  const Case cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.153.1-microsoft-standard", "5.15.153"},
      {"14.5", "14.5.0"},
      {"6", "6.0.0"},
      {"", "0.0.0"},
      {"6.08.1", "6.8.1"},
      {"6.1-rc2", "6.1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(threePartVersion(c.release), c.version) << c.release;
}

TEST(HealthResult, NamesThisBuild) {
  HealthResult r = makeHealthResult();
#if defined(__x86_64__)
  EXPECT_EQ(r.arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(r.arch, "arm64");
#endif
  EXPECT_EQ(encodeJson(r).rfind("{\"arch\":", 0), 0u);
}

}  // namespace
}  // namespace quorvel::vision
