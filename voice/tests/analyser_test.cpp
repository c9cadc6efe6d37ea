// The recogniser's analyser on real speech: final texts come from whole-utterance passes, so the
// same speech gives the same text however much silence comes before it and however the audio is
// cut into buffers, and each utterance is committed on its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/audio_file.h"
#include "platform/model_store.h"
#include "platform/recogniser.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace quorvel::voice {
namespace {

struct Heard {
  std::vector<std::string> finals;  // non-empty final results, in order
  size_t volatile_count = 0;
  size_t volatile_before_first_final = 0;

  std::string committed() const {
    std::string all;
    for (const std::string& text : finals) all += text;
    return all;
  }
};

std::vector<int16_t> samplesOf(const std::filesystem::path& wav) {
  std::vector<int16_t> all;
  decodeAudioFile(wav, [&](std::span<const int16_t> s) {
    all.insert(all.end(), s.begin(), s.end());
    return true;
  });
  return all;
}

// Feeds the audio after `lead` zeros and before `tail` zeros, in buffers of `buffer` samples.
Heard analyse(const std::vector<int16_t>& speech, size_t lead, size_t buffer, size_t tail) {
  std::vector<int16_t> audio(lead, 0);
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.resize(audio.size() + tail, 0);
  ModelStore store = openModelStore();
  std::optional<ModelFiles> model = installedModel(store, "en_US");
  if (!model) throw std::runtime_error("the en_US model is not installed");
  Heard heard;
  Analyser analyser(makeTranscriber("en_US"), *model, [&](const TranscriptionResult& result) {
    if (!result.is_final) {
      ++heard.volatile_count;
      if (heard.finals.empty()) ++heard.volatile_before_first_final;
    } else if (!result.text.empty()) {
      heard.finals.push_back(result.text);
    }
  });
  for (size_t at = 0; at < audio.size(); at += buffer) {
    analyser.feed(std::span<const int16_t>(audio.data() + at, std::min(buffer, audio.size() - at)));
  }
  analyser.finish();
  return heard;
}

class AnalyserTest : public ::testing::Test {
 protected:
  std::vector<int16_t> spoken(const std::string& name, const std::string& text) {
    std::filesystem::path wav = dir_ / (name + ".wav");
    testing::speak(text, wav);
    return samplesOf(wav);
  }

  quorvel::testing::TempDir dir_;
};

TEST_F(AnalyserTest, TheSameSpeechGivesTheSameTextHoweverItArrives) {
  std::vector<int16_t> speech = spoken("s", "remind me to buy bread and eggs on the way home");
  struct Case {
    size_t lead, buffer, tail;
  };
  // A file (no silence around it), then microphone-like arrivals after silence.
  const std::vector<Case> cases = {
      {0, 2048, 0}, {20800, 4096, 16000}, {7, 777, 3000}, {51323, 4096, 32000}, {16000, 160, 8000}};
  Heard reference = analyse(speech, cases[0].lead, cases[0].buffer, cases[0].tail);
  ASSERT_EQ(reference.finals.size(), 1u);
  std::vector<std::string> words = testing::wordsOf(reference.committed());
  for (const char* word : {"bread", "eggs"}) {
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << reference.committed();
  }
  EXPECT_GT(reference.volatile_before_first_final, 0u) << "volatile results stream before the final";
  for (const Case& c : cases) {
    Heard heard = analyse(speech, c.lead, c.buffer, c.tail);
    EXPECT_EQ(heard.committed(), reference.committed())
        << "lead " << c.lead << ", buffers of " << c.buffer << ", tail " << c.tail;
  }
}

TEST_F(AnalyserTest, EachUtteranceIsCommittedOnItsOwnPass) {
  std::vector<int16_t> first = spoken("a", "turn off the lights in the kitchen");
  std::vector<int16_t> second = spoken("b", "what time does the train leave tomorrow");
  std::string first_alone = analyse(first, 0, 4096, 0).committed();
  ASSERT_FALSE(first_alone.empty());

  std::vector<int16_t> both = first;
  both.resize(both.size() + 2 * kRecogniserSampleRate, 0);  // a pause of two seconds
  both.insert(both.end(), second.begin(), second.end());
  Heard heard = analyse(both, 8000, 4096, 0);
  ASSERT_EQ(heard.finals.size(), 2u) << heard.committed();
  EXPECT_EQ(heard.finals[0], first_alone) << "the first pass hears the first utterance only";
  EXPECT_EQ(heard.finals[1].front(), ' ') << "later finals start with a space";
  std::vector<std::string> words = testing::wordsOf(heard.finals[1]);
  for (const char* word : {"train", "tomorrow"}) {
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << heard.finals[1];
  }
  // The pause splits the same way however the audio arrives.
  for (size_t buffer : {1000, 4096}) {
    EXPECT_EQ(analyse(both, 30011, buffer, 16000).finals, heard.finals) << "buffers of " << buffer;
  }
}

TEST_F(AnalyserTest, SilenceGivesNoResultsAtAll) {
  std::vector<int16_t> silence(3 * kRecogniserSampleRate, 0);
  Heard heard = analyse(silence, 0, 4096, 0);
  EXPECT_TRUE(heard.finals.empty());
  EXPECT_EQ(heard.volatile_count, 0u);
}

}  // namespace
}  // namespace quorvel::voice
