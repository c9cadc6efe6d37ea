// Speech for the tests: sentences spoken by flite's slt voice into WAV files, the clips of
// pocketsphinx-testdata with their transcripts, and the word error rate of a transcript.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::voice::testing {

// Speaks the text into a 16 kHz mono WAV file (optionally after a second of silence).
void speak(const std::string& text, const std::filesystem::path& wav, double lead_silence_sec = 0);

struct Clip {
  std::filesystem::path wav;
  std::string transcript;  // lower case, words separated by single spaces
};
// The recorded book clips of pocketsphinx-testdata (read speech, 16 kHz).
std::vector<Clip> libriVoxClips();

// Words lower-cased, punctuation dropped.
std::vector<std::string> wordsOf(const std::string& text);
// Word-level edit distance over the reference's word count.
double wordErrorRate(const std::string& reference, const std::string& hypothesis);

}  // namespace quorvel::voice::testing
