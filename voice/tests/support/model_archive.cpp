/*
 * Builds a model archive from the installed pocketsphinx files and computes checksums, running the
 * system's tar and sha256sum. A tool that fails raises an exception, so a broken setup is not
 * mistaken for a store error.
 */
#include "model_archive.h"

#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvel::voice::testing {
namespace fs = std::filesystem;
using quorvel::testing::ProcessResult;
using quorvel::testing::runProcess;

std::string makeModelArchive(const fs::path& dir) {
  fs::path content = dir / "model-content";
  fs::create_directories(content);
  fs::copy("/usr/share/pocketsphinx/model/en-us/en-us", content / "acoustic", fs::copy_options::recursive);
  fs::copy_file("/usr/share/pocketsphinx/test/data/turtle.dic", content / "dictionary.dict");
  fs::copy_file("/usr/share/pocketsphinx/test/data/turtle.lm.bin", content / "language.lm.bin");
  fs::path archive = dir / "model.tar";
  // With -C the entries are named relative to content, so acoustic and the two files sit at the
  // top of the archive.
  const ProcessResult tar = runProcess(
      {"tar", "-cf", archive.string(), "-C", content.string(), "acoustic", "dictionary.dict", "language.lm.bin"});
  if (tar.exit_status != 0) throw std::runtime_error("tar failed: " + tar.err);
  fs::remove_all(content);
  return quorvel::testing::readFileBytes(archive);
}

std::string sha256Of(const fs::path& file) {
  const ProcessResult sum = runProcess({"sha256sum", file.string()});
  if (sum.exit_status != 0 || sum.out.size() < 64) {
    throw std::runtime_error("sha256sum failed: " + sum.err);
  }
  // The output starts with the digest, 32 bytes as 64 hex digits, followed by the file name.
  return sum.out.substr(0, 64);
}

}  // namespace quorvel::voice::testing
