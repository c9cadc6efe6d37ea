// The model store: installed models on disk, the catalogue, and installing from it with libcurl
// (transfer), FFmpeg's libavutil (SHA-256) and libarchive (unpacking).
extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "platform/model_store.h"
#include "platform/platform_error.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCatalogueVariable = "QUORVEL_VOICE_CATALOG_URL";
constexpr const char* kSystemModelDir = "/usr/share/pocketsphinx/model/en-us";
constexpr const char* kSystemLocale = "en_US";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// A relative XDG_DATA_HOME is passed over in favour of HOME. An empty path means there is no place
// for user models; openModelStore then leaves the models folder unset and install() refuses to
// run.
fs::path userDataDir() {
  std::string xdg = environment("XDG_DATA_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  std::string home = environment("HOME");
  if (home.empty()) return {};
  return fs::path(home) / ".local" / "share";
}

// The one test of whether a model is usable: all three parts must be there. The error_code
// overloads make an unreadable path count as absent instead of throwing.
std::optional<ModelFiles> completeModel(const ModelFiles& files) {
  std::error_code error;
  if (fs::is_directory(files.acoustic_dir, error) && fs::is_regular_file(files.dictionary, error) &&
      fs::is_regular_file(files.language_model, error)) {
    return files;
  }
  return std::nullopt;
}

// This layout is also what a model archive must hold at its top level, since install() checks the
// unpacked folder with it.
ModelFiles userModelFiles(const fs::path& dir) {
  return ModelFiles{dir / "acoustic", dir / "dictionary.dict", dir / "language.lm.bin"};
}

std::optional<ModelFiles> systemModel(const ModelStore& store) {
  if (store.system_model_dir.empty()) return std::nullopt;
  const fs::path& dir = store.system_model_dir;
  return completeModel(ModelFiles{dir / "en-us", dir / "cmudict-en-us.dict", dir / "en-us.lm.bin"});
}

// libcurl's global setup has to come before the first handle. call_once runs it a single time and
// makes other threads wait until it is done.
void initialiseTransfers() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One transfer with the settings every fetch shares. A stalled server (under 1 byte/s for 30 s)
// ends the transfer instead of hanging the program.
std::unique_ptr<CURL, CurlFree> makeTransfer(const std::string& url) {
  initialiseTransfers();
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) throw PlatformError("The download could not be started.");
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A file URL may be given directly, but a redirect may lead only to http or https, so a server
  // cannot point the transfer at a local file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // An HTTP status of 400 or above becomes an error; otherwise the server's error page would
  // arrive as if it were the catalogue or the model.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with a program that runs
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  return handle;
}

size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  // libcurl takes any count other than the one it passed in as a write error and ends the
  // transfer.
  return size * count;
}

std::optional<std::string> fetchText(const std::string& url) {
  std::string text;
  auto handle = makeTransfer(url);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &text);
  // A limit on the whole transfer, suited to a short document. The model download sets none and
  // relies on the stall limit, because a large file may rightly take longer.
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(handle.get()) != CURLE_OK) return std::nullopt;
  return text;
}

// Staging folders of installs this process runs, for the ways out that skip destructors.
struct StagingRegistry {
  // Held while a folder is made and listed, and again while it is unlisted and deleted, so
  // removeStagingFolders never meets a half-done step.
  std::mutex mutex;
  std::vector<fs::path> folders;  // guarded by mutex
};

StagingRegistry& stagingRegistry() {
  static StagingRegistry registry;
  return registry;
}

constexpr std::string_view kStagingPrefix = ".staging-";

// The process that made a staging folder, from its name ".staging-<pid>-XXXXXX"; nothing for a
// name of another form (an older build's ".staging-XXXXXX").
std::optional<pid_t> stagingOwner(const std::string& name) {
  // The name must start with the prefix, as sweepStaleStaging checks first; substr throws when the
  // name is shorter than that.
  std::string rest = name.substr(kStagingPrefix.size());
  size_t dash = rest.find('-');
  // The first character that is not a digit must be the dash itself. ".staging-4312-aB3dE9" leaves
  // "4312-aB3dE9", with both positions at 4, so the owner is 4312. ".staging-aB3dE9" has no dash
  // and so no owner.
  if (dash == std::string::npos || dash == 0 || rest.find_first_not_of("0123456789") != dash) return std::nullopt;
  try {
    // stol throws when the digits overflow a long; such a name counts as one without an owner.
    return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Staging folders whose process no longer runs: of a run killed outright, or of an older build
// that named them without its id.
void sweepStaleStaging(const fs::path& models) {
  std::error_code error;
  // A listing that fails, at the start or midway, ends the sweep quietly: clearing leftovers must
  // not stop an install.
  for (fs::directory_iterator it(models, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    std::optional<pid_t> owner = stagingOwner(name);
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH means it is
    // gone; a refusal for lack of permission means it runs under another user, so its folder
    // stays. A name without an owner falls through to removal.
    if (owner && !(::kill(*owner, 0) == -1 && errno == ESRCH)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// A folder removed with everything in it when the install ends, however it ends; named for this
// process, so that a later run can tell whether its maker still runs.
class StagingDir {
 public:
  explicit StagingDir(const fs::path& parent) {
    std::string pattern = (parent / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // Taken before the folder exists, so that removeStagingFolders cannot run between its creation
    // and its entry in the list.
    std::lock_guard<std::mutex> hold(stagingRegistry().mutex);
    if (mkdtemp(pattern.data()) == nullptr) {
      throw PlatformError("The folder " + parent.string() + " is not writable: " + std::strerror(errno) + ".");
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real name.
    path_ = pattern;
    stagingRegistry().folders.push_back(path_);
  }
  ~StagingDir() {
    std::lock_guard<std::mutex> hold(stagingRegistry().mutex);
    std::vector<fs::path>& folders = stagingRegistry().folders;
    folders.erase(std::remove(folders.begin(), folders.end(), path_), folders.end());
    std::error_code ignored;
    // The overload with an error code is used because an exception must not leave a destructor,
    // which may be running during another exception.
    fs::remove_all(path_, ignored);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
struct ShaFree {
  void operator()(AVSHA* sha) const { av_free(sha); }
};

// The state both libcurl callbacks share. Its pointers are borrowed: install() owns the file and
// the hash, and both outlive the transfer.
struct Download {
  FILE* file = nullptr;
  AVSHA* sha = nullptr;
  std::atomic<double>* fraction = nullptr;
  std::optional<int64_t> expected_bytes;
};

size_t writeDownload(char* data, size_t size, size_t count, void* target) {
  auto* download = static_cast<Download*>(target);
  size_t bytes = size * count;
  // Hashing each block as it arrives spares a second read of the whole archive afterwards.
  av_sha_update(download->sha, reinterpret_cast<const uint8_t*>(data), bytes);
  // A short write, as on a full disk, returns fewer bytes than were offered, and libcurl then ends
  // the transfer with an error.
  return std::fwrite(data, 1, bytes, download->file);
}

int downloadProgress(void* target, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* download = static_cast<Download*>(target);
  // total is 0 while the server has not told the length; the catalogue's size stands in for it.
  // With neither, the fraction stays as it was.
  double size = total > 0 ? static_cast<double>(total) : static_cast<double>(download->expected_bytes.value_or(0));
  // The catalogue's size may be too small: 60 MB received against 50 MB expected would give 1.2,
  // so the value is capped at 1.
  if (size > 0) download->fraction->store(std::min(1.0, static_cast<double>(now) / size));
  // Any other value would cancel the transfer.
  return 0;
}

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Unpacks regular files and folders only; links, devices, absolute paths and ".." are refused,
// so an archive cannot write outside the folder it is unpacked into.
void unpackArchive(const fs::path& archive_path, const fs::path& into) {
  std::unique_ptr<archive, ReadArchiveFree> reader(archive_read_new());
  std::unique_ptr<archive, WriteArchiveFree> writer(archive_write_disk_new());
  if (!reader || !writer) throw PlatformError("The model archive could not be unpacked.");
  // Compression is recognised from the content, so the archive can be stored under a name without
  // a telling extension.
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  // Entries are written under an absolute target, so absolute entry names are refused here and
  // ".." by the writer.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // This always throws, so the code after each call to it can rely on the step having succeeded.
  auto fail = [](archive* a) {
    const char* why = archive_error_string(a);
    throw PlatformError(std::string("The model archive could not be unpacked: ") +
                        (why != nullptr ? why : "unknown error") + ".");
  };
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    fail(reader.get());
  }
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  // Only ARCHIVE_OK continues the loop. A warning ends it too, and the check after the loop turns
  // everything but the normal end of the archive into a failure.
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    mode_t type = archive_entry_filetype(entry);
    const char* name = archive_entry_pathname(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr || name == nullptr ||
        name[0] == '/') {
      throw PlatformError("The model archive holds an entry that is not a plain file.");
    }
    // Joining an absolute name would discard the left side altogether, which is why the check
    // above must come first. "dictionary.dict" becomes a path directly inside the target folder.
    std::string target = (into / name).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) fail(writer.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int data_status = ARCHIVE_OK;
    while ((data_status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // The offset is passed on because blocks need not be adjacent: a sparse file leaves gaps
      // between them.
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        fail(writer.get());
      }
    }
    if (data_status != ARCHIVE_EOF) fail(reader.get());
    // Finishing each entry here ties a late write error to the file it belongs to.
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) fail(writer.get());
  }
  if (status != ARCHIVE_EOF) fail(reader.get());
  // Closing completes work the writer has put off, such as folder attributes. It is done
  // explicitly because the deleter would drop its result.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) fail(writer.get());
}

// Counts in decimal megabytes with one digit after the point: 36540000 bytes give "36.5 MB".
std::string describeSize(int64_t bytes) {
  std::ostringstream text;
  text.precision(1);
  text << std::fixed << static_cast<double>(bytes) / 1e6 << " MB";
  return text.str();
}

}  // namespace

// For exits that run no StagingDir destructor. The list is left as it is: should a destructor
// still run later, removing an absent folder is no error.
void removeStagingFolders() {
  std::lock_guard<std::mutex> hold(stagingRegistry().mutex);
  for (const fs::path& folder : stagingRegistry().folders) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

ModelStore openModelStore() {
  ModelStore store;
  fs::path data = userDataDir();
  if (!data.empty()) {
    fs::path models = data / "Quorvel" / "voice" / "models";
    std::error_code error;
    // Symbolic links are resolved up front because the archive writer refuses to write through
    // one, and a data folder reached by a link would make unpacking fail. The weak form accepts
    // that the last folders may not exist yet.
    fs::path resolved = fs::weakly_canonical(models, error);
    store.user_models_dir = error ? models : resolved;
  }
  store.system_model_dir = kSystemModelDir;
  std::string url = environment(kCatalogueVariable);
  if (!url.empty()) {
    // A catalogue that cannot be fetched or parsed is left empty, so installed models stay usable
    // without a network.
    if (std::optional<std::string> text = fetchText(url)) {
      try {
        store.catalogue = parseCatalogue(*text);
      } catch (const PlatformError&) {
        store.catalogue.clear();
      }
    }
  }
  return store;
}

std::vector<std::string> installedLocales(const ModelStore& store) {
  std::vector<std::string> locales;
  // The system model goes first, so its locale leads the list whatever the user has installed.
  if (systemModel(store)) locales.push_back(kSystemLocale);
  std::error_code error;
  if (store.user_models_dir.empty() || !fs::is_directory(store.user_models_dir, error)) {
    return locales;
  }
  std::vector<std::string> found;
  for (const fs::directory_entry& item : fs::directory_iterator(store.user_models_dir, error)) {
    std::string name = item.path().filename().string();
    // Staging folders live in this same directory and start with a dot; this keeps unfinished
    // installs out of the list.
    if (name.empty() || name[0] == '.') continue;
    std::optional<std::string> locale = canonicalLocale(name);
    // installedModel looks a folder up by its canonical name, so only folders already named that
    // way count. One called "en-us" is passed over, since its canonical name is "en_US".
    if (locale && *locale == name && completeModel(userModelFiles(item.path()))) {
      found.push_back(name);
    }
  }
  // Directory order is unspecified; sorting makes the result the same on every run.
  std::sort(found.begin(), found.end());
  for (const std::string& locale : found) {
    // A user copy of the system locale is not listed twice: with the system en_US and user folders
    // de_DE and en_US, the result is en_US, de_DE.
    if (std::find(locales.begin(), locales.end(), locale) == locales.end()) {
      locales.push_back(locale);
    }
  }
  return locales;
}

std::vector<std::string> downloadableLocales(const ModelStore& store) {
  std::vector<std::string> installed = installedLocales(store);
  std::vector<std::string> locales;
  for (const CatalogueEntry& entry : store.catalogue) {
    // Checking both lists leaves out installed locales and later duplicates, while the catalogue's
    // own order is kept.
    bool known = std::find(installed.begin(), installed.end(), entry.locale) != installed.end() ||
                 std::find(locales.begin(), locales.end(), entry.locale) != locales.end();
    if (!known) locales.push_back(entry.locale);
  }
  return locales;
}

std::optional<ModelFiles> installedModel(const ModelStore& store, const std::string& locale) {
  std::optional<std::string> name = canonicalLocale(locale);
  if (!name) return std::nullopt;
  if (!store.user_models_dir.empty()) {
    // The user's folder is asked first, so a downloaded en_US model takes precedence over the
    // system's. An incomplete one falls through to the system model.
    if (auto files = completeModel(userModelFiles(store.user_models_dir / *name))) return files;
  }
  if (*name == kSystemLocale) return systemModel(store);
  return std::nullopt;
}

// The request keeps its own store and entry, so it does not depend on the caller's objects staying
// alive.
InstallationRequest::InstallationRequest(ModelStore store, CatalogueEntry entry)
    : store_(std::move(store)), entry_(std::move(entry)) {}

std::string InstallationRequest::description() const {
  std::string text = "Download the " + entry_.locale + " speech model";
  if (entry_.bytes) text += " (" + describeSize(*entry_.bytes) + ")";
  return text + ".";
}

// Nothing appears under the locale's name until the download, the checksum, the unpacking and the
// completeness check have all passed. An exception at any earlier step leaves only the staging
// folder, which its destructor removes.
void InstallationRequest::install() {
  if (store_.user_models_dir.empty()) {
    throw PlatformError("There is no folder for speech models: HOME is not set.");
  }
  std::error_code error;
  fs::create_directories(store_.user_models_dir, error);
  if (error) {
    throw PlatformError("The folder " + store_.user_models_dir.string() + " could not be made: " + error.message() +
                        ".");
  }
  sweepStaleStaging(store_.user_models_dir);
  // Made inside the models folder so that it shares a file system with the final place, which the
  // rename below needs. Being declared before the file, it is removed only after the file is
  // closed.
  StagingDir staging(store_.user_models_dir);
  fs::path archive_path = staging.path() / "model.archive";
  {
    std::unique_ptr<FILE, FileClose> file(std::fopen(archive_path.c_str(), "wb"));
    std::unique_ptr<AVSHA, ShaFree> sha(av_sha_alloc());
    if (!file || !sha) throw PlatformError("The download could not be stored.");
    av_sha_init(sha.get(), 256);
    Download download{file.get(), sha.get(), &fraction_, entry_.bytes};
    auto handle = makeTransfer(entry_.url);
    char reason[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, reason);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, writeDownload);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, downloadProgress);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &download);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
    CURLcode result = curl_easy_perform(handle.get());
    if (result != CURLE_OK) {
      // libcurl may fail without filling the buffer; the general text for the code then serves.
      std::string why = reason[0] != '\0' ? reason : curl_easy_strerror(result);
      throw PlatformError("The speech model could not be downloaded: " + why + ".");
    }
    // Buffered bytes reach the disk here, while an error can still be reported; the deleter
    // ignores the result of fclose. The block's end then closes the file before it is unpacked.
    if (std::fflush(file.get()) != 0) throw PlatformError("The download could not be stored.");
    uint8_t digest[32];
    av_sha_final(sha.get(), digest);
    std::string hex;
    for (uint8_t byte : digest) {
      char pair[3];
      // Two digits and the terminator fill pair exactly. The leading zero counts: byte 10 must
      // give "0a" for the text to match.
      std::snprintf(pair, sizeof pair, "%02x", byte);
      hex += pair;
    }
    if (hex != entry_.sha256) {
      throw PlatformError("The downloaded speech model does not match its checksum.");
    }
  }
  // A subfolder of its own keeps the archive file out of what is later moved into place.
  fs::path unpacked = staging.path() / "model";
  fs::create_directory(unpacked, error);
  if (error) throw PlatformError("The model could not be unpacked: " + error.message() + ".");
  unpackArchive(archive_path, unpacked);
  if (!completeModel(userModelFiles(unpacked))) {
    throw PlatformError("The model archive lacks acoustic/, dictionary.dict or language.lm.bin.");
  }
  fs::path target = store_.user_models_dir / entry_.locale;
  // The rename is a single step, so a reader sees either no model or a whole one. It fails when
  // the target already holds files, which the next check accepts if they make a complete model.
  fs::rename(unpacked, target, error);
  // Another run may have installed the same model meanwhile; its copy is as good as ours.
  if (error && !completeModel(userModelFiles(target))) {
    throw PlatformError("The model could not be put in place: " + error.message() + ".");
  }
  // Set explicitly because without a known size the callback never moved the fraction.
  fraction_.store(1.0);
}

}  // namespace quorvel::voice
