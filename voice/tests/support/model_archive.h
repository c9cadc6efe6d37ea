// A small but real speech model packed as the store's archive: the system's English acoustic
// model with pocketsphinx-testdata's "turtle" vocabulary (go forward, turn left, ten meters …).
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::voice::testing {

// Writes <dir>/model.tar (plain tar) and returns its bytes.
std::string makeModelArchive(const std::filesystem::path& dir);
// The archive's SHA-256 as lower-case hex, computed by sha256sum.
std::string sha256Of(const std::filesystem::path& file);

}  // namespace quorvel::voice::testing
