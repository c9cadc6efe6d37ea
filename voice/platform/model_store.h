// Speech models on this machine and the ones that can be downloaded.
//
// Installed: the system package's model (en_US, from pocketsphinx-en-us) and every complete model
// folder under <user data>/Quorvel/voice/models/<locale>/ (user data: $XDG_DATA_HOME, default
// ~/.local/share). A user folder wins over the system model for the same locale.
// Downloadable: the catalogue, a JSON document at the URL in $QUORVEL_VOICE_CATALOG_URL:
//   {"models": [{"language": "fr_FR", "url": "http://…/fr.tar", "sha256": "<64 hex>",
//                "bytes": 1234}]}
// No variable, an unreachable or unreadable catalogue: only installed models exist.
//
// A model archive is a tar file (optionally compressed) holding "acoustic/" (the acoustic model
// folder), "dictionary.dict" and "language.lm.bin". Installing downloads it, checks its SHA-256,
// unpacks it into a staging folder beside the models (".staging-<pid>-XXXXXX") and renames that
// folder into place, so a failed install leaves nothing behind and never a half-installed model.
// A process that ends early (a termination signal, the peer hanging up) removes its staging
// folders on the way out (removeStagingFolders); those of a process killed outright are removed
// by the next install, once their process no longer runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::voice {

struct ModelFiles {
  std::filesystem::path acoustic_dir;
  std::filesystem::path dictionary;
  std::filesystem::path language_model;
};

struct CatalogueEntry {
  std::string locale;  // as the catalogue spells it
  std::string url;
  std::string sha256;  // lower-case hex
  std::optional<int64_t> bytes;
};

struct ModelStore {
  std::filesystem::path user_models_dir;
  std::filesystem::path system_model_dir;  // holds en-us/, cmudict-en-us.dict, en-us.lm.bin
  std::vector<CatalogueEntry> catalogue;
};

// Removes the staging folders of the installs this process is running, for a way out that skips
// their destructors. Any thread may call it; the process is expected to end right after.
void removeStagingFolders();

// Reads the environment and, when a catalogue URL is set, fetches the catalogue.
ModelStore openModelStore();

// The catalogue document's entries; entries missing a field or with a malformed checksum are
// left out. Raises PlatformError when the text is not such a document.
std::vector<CatalogueEntry> parseCatalogue(const std::string& text);

// Locales with a complete model on this machine, then the catalogue's locales not installed.
std::vector<std::string> installedLocales(const ModelStore& store);
std::vector<std::string> downloadableLocales(const ModelStore& store);

std::optional<ModelFiles> installedModel(const ModelStore& store, const std::string& locale);

// The download of one catalogue model. fractionCompleted may be read from any thread while
// install runs on another.
class InstallationRequest {
 public:
  InstallationRequest(ModelStore store, CatalogueEntry entry);
  InstallationRequest(const InstallationRequest&) = delete;
  InstallationRequest& operator=(const InstallationRequest&) = delete;

  // A sentence saying what would be downloaded.
  std::string description() const;
  // 0 to 1: the archive's bytes received over its size (0 while the size is unknown).
  double fractionCompleted() const { return fraction_.load(); }
  // Downloads, verifies and installs; raises PlatformError on any failure, leaving no trace.
  void install();

 private:
  ModelStore store_;
  CatalogueEntry entry_;
  std::atomic<double> fraction_{0.0};
};

}  // namespace quorvel::voice
