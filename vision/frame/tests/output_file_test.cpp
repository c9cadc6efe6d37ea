#include "frame/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

namespace fs = std::filesystem;

std::string messageOf(const std::string& output, const std::string& input) {
  try {
    claimOutputFile(output, input, "same file");
  } catch (const OutputFileError& e) {
    return e.what();
  }
  return "";
}

TEST(OutputFile, CommitReplacesOnlyWhenCompleteAndOtherwiseLeavesNothing) {
  testing::TempDir dir;
  const fs::path out = dir / "mask.png";
  std::ofstream(out) << "earlier";
  {
    OutputFile file = claimOutputFile(out.string(), (dir / "in.png").string(), "same file");
    EXPECT_EQ(file.partialPath(), "");
    ASSERT_FALSE(file.createPartialFile());
    const fs::path partial = file.partialPath();
    EXPECT_EQ(partial.parent_path(), dir.path());
    EXPECT_TRUE(isPartialFileName(partial.filename().string())) << partial;
    std::ofstream(partial) << "half";
  }  // dropped without commit
  EXPECT_EQ(quorvel::testing::readFileBytes(out), "earlier");
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), std::vector<std::string>{"mask.png"});

  OutputFile first = claimOutputFile(out.string(), "", "same file");
  ASSERT_FALSE(first.createPartialFile());
  std::ofstream(first.partialPath()) << "new";
  OutputFile moved = std::move(first);  // the moved-from object no longer owns the file
  moved.commit();
  EXPECT_EQ(quorvel::testing::readFileBytes(out), "new");
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), std::vector<std::string>{"mask.png"});
}

// A stop signal removes the partial file's name while another thread may be about to open it
// for writing, as a movie writer opens its file: the write must not make a new file that the
// exit leaves behind. Written normally, the same path fills the file that is renamed into place.
TEST(OutputFile, WritesOpenedAfterTheNameIsRemovedLeaveNothing) {
  testing::TempDir dir;
  const fs::path out = dir / "matte.mov";
  {
    OutputFile file = claimOutputFile(out.string(), "", "same file");
    ASSERT_FALSE(file.createPartialFile());
    ASSERT_EQ(::unlink(file.partialPath().c_str()), 0);
    const int fd = ::open(file.writePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "late", 4), 4);
    ::close(fd);
    EXPECT_TRUE(quorvel::testing::folderEntries(dir.path()).empty());
  }
  OutputFile file = claimOutputFile(out.string(), "", "same file");
  ASSERT_FALSE(file.createPartialFile());
  std::ofstream(file.writePath()) << "whole";
  file.commit();
  EXPECT_EQ(quorvel::testing::readFileBytes(out), "whole");
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), std::vector<std::string>{"matte.mov"});
}

TEST(OutputFile, PartialNamesAreFreshShortAndNeverReused) {
  testing::TempDir dir;
  // An output name as long as a name may be still leaves room for its partial file.
  const std::string longName(255 - 4, 'n');
  OutputFile a = claimOutputFile((dir / (longName + ".png")).string(), "", "same file");
  OutputFile b = claimOutputFile((dir / (longName + ".png")).string(), "", "same file");
  ASSERT_FALSE(a.createPartialFile());
  ASSERT_FALSE(b.createPartialFile());
  EXPECT_NE(a.partialPath(), b.partialPath());
  EXPECT_LT(fs::path(a.partialPath()).filename().string().size(), 32u);
  // Both are locked by their writers, so a sweep leaves them, however old they look.
  for (const OutputFile* f : {&a, &b})
    fs::last_write_time(f->partialPath(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(removeStalePartialFiles(dir.path()), 0);
  EXPECT_TRUE(fs::exists(a.partialPath()));

  // A partial file replaced while it was written is not renamed into place.
  std::ofstream(b.partialPath()) << "mine";
  fs::remove(b.partialPath());
  std::ofstream(b.partialPath()) << "planted";
  EXPECT_THROW(b.commit(), OutputFileError);
  EXPECT_FALSE(fs::exists(dir / (longName + ".png")));
}

TEST(OutputFile, RefusalsComeBeforeAnyFolderIsMade) {
  testing::TempDir dir;
  const fs::path input = dir / "in.png";
  std::ofstream(input) << "picture";
  fs::create_symlink(input, dir / "link.png");
  fs::create_hard_link(input, dir / "hard.png");
  fs::create_directory(dir / "sub");
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {input.string(), "same file"},
      {(dir / "link.png").string(), "same file"},
      {(dir / "hard.png").string(), "same file"},
      {(dir / "new" / ".." / "in.png").string(), "same file"},
      {(dir / "sub").string(), "--output is not a regular file: " + (dir / "sub").string() + " (a directory)"},
      {(dir / "new").string() + "/",
       "--output is not a regular file: " + (dir / "new").string() + "/ (names a folder)"},
      {"/dev/null", "--output is not a regular file: /dev/null (a device)"},
  };
  for (const Case& c : cases) EXPECT_EQ(messageOf(c.output, input.string()), c.message) << c.output;
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(quorvel::testing::readFileBytes(input), "picture");

  // A link replaced by the output is the link, not its target: writing over it is allowed when
  // it points elsewhere.
  std::ofstream(dir / "other.png") << "other";
  fs::create_symlink(dir / "other.png", dir / "to-other.png");
  EXPECT_EQ(messageOf((dir / "to-other.png").string(), input.string()), "");
}

// Only our own partial files that nobody holds and nobody has touched for a minute go.
TEST(OutputFile, SweepRemovesOnlyAbandonedPartialFilesOfOurs) {
  testing::TempDir dir;
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const auto recent = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  // The one holding a lock: a writer's lock on its own descriptor, as a live run holds it.
  const std::string locked = ".quorvel-LOCKEDlocked.partial";
  std::ofstream(dir / locked) << "x";
  const int lockFd = ::open((dir / locked).c_str(), O_RDONLY);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  struct Case {
    std::string name;
    fs::file_time_type changed;
    bool removed;
  };
  const Case cases[] = {
      {".quorvel-abcdefABCDEF.partial", old, true},
      {".quorvel-0123456789Zz.partial", old, true},
      {".quorvel-abcdefABCDEF.partial.x", old, false},  // not our pattern
      {".quorvel-abcdefABCDE.partial", old, false},     // one letter short
      {".quorvel-abcdef-BCDEF.partial", old, false},    // not a letter or digit
      {"quorvel-abcdefABCDEF.partial", old, false},     // no leading dot
      {".thesis.docx.partial-4000000", old, false},     // someone else's, whatever its pid says
      {".mask.png.partial-" + std::to_string(::getpid()), old, false},
      {".quorvel-recentRECENT.partial", recent, false},  // its run may only be starting
      {locked, old, false},
  };
  for (const Case& c : cases) {
    if (!fs::exists(dir / c.name)) std::ofstream(dir / c.name) << "x";
    fs::last_write_time(dir / c.name, c.changed);
  }
  fs::create_directory(dir / ".quorvel-folderFOLDER.partial");
  fs::last_write_time(dir / ".quorvel-folderFOLDER.partial", old);
  std::ofstream(dir / "kept.png") << "x";
  fs::create_symlink(dir / "kept.png", dir / ".quorvel-symlinkLINKS.partial");

  EXPECT_EQ(removeStalePartialFiles(dir.path()), 2);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / ".quorvel-folderFOLDER.partial"));
  EXPECT_TRUE(fs::is_symlink(dir / ".quorvel-symlinkLINKS.partial"));
  EXPECT_EQ(quorvel::testing::readFileBytes(dir / "kept.png"), "x");
  ::close(lockFd);
  // Once its writer has gone, the locked one is abandoned too.
  EXPECT_EQ(removeStalePartialFiles(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dir / locked));
  EXPECT_EQ(removeStalePartialFiles(dir / "missing"), 0);
}

}  // namespace
}  // namespace quorvel::vision
