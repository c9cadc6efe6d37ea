#include "frame/output_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    EXPECT_EQ(file.partialPath(), (dir / (".mask.png.partial-" + std::to_string(::getpid()))).string());
    std::ofstream(file.partialPath()) << "half";
  }  // dropped without commit
  EXPECT_EQ(quorvel::testing::readFileBytes(out), "earlier");
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), std::vector<std::string>{"mask.png"});

  OutputFile first = claimOutputFile(out.string(), "", "same file");
  std::ofstream(first.partialPath()) << "new";
  OutputFile moved = std::move(first);  // the moved-from object no longer owns the file
  moved.commit();
  EXPECT_EQ(quorvel::testing::readFileBytes(out), "new");
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()), std::vector<std::string>{"mask.png"});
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

TEST(OutputFile, SweepRemovesOnlyPartialFilesOfProcessesThatAreGone) {
  testing::TempDir dir;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);
  const std::string gone = std::to_string(dead);
  const std::string alive = std::to_string(::getppid());
  for (const std::string& name : {".a.mov.partial-" + gone, ".b.png.partial-" + alive, "a.mov.partial-" + gone,
                                  ".partial-" + gone, ".c.partial-" + gone + "x", std::string("kept.png")}) {
    std::ofstream(dir / name) << "x";
  }
  fs::create_directory(dir / (".d.partial-" + gone));
  fs::create_symlink(dir / "kept.png", dir / (".e.partial-" + gone));
  EXPECT_EQ(removeStalePartialFiles(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dir / (".a.mov.partial-" + gone)));
  EXPECT_EQ(quorvel::testing::folderEntries(dir.path()).size(), 7u);
  EXPECT_EQ(removeStalePartialFiles(dir / "missing"), 0);
}

}  // namespace
}  // namespace quorvel::vision
