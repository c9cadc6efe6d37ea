// The discovery file's writing, reading and removal rules on real files in a private folder.
#include "discovery_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/temp_dir.h"

namespace quorvel::aegp {
namespace {

namespace fs = std::filesystem;

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// a result compares directly with an octal literal. lstat reports on a link itself, not on its
// target. If it fails, the check is recorded, the test goes on, and the zeroed struct gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// compare with non-empty text.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DiscoveryFile, TextIsCompactJsonWithItsFiveKeysAndALineFeed) {
  const std::string text = discoveryText(43115, "ab12", 77, {"fast_frame_capture", "rq_telemetry"});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first space or line feed must be the very last byte, which rules out both padding between
  // tokens and a second line.
  EXPECT_EQ(text.find_first_of(" \n"), text.size() - 1);
  // Comparing parsed values leaves the order of the keys open, while a missing or an extra key
  // still fails.
  EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"port", 43115},
                                                         {"token", "ab12"},
                                                         {"pid", 77},
                                                         {"version", "1.0.0"},
                                                         {"capabilities", {"fast_frame_capture", "rq_telemetry"}}}));
}

TEST(DiscoveryFile, WrittenWholeWithPrivateModesAndNoTemporaryLeft) {
  testing::TempDir home;
  // umask hands back the previous mask. It belongs to the whole process, so it is put back right
  // after the write, before the checks.
  const mode_t old_mask = ::umask(0);  // the modes must not depend on the caller's mask
  const std::string path = writeDiscoveryFile(home.path().string(), "{\"a\":1}\n", 4242).path;
  ::umask(old_mask);
  EXPECT_EQ(path, (home / ".quorvel" / "ae-aegp.json").string());
  EXPECT_EQ(contents(path), "{\"a\":1}\n");
  EXPECT_EQ(modeOf(home / ".quorvel"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // Counting entries finds a leftover temporary whatever its name; the one expected entry is the
  // file itself.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / ".quorvel")) ++entries;
  EXPECT_EQ(entries, 1u);

  // A second write replaces the file; an existing private directory is fine.
  EXPECT_EQ(writeDiscoveryFile(home.path().string(), "second\n", 4242).path, path);
  EXPECT_EQ(contents(path), "second\n");
  EXPECT_EQ(writeDiscoveryFile("", "x", 1).path, "") << "no home, no file";
}

TEST(DiscoveryFile, OnlyARealDirectoryOfOurOwnIsUsed) {
  struct Case {
    std::string name;
    // None of these lambdas captures anything, so a plain function pointer can hold them.
    void (*make)(const fs::path& home);
    bool written;
    fs::path keeps_mode;  // relative to home; keeps this mode when set
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, true, "", 0},
      {"an open directory",
       [](const fs::path& h) {
         fs::create_directory(h / ".quorvel");
         // Set after creation because the umask would cut a mode given at creation: 0777 under 022
         // would become 0755. The write is expected to accept this directory and tighten it to
         // 0700.
         fs::permissions(h / ".quorvel", fs::perms(0777));
       },
       true, "", 0},
      {"a regular file",
       [](const fs::path& h) {
         // The temporary stream closes at the end of the statement, so the file is complete before
         // its mode is set.
         std::ofstream(h / ".quorvel") << "x";
         fs::permissions(h / ".quorvel", fs::perms(0644));
       },
       false, ".quorvel", 0644},
      {"a link to a directory",
       [](const fs::path& h) {
         fs::create_directory(h / "real");
         // 0755 is the tell-tale: tightening the directory through the link would leave 0700 here.
         fs::permissions(h / "real", fs::perms(0755));
         fs::create_directory_symlink(h / "real", h / ".quorvel");
       },
       false, "real", 0755},
      {"a dangling link", [](const fs::path& h) { fs::create_symlink(h / "nowhere", h / ".quorvel"); }, false, "", 0},
      {"a FIFO", [](const fs::path& h) { ASSERT_EQ(::mkfifo((h / ".quorvel").c_str(), 0644), 0); }, false, ".quorvel",
       0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh home, or the `.quorvel` left by one would decide the next.
    testing::TempDir home;
    c.make(home.path());
    const std::string path = writeDiscoveryFile(home.path().string(), "{}\n", 1).path;
    EXPECT_EQ(!path.empty(), c.written);
    if (c.written) {
      EXPECT_EQ(modeOf(home / ".quorvel"), 0700u);
    }
    if (!c.keeps_mode.empty()) {
      EXPECT_EQ(modeOf(home / c.keeps_mode), c.mode);
    }
    // Checked in every case, though `real` is made in only one. Nothing may be written through the
    // link, and a dangling link's target must not come into being.
    EXPECT_FALSE(fs::exists(home / "real" / "ae-aegp.json"));
    EXPECT_FALSE(fs::exists(home / "nowhere"));
  }
}

TEST(DiscoveryFile, ADirectoryOfAnotherUserIsLeftAlone) {
  testing::TempDir home;
  fs::create_directory(home / ".quorvel");
  fs::permissions(home / ".quorvel", fs::perms(0755));
  // A group of -1 leaves the group unchanged. Run as root, the owner goes from uid 0 to 1; mode
  // 0755 would not keep root out, so the refusal below has to come from the ownership.
  if (::chown((home / ".quorvel").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving a directory away needs privileges";
  }
  EXPECT_EQ(writeDiscoveryFile(home.path().string(), "{}\n", 1).path, "");
  EXPECT_EQ(modeOf(home / ".quorvel"), 0755u);
  EXPECT_FALSE(fs::exists(home / ".quorvel" / "ae-aegp.json"));
}

TEST(DiscoveryFile, ReadingTakesOnlyRegularFilesAndStopsAtTheLimit) {
  testing::TempDir dir;
  std::ofstream(dir / "small") << "hello";
  std::ofstream(dir / "large") << std::string(100000, 'z');
  // The target is a readable regular file, so `link` can be refused only for being a link.
  fs::create_symlink(dir / "small", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");

  EXPECT_EQ(readSmallRegularFile((dir / "small").string(), 64), "hello");
  // A file over the limit is no failure: its first kMaxDiscoveryFileBytes bytes come back, and the
  // caller is not told of the cut.
  EXPECT_EQ(readSmallRegularFile((dir / "large").string(), kMaxDiscoveryFileBytes),
            std::string(kMaxDiscoveryFileBytes, 'z'));
  // A FIFO with no writer would block an ordinary open for ever; here it is refused at once.
  for (const char* name : {"link", "fifo", "dir", "absent"}) {
    EXPECT_EQ(readSmallRegularFile((dir / name).string(), 64), std::nullopt) << name;
  }
  // Reading this device would succeed and give 64 zero bytes, so nullopt shows that the file type
  // was checked.
  EXPECT_EQ(readSmallRegularFile("/dev/zero", 64), std::nullopt) << "devices are not read";
}

TEST(DiscoveryFile, RemovalKeepsOnlyAFileThatNamesAnotherProcess) {
  const std::string token(64, 'c');
  struct Case {
    std::string name;
    std::optional<std::string> text;
    bool ours;
  };
  // Either match is enough: "our token" carries pid 1, and "our pid" carries another token. Text
  // that does not parse to an object counts as ours, even when the fragment names another token.
  // An object that matches neither is another's, and so is an empty one. The pid compares as a
  // number, so 4242.0 matches and "4242" does not.
  const std::vector<Case> cases = {
      {"unreadable", std::nullopt, true},
      {"not JSON", "garbage", true},
      {"an array", "[1]", true},
      {"cut short", R"({"token":"other")", true},
      {"our token", R"({"token":")" + token + R"(","pid":1})", true},
      {"our pid", R"({"token":"other","pid":4242})", true},
      {"our pid as a float", R"({"pid":4242.0})", true},
      {"another token and pid", R"({"token":"other","pid":1})", false},
      {"our pid as a string", R"({"pid":"4242"})", false},
      {"a token that is not a string", R"({"token":5})", false},
      {"our token with a different case", R"({"token":")" + std::string(64, 'C') + R"("})", false},
      {"an empty object", "{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(discoveryFileIsOurs(c.text, token, 4242), c.ours) << c.name;
}

// Rewritten in place the file is still the one we wrote, and its text decides; anything put in
// its place is another file and stays, whatever it says. The original is moved aside rather
// than deleted, so its inode number is not handed to the newcomer.
TEST(DiscoveryFile, RemovalTakesOnlyTheVeryFileWeWrote) {
  const std::string token(64, 'c');
  struct Case {
    std::string name;
    // std::function is needed here because two of the lambdas capture the token.
    std::function<void(const fs::path& file)> change;
    bool removed;
  };
  // "Made unreadable" ends the same for every user: either the text cannot be read, which counts
  // as ours, or root still reads pid 4242.
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, true},
      {"rewritten naming another process",
       [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << R"({"token":"other","pid":1})"; }, false},
      {"rewritten naming our pid", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << R"({"pid":4242})"; },
       true},
      {"made unreadable", [](const fs::path& f) { fs::permissions(f, fs::perms::none); }, true},
      {"replaced by a copy naming us",
       [&token](const fs::path& f) {
         fs::rename(f, f.parent_path() / "aside");
         std::ofstream(f) << R"({"token":")" + token + R"("})";
       },
       false},
      {"replaced by a FIFO",
       [](const fs::path& f) {
         fs::rename(f, f.parent_path() / "aside");
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       false},
      {"replaced by a link to a file naming us",
       [&token](const fs::path& f) {
         // Two parents up is the home, so the target lies outside `.quorvel`. Its text holds our
         // token, yet the link must stay.
         std::ofstream(f.parent_path().parent_path() / "copy.json") << R"({"token":")" + token + R"("})";
         fs::rename(f, f.parent_path() / "aside");
         fs::create_symlink(f.parent_path().parent_path() / "copy.json", f);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    WrittenDiscoveryFile written = writeDiscoveryFile(home.path().string(), R"({"pid":4242})", 4242);
    // Copied because the removal clears written.path, and the checks afterwards still need the
    // name.
    const fs::path file = written.path;
    ASSERT_FALSE(file.empty());
    c.change(file);
    removeDiscoveryFileIfOurs(written, token, 4242);
    // symlink_status looks at the entry itself, so a link counts as present whatever it leads to.
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), !c.removed);
    EXPECT_TRUE(written.path.empty()) << "forgotten either way";
    // Below zero means no descriptor is held: the directory is given up even when the file was
    // kept.
    EXPECT_LT(written.directory.get(), 0);
  }
  WrittenDiscoveryFile nothing;
  removeDiscoveryFileIfOurs(nothing, token, 4242);  // nothing remembered: nothing to do
}

// The directory swapped for a link after the writing: the removal still acts on the directory
// it wrote into, and the file the link leads to stays.
TEST(DiscoveryFile, RemovalFollowsTheDirectoryNotItsPath) {
  testing::TempDir home;
  WrittenDiscoveryFile written = writeDiscoveryFile(home.path().string(), R"({"pid":4242})", 4242);
  ASSERT_FALSE(written.path.empty());
  fs::rename(home / ".quorvel", home / "moved");
  fs::create_directory(home / "elsewhere");
  // Text that is not JSON counts as ours, so the content does nothing to keep this file from
  // removal.
  std::ofstream(home / "elsewhere" / "ae-aegp.json") << "not ours, and not JSON either";
  fs::create_directory_symlink(home / "elsewhere", home / ".quorvel");
  removeDiscoveryFileIfOurs(written, std::string(64, 'c'), 4242);
  EXPECT_TRUE(fs::exists(home / "elsewhere" / "ae-aegp.json"));
  // Our file is gone from under the directory's new name, which the removal was never given.
  EXPECT_FALSE(fs::exists(home / "moved" / "ae-aegp.json"));
}

TEST(DiscoveryFile, HomeComesFromHomeOrTheUserDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer from getenv. After that
  // `saved` only tells whether HOME was set.
  const std::string restore = saved ? saved : "";
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(homeDirectory(), "/some/where");
  ::setenv("HOME", "", 1);
  // An empty HOME must count as unset; both have to give the same answer.
  const std::string from_database = homeDirectory();
  ::unsetenv("HOME");
  EXPECT_EQ(homeDirectory(), from_database);
  EXPECT_FALSE(from_database.empty());
  // If HOME was unset at the start, the unsetenv above has already restored that.
  if (saved) ::setenv("HOME", restore.c_str(), 1);
}

}  // namespace
}  // namespace quorvel::aegp
