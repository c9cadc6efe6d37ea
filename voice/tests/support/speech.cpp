/*
 * Runs flite and sox as child processes to make spoken WAV files, and reads recorded clips with
 * their transcripts from a fixed directory. Transcripts and both sides of a score pass through the
 * same word splitter, so case and punctuation never count as errors. A failed child process
 * surfaces as an exception.
 */
#include "speech.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace quorvel::voice::testing {
namespace {

void runOrThrow(const std::vector<std::string>& argv) {
  const quorvel::testing::ProcessResult run = quorvel::testing::runProcess(argv);
  if (run.exit_status != 0) throw std::runtime_error("running " + argv[0] + " failed: " + run.err);
}

}  // namespace

void speak(const std::string& text, const std::filesystem::path& wav, double lead_silence_sec) {
  if (lead_silence_sec <= 0) {
    runOrThrow({"flite", "-voice", "slt", "-t", text, "-o", wav.string()});
    return;
  }
  // The unpadded speech needs its own file beside the target, because sox cannot safely read and
  // write one path; "a.wav" goes through "a-voice.wav", which stays on disk.
  std::filesystem::path voice = wav.parent_path() / (wav.stem().string() + "-voice.wav");
  runOrThrow({"flite", "-voice", "slt", "-t", text, "-o", voice.string()});
  runOrThrow({"sox", voice.string(), wav.string(), "pad", std::to_string(lead_silence_sec)});
}

std::vector<Clip> libriVoxClips() {
  const std::filesystem::path dir = "/usr/share/pocketsphinx/test/data/librivox";
  std::ifstream in(dir / "transcription");
  std::vector<Clip> clips;
  std::string line;
  while (std::getline(in, line)) {
    size_t open = line.rfind('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string id = line.substr(open + 1, close - open - 1);
    std::string words = line.substr(0, open);
    // The markers must go before wordsOf runs, which would otherwise turn "<s>" into a word "s".
    for (const char* mark : {"<s>", "</s>"}) {
      for (size_t at; (at = words.find(mark)) != std::string::npos;) words.erase(at, std::string(mark).size());
    }
    std::string joined;
    for (const std::string& word : wordsOf(words)) joined += (joined.empty() ? "" : " ") + word;
    clips.push_back(Clip{dir / (id + ".wav"), joined});
  }
  return clips;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::string cleaned;
  for (char c : text) {
    // std::isalnum and std::tolower are undefined for negative char values, hence the cast.
    unsigned char u = static_cast<unsigned char>(c);
    cleaned += (std::isalnum(u) || c == '\'') ? static_cast<char>(std::tolower(u)) : ' ';
  }
  std::istringstream split(cleaned);
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  std::vector<std::string> ref = wordsOf(reference);
  std::vector<std::string> hyp = wordsOf(hypothesis);
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    // One row serves the whole edit-distance table, so the old diagonal cell is saved before being
    // overwritten. For "a b" against "a c", the row goes 0 1 2, 1 0 1, 2 1 1, giving 1/2 = 0.5.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // Extra hypothesis words can push the rate above 1.
  return ref.empty() ? 0.0 : static_cast<double>(row[hyp.size()]) / static_cast<double>(ref.size());
}

}  // namespace quorvel::voice::testing
