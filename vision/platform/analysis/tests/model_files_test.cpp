// The model lookup: the setting first, then the cache, and a missing file named with the
// command that installs it.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "frame/analysis.h"
#include "frame/vision_error.h"
#include "support/temp_dir.h"

namespace quorvel::vision {
namespace {

// Checks where locateModelFile looks by pointing QUORVEL_MODEL_DIR and XDG_CACHE_HOME at temporary
// folders. ScopedEnv changes a variable for one test's scope and puts its earlier state back on
// destruction. Each test declares its TempDir objects first, so the environment is restored before
// they are destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate getenv's pointer. A variable that was unset
    // leaves old_ empty, so the destructor unsets it instead of setting an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(ModelFiles, TheSettingComesBeforeTheCache) {
  quorvel::testing::TempDir setting, cache;
  touch(setting.path() / "m.onnx");
  touch(cache.path() / "quorvel" / "models" / "m.onnx");
  // Absent from the setting's folder, so finding it proves the lookup goes on to the cache.
  touch(cache.path() / "quorvel" / "models" / "only-cached.onnx");
  ScopedEnv dir("QUORVEL_MODEL_DIR", setting.path().string());
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().string());
  EXPECT_EQ(locateModelFile("m.onnx"), setting.path() / "m.onnx");
  EXPECT_EQ(locateModelFile("only-cached.onnx"), cache.path() / "quorvel" / "models" / "only-cached.onnx");
  auto path = modelSearchPath();
  // Stops the test before path[0] and path[1] could be read out of range.
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path[0], setting.path());
  EXPECT_EQ(path[1], cache.path() / "quorvel" / "models");
}

TEST(ModelFiles, AMissingFileNamesItselfAndTheInstallCommand) {
  quorvel::testing::TempDir empty;
  ScopedEnv dir("QUORVEL_MODEL_DIR", empty.path().string());
  ScopedEnv xdg("XDG_CACHE_HOME", empty.path().string());
  try {
    locateModelFile("no-such-model.onnx");
    FAIL() << "expected VisionError";
  } catch (const VisionError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("no-such-model.onnx"), std::string::npos) << text;
    EXPECT_NE(text.find("scripts/fetch-models"), std::string::npos) << text;
    EXPECT_NE(text.find(empty.path().string()), std::string::npos) << text;
  }
}

TEST(ModelFiles, AFolderOfTheModelsNameIsNotTheModel) {
  quorvel::testing::TempDir setting;
  // The name exists here, so a lookup that only tested for existence would wrongly accept it.
  std::filesystem::create_directories(setting.path() / "dir.onnx");
  ScopedEnv dir("QUORVEL_MODEL_DIR", setting.path().string());
  ScopedEnv xdg("XDG_CACHE_HOME", setting.path().string());
  EXPECT_THROW(locateModelFile("dir.onnx"), VisionError);
}

}  // namespace
}  // namespace quorvel::vision
