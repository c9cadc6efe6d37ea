// Where model files live: the setting, the user's cache, then system folders.
#include <cstdlib>

#include "frame/analysis.h"
#include "frame/vision_error.h"

namespace quorvel::vision {

namespace {
constexpr int kModelMissingCode = 404;
}

// Earlier folders win in locateModelFile. The list is rebuilt from the environment on each call,
// is never empty, and may name folders that do not exist.
std::vector<std::filesystem::path> modelSearchPath() {
  std::vector<std::filesystem::path> dirs;
  if (const char* dir = std::getenv("QUORVEL_MODEL_DIR"); dir != nullptr && *dir != '\0') dirs.emplace_back(dir);
  // An empty variable counts as unset. HOME is consulted only when this one gives nothing:
  // HOME=/home/u yields /home/u/.cache/quorvel/models.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    dirs.push_back(std::filesystem::path(cache) / "quorvel" / "models");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dirs.push_back(std::filesystem::path(home) / ".cache" / "quorvel" / "models");
  }
  dirs.emplace_back("/usr/local/share/quorvel/models");
  dirs.emplace_back("/usr/share/quorvel/models");
  dirs.emplace_back("/usr/share/dlib");
  return dirs;
}

std::filesystem::path locateModelFile(const std::string& fileName, const std::string& installCommand) {
  std::string looked;
  for (const auto& dir : modelSearchPath()) {
    std::filesystem::path candidate = dir / fileName;
    // With an error code passed in, a missing or unreadable folder reads as "not here" and the
    // search goes on, instead of a filesystem_error ending it before the later folders.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    looked += (looked.empty() ? "" : ", ") + dir.string();
  }
  throw VisionError(
      kVisionErrorDomain, kModelMissingCode,
      "Model file " + fileName + " not found (looked in " + looked + "); install it with " + installCommand + ".");
}

}  // namespace quorvel::vision
