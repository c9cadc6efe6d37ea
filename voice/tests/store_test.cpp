// The model store against a real download over loopback and real archives on disk.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/model_store.h"
#include "platform/platform_error.h"
#include "platform/recogniser.h"
#include "support/http_server.h"
#include "support/model_archive.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvel::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The member order matters: dir_ is declared first and so destroyed last, after server_ has
// stopped its thread. Each test gets its own folder, server and store, so nothing carries over.
class ModelStoreTest : public ::testing::Test {
 protected:
  // The archive must be made first, because sha_ is computed from the model.tar it leaves in dir_.
  // The models folder is only named here, not created, which is why storeIsEmpty() also accepts a
  // folder that does not exist.
  void SetUp() override {
    archive_ = testing::makeModelArchive(dir_.path());
    sha_ = testing::sha256Of(dir_ / "model.tar");
    store_.user_models_dir = dir_ / "models";
    store_.system_model_dir = "/usr/share/pocketsphinx/model/en-us";
  }

  // An empty sha stands for the true checksum of archive_. The size is that of archive_ whatever
  // the path serves, so a test with another body builds its CatalogueEntry itself.
  CatalogueEntry entry(const std::string& path, std::string sha = "") const {
    return CatalogueEntry{"en_GB", server_.url(path), sha.empty() ? sha_ : sha, static_cast<int64_t>(archive_.size())};
  }

  // Nothing but the models folder itself (no staging leftovers, no model).
  bool storeIsEmpty() const { return !fs::exists(store_.user_models_dir) || fs::is_empty(store_.user_models_dir); }

  quorvel::testing::TempDir dir_;
  testing::HttpServer server_;
  std::string archive_;
  std::string sha_;
  ModelStore store_;
};

TEST_F(ModelStoreTest, InstallsACatalogueModelWithProgressAndItLoads) {
  // Chunks of 256 KiB with 20 ms between them stretch the download, so that the watcher, which
  // looks every 5 ms, can catch it part-way.
  server_.serve("/en_GB.tar", {200, archive_, 256 * 1024, 20ms, {}});
  store_.catalogue = {entry("/en_GB.tar")};
  // en_US comes from system_model_dir and en_GB from the catalogue, so a locale counts as
  // supported before its model is installed.
  EXPECT_EQ(supportedLocales(store_), (std::vector<std::string>{"en_US", "en_GB"}));
  // The hyphen is deliberate: the catalogue entry is spelled en_GB, and both spellings must find
  // it.
  std::unique_ptr<InstallationRequest> request = installationRequest(store_, "en-GB");
  ASSERT_NE(request, nullptr);
  EXPECT_NE(request->description().find("en_GB"), std::string::npos);
  // Stays at -1 until a fraction strictly between 0 and 1 is seen. The watcher gives up after 200
  // rounds of 5 ms, about a second, so the join below returns even when no such value ever
  // appears.
  double seen_between = -1;
  std::thread watcher([&] {
    for (int i = 0; i < 200 && seen_between < 0; ++i) {
      double f = request->fractionCompleted();
      if (f > 0 && f < 1) seen_between = f;
      std::this_thread::sleep_for(5ms);
    }
  });
  // The error is kept as text and checked only after the join: leaving the test while watcher is
  // still joinable would end the whole program through std::terminate.
  std::string failure;
  try {
    request->install();
  } catch (const PlatformError& error) {
    failure = error.what();
  }
  watcher.join();
  ASSERT_EQ(failure, "");
  EXPECT_GT(seen_between, 0);
  EXPECT_DOUBLE_EQ(request->fractionCompleted(), 1.0);
  std::optional<ModelFiles> model = installedModel(store_, "en_GB");
  ASSERT_TRUE(model);
  // A null request means there is nothing left to install for this locale.
  EXPECT_EQ(installationRequest(store_, "en_GB"), nullptr);
  EXPECT_EQ(installedLocales(store_), (std::vector<std::string>{"en_US", "en_GB"}));
  // Only the model is left: the staging folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.user_models_dir), fs::directory_iterator()), 1);
  std::vector<TranscriptionResult> results;
  // Building an analyser on the installed files and finishing it without audio shows that they
  // load. The results are collected but not checked, since no sound was given.
  Analyser analyser(makeTranscriber("en_GB"), *model, [&](const TranscriptionResult& r) { results.push_back(r); });
  analyser.finish();
}

// The id of a process that has just ended (and so, for a while, belongs to nobody).
pid_t goneProcess() {
  // The child leaves through _exit, so it runs none of the test program's exit handlers and
  // flushes none of its copied buffers. Waiting for it then matters: until it is reaped, a zombie
  // still holds the id.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(ModelStoreTest, AnInstallSweepsTheStagingFoldersOfProcessesThatNoLongerRun) {
  server_.serve("/en_GB.tar", {200, archive_, 1 << 20, 0ms, {}});
  // The first name carries the id of an ended process, the second carries no id at all; both must
  // be swept.
  const std::vector<std::string> stale = {".staging-" + std::to_string(goneProcess()) + "-a1B2c3",
                                          ".staging-Xy12Zq"};  // named without an id by an older build
  // The first folder carries this test's own id, so its owner is still running, and the second is
  // not a staging folder. An install must leave both alone.
  const std::vector<std::string> kept = {".staging-" + std::to_string(::getpid()) + "-d4E5f6", "notes"};
  for (const std::string& name : stale) {
    // The stale folders hold a subfolder and a file, so removing them has to be recursive.
    fs::create_directories(store_.user_models_dir / name / "acoustic");
    std::ofstream(store_.user_models_dir / name / "model.archive") << std::string(4096, 'a');
  }
  for (const std::string& name : kept) fs::create_directories(store_.user_models_dir / name);
  // Built directly from an entry, because this test leaves the store's catalogue empty.
  InstallationRequest request(store_, entry("/en_GB.tar"));
  request.install();
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(store_.user_models_dir)) names.insert(item.path().filename().string());
  // Comparing the whole set shows three things at once: the stale folders are gone, the kept ones
  // remain, and the install removed its own staging folder.
  EXPECT_EQ(names, (std::set<std::string>{kept[0], kept[1], "en_GB"}));
}

TEST_F(ModelStoreTest, FailedInstallsLeaveNothing) {
  // It has the length of a SHA-256 in hex, so the case tests a mismatch and not a malformed
  // checksum.
  std::string other_sha(64, '0');
  server_.serve("/good.tar", {200, archive_, 1 << 20, 0ms, {}});
  // The server announces the full length, sends half of the bytes and closes the connection.
  server_.serve("/cut.tar", {200, archive_, 64 * 1024, 0ms, archive_.size() / 2});
  server_.serve("/gone.tar", {500, "boom", 1 << 20, 0ms, {}});
  server_.serve("/junk.tar", {200, std::string(4096, 'j'), 1 << 20, 0ms, {}});
  // The same bytes as the /junk.tar body, so that the checksum in the last case matches and the
  // install has to fail at unpacking instead.
  std::ofstream(dir_ / "junk") << std::string(4096, 'j') << std::flush;
  struct Case {
    std::string name;
    CatalogueEntry entry;
  };
  // The "missing" path is never served, so the server answers it with 404.
  const std::vector<Case> cases = {
      {"bad checksum", entry("/good.tar", other_sha)},
      {"cut off", entry("/cut.tar")},
      {"server error", entry("/gone.tar")},
      {"missing", entry("/nothing-here.tar")},
      {"not an archive", {"en_GB", server_.url("/junk.tar"), testing::sha256Of(dir_ / "junk"), {}}},
  };
  for (const Case& c : cases) {
    InstallationRequest request(store_, c.entry);
    EXPECT_THROW(request.install(), PlatformError) << c.name;
    EXPECT_TRUE(storeIsEmpty()) << c.name;
    EXPECT_FALSE(installedModel(store_, "en_GB")) << c.name;
  }
}

TEST_F(ModelStoreTest, ArchivesCannotWriteOutsideTheirFolderOrLackFiles) {
  fs::path evil_dir = dir_ / "evil";
  fs::create_directories(evil_dir / "inner");
  std::ofstream(evil_dir / "escape.txt") << "x";
  struct Case {
    std::string name;
    std::vector<std::string> tar_arguments;  // given to tar -cf <archive> ...
  };
  // The -P option keeps the leading "/" and "../" that tar would otherwise strip from the names.
  // In the first case tar packs from inner, so "../escape.txt" names the file one level up, in
  // evil_dir.
  const std::vector<Case> cases = {
      {"parent path", {"-P", "-C", (evil_dir / "inner").string(), "../escape.txt"}},
      {"absolute path", {"-P", (evil_dir / "escape.txt").string()}},
      {"symbolic link", {"-C", evil_dir.string(), "link"}},
      {"incomplete model", {"-C", evil_dir.string(), "escape.txt"}},
  };
  // The link has to exist before the loop runs tar. Without -h, tar stores the link itself and not
  // the file it points to.
  fs::create_symlink("/etc/passwd", evil_dir / "link");
  for (const Case& c : cases) {
    // Each round overwrites the same archive and replaces the same route, so the checksum is taken
    // again every time. It matches what is served, which leaves the archive's contents as the
    // reason to fail.
    fs::path archive = dir_ / "case.tar";
    std::vector<std::string> tar = {"tar", "-cf", archive.string()};
    tar.insert(tar.end(), c.tar_arguments.begin(), c.tar_arguments.end());
    const quorvel::testing::ProcessResult packed = quorvel::testing::runProcess(tar);
    ASSERT_EQ(packed.exit_status, 0) << c.name << ": " << packed.err;
    server_.serve("/case.tar", {200, quorvel::testing::readFileBytes(archive), 1 << 20, 0ms, {}});
    InstallationRequest request(store_,
                                CatalogueEntry{"en_GB", server_.url("/case.tar"), testing::sha256Of(archive), {}});
    EXPECT_THROW(request.install(), PlatformError) << c.name;
    EXPECT_TRUE(storeIsEmpty()) << c.name;
    EXPECT_TRUE(fs::exists(evil_dir / "escape.txt"));
    // An entry that climbs out of its staging folder would land in the models folder after one
    // level, or here after two; both places are checked.
    EXPECT_FALSE(fs::exists(dir_ / "escape.txt")) << c.name;
    EXPECT_FALSE(fs::exists(store_.user_models_dir / "escape.txt")) << c.name;
  }
}

TEST_F(ModelStoreTest, OnlyCompleteModelFoldersCountAsInstalled) {
  // This folder has the acoustic model and the dictionary but no language model yet, so fr_FR must
  // not be listed until that file is added below. The one-letter contents are enough, because
  // listing goes by which files are present.
  fs::create_directories(store_.user_models_dir / "fr_FR" / "acoustic");
  std::ofstream(store_.user_models_dir / "fr_FR" / "dictionary.dict") << "x";
  fs::create_directories(store_.user_models_dir / ".staging-abc" / "acoustic");
  EXPECT_EQ(installedLocales(store_), std::vector<std::string>{"en_US"});
  std::ofstream(store_.user_models_dir / "fr_FR" / "language.lm.bin") << "x";
  EXPECT_EQ(installedLocales(store_), (std::vector<std::string>{"en_US", "fr_FR"}));
  // Without a system model en_US disappears, which shows that it is looked up on disk and not
  // assumed.
  store_.system_model_dir = dir_ / "no-system-model";
  EXPECT_EQ(installedLocales(store_), std::vector<std::string>{"fr_FR"});
}

}  // namespace
}  // namespace quorvel::voice
