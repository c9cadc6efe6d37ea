#include "runtime_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "support/process.h"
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
  fs::permissions(resources / "runtime/bin/node",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  writeFile(resources / "runtime/packages/installer/dist/src/cli.js", "// " + marker + "\n");
  for (int i = 0; i < 5; ++i) writeFile(resources / "runtime/lib" / ("part" + std::to_string(i)), marker);
  fs::create_symlink("bin/node", resources / "runtime/node-link");
}

std::map<std::string, std::string> treeContents(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: fs::relative would resolve the links inside the tree.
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

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

bool writeText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs body in a child process with a mount namespace of its own (and, when not root, a user
// namespace in which it may mount), so that the small tmpfs a test mounts costs the machine
// nothing and goes with the child. The body's answer comes back as text; nothing when this machine
// allows no private mounts.
std::optional<std::string> inPrivateMounts(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    bool ready = uid == 0 ? ::unshare(CLONE_NEWNS) == 0
                          : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeText("/proc/self/setgroups", "deny") &&
                                writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                                writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    // Keep our mounts from propagating back to the machine's namespace.
    if (!ready || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& error) {
      answer = std::string("test body threw: ") + error.what();
    }
    ssize_t ignored = ::write(out[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  return answer;
}

void mountTmpfs(const fs::path& dir, const std::string& size) {
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    throw std::runtime_error("mount tmpfs: " + std::string(std::strerror(errno)));
  }
}

void remountReadOnly(const fs::path& dir) {
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    throw std::runtime_error("remount read-only: " + std::string(std::strerror(errno)));
  }
}

// Writes into dir until the file system has no space left.
void fillUp(const fs::path& dir) {
  int fd = ::open((dir / "ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) throw std::runtime_error("ballast: " + std::string(std::strerror(errno)));
  std::vector<char> chunk(64 * 1024, 'b');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  int error = errno;
  ::close(fd);
  if (error != ENOSPC) throw std::runtime_error("ballast stopped early: " + std::string(std::strerror(error)));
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
      SCOPED_TRACE(c.step + " #" + std::to_string(c.occurrence) +
                   (upgrade ? " during an upgrade" : " on first install"));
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

TEST(InstallBundledRuntime, ProcessesStartedTogetherInstallOnceAndAllFindItComplete) {
  constexpr int kProcesses = 6;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    fs::path res = dir / "resources", rt = dir / "rt";
    makeResources(res, "b1", "one");
    for (int i = 0; i < 40; ++i)
      writeFile(res / "runtime/more" / ("file" + std::to_string(i)), "more " + std::to_string(i));
    const auto expected = treeContents(res / "runtime");

    // Every child waits on the gate until all are forked, then they install at the same moment.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        try {
          // Yielding at every step lets the others run in between, as on a busy machine.
          auto runtime = installBundledRuntime(res, rt, [](std::string_view) { ::sched_yield(); });
          if (!runtime || treeContents(runtime->root) != expected) ::_exit(3);
          ::_exit(runtime->updated ? 10 : 11);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "child %d: %s\n", i, error.what());
          ::_exit(2);
        }
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    int installed = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      int code = WEXITSTATUS(status);
      EXPECT_TRUE(code == 10 || code == 11) << "child exit " << code;
      installed += code == 10;
    }
    // One process installed; the others waited for it and found the runtime current.
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(fs::read_symlink(rt / "current"), fs::path("versions/b1"));
    EXPECT_EQ(treeContents(rt / "current"), expected);
    EXPECT_EQ(entries(rt), (std::set<std::string>{"current", "install.lock", "versions"}));
  }
}

TEST(InstallBundledRuntime, LeftoversInThePlaceOfTheLinksAreMovedAside) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& rt)> leave;
  };
  const Case cases[] = {
      {"current is a folder", [](const fs::path& rt) { writeFile(rt / "current/bin/node", "old"); }},
      {"current is a file", [](const fs::path& rt) { writeFile(rt / "current", "old"); }},
      {"current.new is a folder", [](const fs::path& rt) { writeFile(rt / "current.new/deep/file", "old"); }},
      {"both are folders",
       [](const fs::path& rt) {
         writeFile(rt / "current/x", "old");
         writeFile(rt / "current.new/y", "old");
       }},
      {"current.new is a dangling link", [](const fs::path& rt) {
         fs::create_directories(rt);
         fs::create_symlink("versions/gone", rt / "current.new");
       }}};
  for (const auto& c : cases) {
    for (bool upgrade : {false, true}) {
      SCOPED_TRACE(c.name + (upgrade ? " during an upgrade" : " on first install"));
      TempDir dir;
      fs::path res = dir / "resources", rt = dir / "rt";
      if (upgrade) {
        makeResources(res, "b0", "zero");
        ASSERT_TRUE(installBundledRuntime(res, rt));
        fs::remove(rt / "current");
      }
      c.leave(rt);
      makeResources(res, "b1", "one");
      std::optional<Runtime> runtime;
      ASSERT_NO_THROW(runtime = installBundledRuntime(res, rt));
      ASSERT_TRUE(runtime);
      EXPECT_TRUE(runtime->updated);
      EXPECT_EQ(fs::read_symlink(rt / "current"), fs::path("versions/b1"));
      EXPECT_EQ(treeContents(rt / "current"), treeContents(res / "runtime"));
      EXPECT_EQ(entries(rt), (std::set<std::string>{"current", "install.lock", "versions"}));
      EXPECT_EQ(entries(rt / "versions"), std::set<std::string>{"b1"});
    }
  }
}

TEST(InstallBundledRuntime, LeftoversOfKilledRunsGoWithTheNextStart) {
  TempDir dir;
  fs::path res = dir / "resources", rt = dir / "rt";
  makeResources(res, "b1", "one");
  ASSERT_TRUE(installBundledRuntime(res, rt));
  // What runs killed mid-way leave: staging copies (this build's and an older one's) and a folder
  // moved aside but not yet removed.
  writeFile(rt / "b1.4242.partial/bin/node", "half");
  writeFile(rt / "b0.partial/x", "half");
  writeFile(rt / "current.new.4242.discard/x", "old");
  writeFile(rt / "versions/b0/x", "old");
  auto runtime = installBundledRuntime(res, rt);
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->updated);
  EXPECT_EQ(entries(rt), (std::set<std::string>{"current", "install.lock", "versions"}));
  EXPECT_EQ(entries(rt / "versions"), std::set<std::string>{"b1"});
}

TEST(InstallBundledRuntime, OtherVersionsThatCannotBeRemovedNeverStopTheLaunch) {
  // A data folder that became read-only, with and without the lock file an install leaves.
  for (bool lockFile : {true, false}) {
    SCOPED_TRACE(lockFile ? "with the lock file" : "without the lock file");
    TempDir dir;
    auto answer = inPrivateMounts([&]() -> std::string {
      fs::path res = dir / "resources", data = dir / "data", rt = data / "rt";
      mountTmpfs(data, "4m");
      makeResources(res, "b1", "one");
      if (!installBundledRuntime(res, rt)) return "first install failed";
      writeFile(rt / "versions/b0/bin/node", "older build");
      if (!lockFile) fs::remove(rt / "install.lock");
      remountReadOnly(data);
      try {
        auto runtime = installBundledRuntime(res, rt);
        if (!runtime) return "no runtime";
        if (runtime->updated) return "updated";
        if (treeContents(runtime->root) != treeContents(res / "runtime")) return "current is not complete";
        return "ok " + joined(entries(rt / "versions"));
      } catch (const std::exception& error) {
        return std::string("threw: ") + error.what();
      }
    });
    if (!answer) GTEST_SKIP() << "this machine allows no private mounts";
    EXPECT_EQ(*answer, "ok b0 b1");
  }
}

TEST(InstallBundledRuntime, AFullDiskIsNamedWithTheSpaceNeededAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string diskSize;
    bool upgrade;      // b0 is installed first and must stay current
    bool fillsDuring;  // the disk fills while copying, after the space check passed
  };
  const Case cases[] = {
      {"too small from the start", "256k", false, false},
      {"no room beside the installed version", "1m", true, false},
      {"fills during the copy", "4m", false, true},
      {"fills during the copy of an upgrade", "4m", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path res = dir / "resources", data = dir / "data", rt = data / "Quorvel/runtime";
    auto makeBig = [&](const std::string& id) {
      makeResources(res, id, id);
      writeFile(res / "runtime/lib/big", std::string(600 * 1024, 'z'));
    };
    makeBig("b1");
    const std::uintmax_t needed = diskSpaceNeeded(res / "runtime");
    auto answer = inPrivateMounts([&]() -> std::string {
      mountTmpfs(data, c.diskSize);
      if (c.upgrade) {
        makeBig("b0");
        if (!installBundledRuntime(res, rt)) return "first install failed";
        makeBig("b1");
      }
      int copies = 0;
      auto hook = [&](std::string_view step) {
        if (c.fillsDuring && step == "copy" && ++copies == 1) fillUp(data);
      };
      std::string result;
      try {
        installBundledRuntime(res, rt, hook);
        result = "installed";
      } catch (const std::exception& error) {
        result = error.what();
      }
      result += "\n" + joined(entries(rt)) + "\n" + joined(entries(rt / "versions"));
      if (c.upgrade) result += "\n" + fs::read_symlink(rt / "current").string();
      return result;
    });
    if (!answer) GTEST_SKIP() << "this machine allows no private mounts";
    auto lines = quorvel::testing::splitLines(*answer);
    ASSERT_GE(lines.size(), 2u) << *answer;
    const std::string& message = lines[0];
    EXPECT_NE(message.find("The disk is full: " + rt.string() + " has "), std::string::npos) << message;
    const std::string lead = "the runtime needs ";
    size_t at = message.find(lead);
    ASSERT_NE(at, std::string::npos) << message;
    ASSERT_TRUE(message.size() > 4 && message.compare(message.size() - 4, 4, " KB.") == 0) << message;
    // Stated in KB, rounded up: never less than the copy takes.
    double stated = std::stod(message.substr(at + lead.size())) * 1024;
    EXPECT_GE(stated, static_cast<double>(needed));
    EXPECT_LT(stated, static_cast<double>(needed) + 1024);
    if (c.upgrade) {
      EXPECT_EQ(lines[1], "current install.lock versions");
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[2], "b0");
      EXPECT_EQ(lines[3], "versions/b0");
    } else {
      EXPECT_EQ(lines[1], "install.lock");
    }
  }
}

// Makes empty files in dir until the file system has no file entries left.
void useUpFileEntries(const fs::path& dir) {
  for (int i = 0;; ++i) {
    int fd = ::open((dir / ("entry" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno != ENOSPC) throw std::runtime_error("entries stopped early: " + std::string(std::strerror(errno)));
      return;
    }
    ::close(fd);
  }
}

TEST(InstallBundledRuntime, ADiskOutOfFileEntriesIsNamedAsSuchAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string mountOptions;
    bool runsOutDuring;  // the entries run out while copying, after the check passed
  };
  const Case cases[] = {
      {"too few from the start", "4m,nr_inodes=12", false},
      {"run out during the copy", "4m,nr_inodes=64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path res = dir / "resources", data = dir / "data", rt = data / "Quorvel/runtime";
    makeResources(res, "b1", "one");
    const std::uintmax_t needed = fileEntriesNeeded(res / "runtime");
    auto answer = inPrivateMounts([&]() -> std::string {
      mountTmpfs(data, c.mountOptions);
      int copies = 0;
      auto hook = [&](std::string_view step) {
        if (c.runsOutDuring && step == "copy" && ++copies == 1) useUpFileEntries(data);
      };
      try {
        installBundledRuntime(res, rt, hook);
        return "installed";
      } catch (const std::exception& error) {
        return error.what() + std::string("\n") + joined(entries(rt));
      }
    });
    if (!answer) GTEST_SKIP() << "this machine allows no private mounts";
    auto lines = quorvel::testing::splitLines(*answer);
    ASSERT_EQ(lines.size(), 2u) << *answer;
    EXPECT_EQ(lines[0].rfind("The disk cannot hold more files: " + rt.string() + " has room for ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" more files and folders, and the runtime needs " + std::to_string(needed) + "."),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "install.lock");
  }
}

TEST(DescribeSize, RoundsTowardTheSafeSide) {
  struct Case {
    std::uintmax_t bytes;
    bool up;
    std::string text;
  };
  const Case cases[] = {
      {0, true, "0.0 KB"},
      {1, true, "0.1 KB"},
      {1, false, "0.0 KB"},
      {1024 * 9 + 1, true, "9.1 KB"},
      {1024 * 9 + 1, false, "9.0 KB"},
      {1024 * 820, true, "820 KB"},
      {1024 * 1024 + 1, true, "1.1 MB"},
      {1024 * 1024 + 1, false, "1.0 MB"},
      {124721368, true, "119 MB"},
      {124721368, false, "118 MB"},
      {std::uintmax_t{5} << 40, false, "5.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeSize(c.bytes, c.up), c.text) << c.bytes << (c.up ? " up" : " down");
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
