#include "runtime_install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace quorvel::setup {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A small bundled runtime: an executable bin/node, a backend script, a nested folder and a link.
void makeResources(const fs::path& resources, const std::string& buildId, const std::string& marker) {
  fs::remove_all(resources);
  writeFile(resources / "BUILD_ID.txt", "  " + buildId + "\n");
  writeFile(resources / "runtime/bin/node", "#!/bin/sh\necho " + marker + "\n");
  fs::permissions(resources / "runtime/bin/node", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  writeFile(resources / "runtime/packages/installer/dist/src/cli.js", "// " + marker + "\n");
  for (int i = 0; i < 5; ++i) writeFile(resources / "runtime/lib" / ("part" + std::to_string(i)), marker);
  fs::create_symlink("bin/node", resources / "runtime/node-link");
}

std::map<std::string, std::string> treeContents(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexical, so a link inside the tree is named by its own path, not by where it points.
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path());
      files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

TEST(ReadResourceText, TrimsAndReportsAbsence) {
  TempDir dir;
  writeFile(dir / "runtime-root.txt", "\n  /opt/backend \t\n");
  EXPECT_EQ(readResourceText(dir.path(), "runtime-root"), "/opt/backend");
  EXPECT_EQ(readResourceText(dir.path(), "node-path"), std::nullopt);
}

TEST(InstallBundledRuntime, NothingToInstallWithoutRuntimeOrBuildId) {
  TempDir dir;
  EXPECT_EQ(installBundledRuntime(dir / "resources", dir / "rt"), std::nullopt);
  writeFile(dir / "resources/BUILD_ID.txt", "b1");
  EXPECT_EQ(installBundledRuntime(dir / "resources", dir / "rt"), std::nullopt);
  fs::remove(dir / "resources/BUILD_ID.txt");
  fs::create_directories(dir / "resources/runtime");
  EXPECT_EQ(installBundledRuntime(dir / "resources", dir / "rt"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "rt"));
}

TEST(InstallBundledRuntime, InstallsOnceThenSwitchesAndCleansUp) {
  TempDir dir;
  fs::path res = dir / "resources", rt = dir / "rt";
  makeResources(res, "b1", "one");

  auto first = installBundledRuntime(res, rt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->updated);
  EXPECT_EQ(first->root, rt / "current");
  EXPECT_EQ(first->nodePath, rt / "current/bin/node");
  EXPECT_EQ(fs::read_symlink(rt / "current"), fs::path("versions/b1"));
  EXPECT_EQ(treeContents(rt / "current"), treeContents(res / "runtime"));
  EXPECT_NE(fs::status(first->nodePath).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_symlink(rt / "versions/b1/node-link"));

  auto again = installBundledRuntime(res, rt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->updated);

  makeResources(res, "b2", "two");
  auto next = installBundledRuntime(res, rt);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->updated);
  EXPECT_EQ(fs::read_symlink(rt / "current"), fs::path("versions/b2"));
  EXPECT_EQ(treeContents(rt / "current"), treeContents(res / "runtime"));
  EXPECT_FALSE(fs::exists(rt / "versions/b1"));
  EXPECT_FALSE(fs::exists(rt / "current.new"));
  EXPECT_FALSE(fs::exists(rt / "b2.partial"));
}

TEST(InstallBundledRuntime, ReplacesAStaleFolderOfTheSameBuild) {
  TempDir dir;
  fs::path res = dir / "resources", rt = dir / "rt";
  makeResources(res, "b1", "one");
  ASSERT_TRUE(installBundledRuntime(res, rt));
  // An interrupted earlier run left a half-filled versions/b2 while current points at b1.
  writeFile(rt / "versions/b2/half", "x");
  makeResources(res, "b2", "two");
  auto runtime = installBundledRuntime(res, rt);
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(runtime->updated);
  EXPECT_EQ(treeContents(rt / "current"), treeContents(res / "runtime"));
}

TEST(InstallBundledRuntime, AnInterruptionNeverLeavesCurrentOnAHalfCopy) {
  struct Interruption {
    std::string step;
    int occurrence;  // which call of that step fails
  };
  const Interruption cases[] = {{"copy", 1}, {"copy", 4}, {"copy", 9}, {"publish", 1},
                                {"link", 1}, {"swap", 1}, {"clean", 1}};
  for (const auto& c : cases) {
    for (bool upgrade : {false, true}) {
      SCOPED_TRACE(c.step + " #" + std::to_string(c.occurrence) + (upgrade ? " during an upgrade" : " on first install"));
      TempDir dir;
      fs::path res = dir / "resources", rt = dir / "rt";
      std::map<std::string, std::string> previous;
      if (upgrade) {
        makeResources(res, "b1", "one");
        ASSERT_TRUE(installBundledRuntime(res, rt));
        previous = treeContents(res / "runtime");
      }
      makeResources(res, "b2", "two");
      int seen = 0;
      auto hook = [&](std::string_view step) {
        if (step == c.step && ++seen == c.occurrence) throw std::runtime_error("interrupted");
      };
      EXPECT_THROW(installBundledRuntime(res, rt, hook), std::runtime_error);

      // current is absent, the old complete version, or the new complete version.
      if (fs::exists(rt / "current")) {
        auto now = treeContents(rt / "current");
        EXPECT_TRUE(now == treeContents(res / "runtime") || (upgrade && now == previous));
      } else {
        EXPECT_FALSE(upgrade);
      }
      // The next start finishes the job.
      auto runtime = installBundledRuntime(res, rt);
      ASSERT_TRUE(runtime);
      EXPECT_EQ(treeContents(rt / "current"), treeContents(res / "runtime"));
      EXPECT_FALSE(fs::exists(rt / "versions/b1"));
    }
  }
}

TEST(RuntimeDirectory, FollowsXdgDataHomeThenHome) {
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(runtimeDirectory(), fs::path("/data/Quorvel/runtime"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(runtimeDirectory(), fs::path("/home/u/.local/share/Quorvel/runtime"));
  ::unsetenv("HOME");
  EXPECT_THROW(runtimeDirectory(), std::runtime_error);
  if (savedXdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace quorvel::setup
