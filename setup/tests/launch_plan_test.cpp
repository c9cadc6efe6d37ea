#include "launch_plan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quorvel::setup {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

TEST(ReadyAddress, FirstSpaceAfterTrimmedReady) {
  struct Case {
    std::string line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"READY http://127.0.0.1:4000/", "http://127.0.0.1:4000/"},
      {"   READY http://localhost:1/x  \r", "http://localhost:1/x"},
      {"READY  http://a/", "http://a/"},
      {"READY", std::nullopt},
      {"READY\thttp://a/", std::nullopt},
      {"ready http://a/", std::nullopt},
      {"NOT READY http://a/", std::nullopt},
      {"starting...", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readyAddress(c.line), c.address) << c.line;
}

TEST(BackendOrigin, OnlyLocalHttpPagesWithAPort) {
  struct Case {
    std::string address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000"},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000"},
      {"http://localhost:1/setup?step=2#top", "http://localhost:1"},
      {"HTTP://LocalHost:65535/", "http://localhost:65535"},
      {"http://[::1]:8080/ui", "http://[::1]:8080"},
      {"http://127.0.0.1:080/", "http://127.0.0.1:80"},
      {"file:///etc/hostname", std::nullopt},
      {"data:text/html,<h1>hi</h1>", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://127.0.0.1:4000/", std::nullopt},
      {"http://example.com:80/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://127.0.0.1:/", std::nullopt},
      {"http://127.0.0.1:0/", std::nullopt},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:123456/", std::nullopt},
      {"http://127.0.0.1:80@example.com/", std::nullopt},
      {"http://user@127.0.0.1:80/", std::nullopt},
      {"http://127.0.0.1.example.com:80/", std::nullopt},
      {"http://localhost.example.com:80/", std::nullopt},
      {"http://127.0.0.10:80/", std::nullopt},
      {"http://127.0.0.1:80\\@example.com/", std::nullopt},
      {"http://127.0.0.1:80?x", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backendOrigin(c.address), c.origin) << c.address;
  EXPECT_EQ(unsafeAddressAlert("file:///etc/hostname").title, "Quorvel Setup Failed to Launch");
  EXPECT_NE(unsafeAddressAlert("file:///etc/hostname").text.find("file:///etc/hostname"), std::string::npos);
}

TEST(NavigationOrigin, TakesTheDefaultPortAndQueries) {
  EXPECT_EQ(navigationOrigin("http://127.0.0.1/"), "http://127.0.0.1:80");
  EXPECT_EQ(navigationOrigin("http://127.0.0.1:4000?x=1"), "http://127.0.0.1:4000");
  EXPECT_EQ(navigationOrigin("http://localhost:4000/a/b"), backendOrigin("http://localhost:4000/"));
  EXPECT_NE(navigationOrigin("http://localhost:4001/"), backendOrigin("http://localhost:4000/"));
  EXPECT_EQ(navigationOrigin("file:///etc/hostname"), std::nullopt);
  EXPECT_EQ(navigationOrigin("http://127.0.0.1.example.com/"), std::nullopt);
}

TEST(BackendSearchPath, AppendsTheFixedPath) {
  EXPECT_EQ(backendSearchPath(std::nullopt), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(backendSearchPath(""), ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(backendSearchPath("/x/bin"), "/x/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(PlanInstallerBackend, InstalledRuntimeRunsFromCurrent) {
  TempDir dir;
  writeFile(dir / "res/BUILD_ID.txt", "b1");
  writeFile(dir / "res/runtime/bin/node", "#!/bin/sh\n", true);
  writeFile(dir / "res/runtime/packages/installer/dist/src/cli.js", "");
  auto first = planInstallerBackend(dir / "res", dir / "rt", {{"HOME", "/h"}});
  ASSERT_TRUE(std::holds_alternative<LaunchPlan>(first));
  const auto& plan = std::get<LaunchPlan>(first);
  fs::path root = dir / "rt/current";
  EXPECT_EQ(plan.executable, (root / "bin/node").string());
  EXPECT_EQ(plan.arguments, (std::vector<std::string>{(root / "packages/installer/dist/src/cli.js").string(),
                                                      "--desktop", "--repo-root", root.string(), "--runtime-updated"}));
  EXPECT_EQ(plan.environment.at("HOME"), "/h");
  EXPECT_EQ(plan.environment.at("PATH"), kFixedSearchPath);

  auto second = planInstallerBackend(dir / "res", dir / "rt", {{"PATH", "/p"}});
  ASSERT_TRUE(std::holds_alternative<LaunchPlan>(second));
  EXPECT_EQ(std::get<LaunchPlan>(second).arguments.size(), 4u);
  EXPECT_EQ(std::get<LaunchPlan>(second).environment.at("PATH"), std::string("/p:") + kFixedSearchPath);
}

TEST(PlanInstallerBackend, DevelopmentLayoutAndItsAlerts) {
  TempDir dir;
  fs::path backend = dir / "checkout";
  writeFile(backend / "packages/installer/dist/src/cli.js", "");
  writeFile(dir / "bin/mynode", "#!/bin/sh\n", true);
  writeFile(dir / "bin/notexec", "");
  fs::path res = dir / "res";

  struct Case {
    std::string name;
    std::optional<std::string> runtimeRoot, nodePath;
    std::vector<fs::path> candidates;
    std::string expectTitleOrNode;
  };
  const Case cases[] = {
      {"node-path first",
       backend.string(),
       (dir / "bin/mynode").string(),
       {"/usr/bin/true"},
       (dir / "bin/mynode").string()},
      {"candidates next",
       backend.string(),
       (dir / "bin/notexec").string(),
       {dir / "none", "/usr/bin/true"},
       "/usr/bin/true"},
      {"no node", backend.string(), std::nullopt, {dir / "none"}, "Node.js Not Found"},
      {"no root resource", std::nullopt, (dir / "bin/mynode").string(), {}, "Quorvel Runtime Not Found"},
      {"root without the script", dir.path().string(), (dir / "bin/mynode").string(), {}, "Quorvel Runtime Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res);
    fs::create_directories(res);
    if (c.runtimeRoot) writeFile(res / "runtime-root.txt", *c.runtimeRoot + "\n");
    if (c.nodePath) writeFile(res / "node-path.txt", *c.nodePath);
    auto result = planInstallerBackend(res, dir / "rt", {}, {}, c.candidates);
    if (auto* plan = std::get_if<LaunchPlan>(&result)) {
      EXPECT_EQ(plan->executable, c.expectTitleOrNode);
      EXPECT_EQ(plan->arguments, (std::vector<std::string>{(backend / "packages/installer/dist/src/cli.js").string(),
                                                           "--desktop", "--repo-root", backend.string()}));
    } else {
      const auto& alert = std::get<FatalAlert>(result);
      EXPECT_EQ(alert.title, c.expectTitleOrNode);
      if (alert.title == "Node.js Not Found") {
        EXPECT_EQ(alert.text, "Quorvel Setup requires Node.js 22+ installed at /usr/local/bin/node or /usr/bin/node.");
      } else {
        EXPECT_EQ(alert.text, "Could not locate packages/installer/dist/src/cli.js. Rebuild with: npm run build:app");
      }
    }
  }
}

TEST(PlanInstallerBackend, InstallFailureIsItsOwnAlert) {
  TempDir dir;
  writeFile(dir / "res/BUILD_ID.txt", "b1");
  writeFile(dir / "res/runtime/bin/node", "", true);
  writeFile(dir / "blocker", "a file where the runtime folder should be");
  auto result = planInstallerBackend(dir / "res", dir / "blocker/rt", {});
  ASSERT_TRUE(std::holds_alternative<FatalAlert>(result));
  EXPECT_EQ(std::get<FatalAlert>(result).title, "Quorvel Could Not Be Installed");
  EXPECT_FALSE(std::get<FatalAlert>(result).text.empty());
}

TEST(BackendExitedAlert, UsesStandardErrorOrTheFixedText) {
  EXPECT_EQ(backendExitedAlert("boom: missing module\n").text, "boom: missing module");
  EXPECT_EQ(backendExitedAlert(" \n").text, "Setup backend exited unexpectedly.");
  EXPECT_EQ(backendExitedAlert("").title, "Quorvel Setup Failed to Launch");
}

}  // namespace
}  // namespace quorvel::setup
