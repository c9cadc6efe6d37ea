#include "model_archive.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quorvel::voice::testing {
namespace fs = std::filesystem;
namespace {

struct PipeClose {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};

std::string output(const std::string& command) {
  std::unique_ptr<FILE, PipeClose> pipe(::popen(command.c_str(), "r"));
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string text;
  char chunk[512];
  while (size_t got = std::fread(chunk, 1, sizeof chunk, pipe.get())) text.append(chunk, got);
  return text;
}

}  // namespace

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string makeModelArchive(const fs::path& dir) {
  fs::path content = dir / "model-content";
  fs::create_directories(content);
  fs::copy("/usr/share/pocketsphinx/model/en-us/en-us", content / "acoustic",
           fs::copy_options::recursive);
  fs::copy_file("/usr/share/pocketsphinx/test/data/turtle.dic", content / "dictionary.dict");
  fs::copy_file("/usr/share/pocketsphinx/test/data/turtle.lm.bin", content / "language.lm.bin");
  fs::path archive = dir / "model.tar";
  std::string command = "tar -cf '" + archive.string() + "' -C '" + content.string() +
                        "' acoustic dictionary.dict language.lm.bin";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
  fs::remove_all(content);
  return readFile(archive);
}

std::string sha256Of(const fs::path& file) {
  return output("sha256sum '" + file.string() + "'").substr(0, 64);
}

}  // namespace quorvel::voice::testing
