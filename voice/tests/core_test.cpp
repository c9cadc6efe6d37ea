// The voice program's pure parts: arguments, the transcript, locales, messages and the hand-off.
#include <gtest/gtest.h>

#include <thread>

#include "core/args.h"
#include "core/channel.h"
#include "core/follow.h"
#include "core/languages.h"
#include "core/messages.h"
#include "platform/platform_error.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

TEST(Arguments, FlagsAnywhereValueFlagsTakeTheNextArgumentAndALastFlagIsAbsent) {
  struct Case {
    std::vector<std::string> args;
    // An empty pair of braces in the table means the flag is absent, which is different from a
    // flag given with an empty value.
    std::optional<std::string> socket, file, language;
    bool check;
  };
  // Each flag is searched for separately, so in "--socket --check" the second word is both the
  // socket's value and the check switch. A repeated flag keeps its first value: a.wav, not b.wav.
  // A value flag in last place has nothing to take and stays absent.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, false},
      {{"--socket", "/tmp/s"}, "/tmp/s", {}, {}, false},
      {{"x", "--language", "fr_FR", "--check"}, {}, {}, "fr_FR", true},
      {{"--file", "a.wav", "--socket"}, {}, "a.wav", {}, false},
      {{"--language"}, {}, {}, {}, false},
      {{"--socket", "--check"}, "--check", {}, {}, true},
      {{"--file", "a.wav", "--file", "b.wav"}, {}, "a.wav", {}, false},
  };
  for (const Case& c : cases) {
    VoiceArguments parsed = parseArguments(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.socket, c.socket) << where;
    EXPECT_EQ(parsed.file, c.file) << where;
    EXPECT_EQ(parsed.language, c.language) << where;
    EXPECT_EQ(parsed.check, c.check) << where;
  }
}

TEST(Follow, VolatileResultsShowAfterTheCommittedText) {
  struct Step {
    TranscriptionResult result;
    std::string shown;
  };
  // The steps share one transcript, so their order is part of the test. A volatile result replaces
  // the previous guess, while a final is added to the committed text and clears the guess.
  // Trimming applies to what is shown: the space that starts " Next" is kept between sentences,
  // but a lone " " leaves "Hello world." as it was.
  const std::vector<Step> steps = {
      {{"hello", false}, "hello"},
      {{"hello world", false}, "hello world"},
      {{"Hello world.", true}, "Hello world."},
      {{" ", false}, "Hello world."},
      {{" Next", false}, "Hello world. Next"},
      {{" Next one.\n", true}, "Hello world. Next one."},
      {{"", true}, "Hello world. Next one."},
  };
  Transcript transcript;
  for (const Step& step : steps) {
    EXPECT_EQ(followResult(transcript, step.result), step.shown) << step.result.text;
  }
}

TEST(Follow, ATextIsSentOnlyWhenItChanges) {
  struct Step {
    TranscriptionResult result;
    std::optional<std::string> sent;
  };
  // The comparison is made on the trimmed text, so "hello " after "hello" sends nothing. A text
  // that gets shorter is still a change: when the empty final removes " Next", "hello world" is
  // sent again.
  const std::vector<Step> steps = {
      {{" ", false}, std::nullopt},  // nothing to show yet: no empty text
      {{"hello", false}, "hello"},
      {{"hello ", false}, std::nullopt},
      {{"hello world", false}, "hello world"},
      {{"hello world", true}, std::nullopt},  // the final says what was already shown
      {{" ", false}, std::nullopt},
      {{" Next", false}, "hello world Next"},
      {{"", true}, "hello world"},  // the guess is withdrawn
      {{"", true}, std::nullopt},
  };
  Transcript transcript;
  for (const Step& step : steps) {
    EXPECT_EQ(changedText(transcript, step.result), step.sent) << step.result.text;
  }
}

TEST(TextPacer, VolatileTextsAtMostOncePerIntervalFinalsAlways) {
  using std::chrono::milliseconds;
  struct Step {
    int at_ms;
    TranscriptionResult result;
    std::optional<std::string> sent;
  };
  // The interval runs from the last text sent, not from the last result. The results at 100 and
  // 249 ms are held back because the last text went at 0, and 250 is just late enough. The final
  // at 260 restarts the wait, so the volatile result at 270 is dropped, and the one at 700 comes
  // 400 ms after the final at 300.
  const std::vector<Step> steps = {
      {0, {"hello", false}, "hello"},
      {100, {"hello world", false}, std::nullopt},  // too soon after the last
      {249, {"hello word", false}, std::nullopt},
      {250, {"hello world", false}, "hello world"},   // the interval has passed
      {260, {"Hello world.", true}, "Hello world."},  // a final is never held back
      {270, {" Next", false}, std::nullopt},
      {300, {" Next one.", true}, "Hello world. Next one."},
      {600, {" ", false}, std::nullopt},  // unchanged: nothing to send
      {700, {" And", false}, "Hello world. Next one. And"},
      {800, {"", true}, "Hello world. Next one."},  // the guess withdrawn by a final
  };
  // The times are made up and passed in, so the test does not sleep and does not depend on how
  // fast the machine is.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Transcript transcript;
  TextPacer pacer(milliseconds(250));
  for (const Step& step : steps) {
    EXPECT_EQ(pacer.next(transcript, step.result, start + milliseconds(step.at_ms)), step.sent)
        << step.at_ms << " ms: " << step.result.text;
  }
}

TEST(Follow, SendsEachResultAndReturnsTheCommittedTextTrimmed) {
  Channel<TranscriptionResult> results;
  for (TranscriptionResult r :
       {TranscriptionResult{" one", false}, TranscriptionResult{" one.", true}, TranscriptionResult{" two", false}}) {
    results.push(r);
  }
  // Everything is queued and closed before follow runs on this same thread. The close is what lets
  // follow come to an end and return.
  results.close();
  std::vector<std::string> sent;
  std::string final_text = follow(results, [&](const nlohmann::json& m) {
    EXPECT_EQ(m["type"], "text");
    sent.push_back(m["text"]);
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "one.", "one. two"}));
  EXPECT_EQ(final_text, "one.");  // a volatile guess never reaches the final text
}

TEST(Follow, AFailingResultStreamRaisesItsError) {
  Channel<TranscriptionResult> results;
  results.push({"hi", false});
  // The error is queued behind the result already pushed: "hi" is still delivered, which makes one
  // message, and only then is the exception raised in the reader.
  results.close(std::make_exception_ptr(PlatformError("decoder broke")));
  int sent = 0;
  EXPECT_THROW(follow(results, [&](const nlohmann::json&) { ++sent; }), PlatformError);
  EXPECT_EQ(sent, 1);
}

TEST(Channel, HandsItemsAcrossThreadsInOrderThenEnds) {
  Channel<int> channel;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) channel.push(i);
    channel.close();
  });
  int expected = 0;
  while (std::optional<int> item = channel.pop()) EXPECT_EQ(*item, expected++);
  // The loop above ends only after the producer has closed the channel, so this join is short. It
  // must come before the thread object is destroyed, since destroying a joinable thread terminates
  // the program.
  producer.join();
  // The comparisons in the loop would also pass if the channel ended early; the count shows that
  // no item was lost.
  EXPECT_EQ(expected, 1000);
  channel.push(5);  // after close: dropped, never blocks
  EXPECT_EQ(channel.pop(), std::nullopt);
}

TEST(Locales, ParseAndCanonicalForm) {
  struct Case {
    std::string id;
    std::optional<std::string> canonical;
  };
  // A charset after "." and a modifier after "@" are dropped, and the case of each part is put
  // right. A region is two letters or three digits, so es-419 is read and en_USA is not. Unknown
  // trailing parts make the whole id unreadable instead of being ignored.
  const std::vector<Case> cases = {
      {"en-US", "en_US"},        {"en_us", "en_US"},        {"EN", "en"},
      {"hi_IN.UTF-8", "hi_IN"},  {"de_DE@euro", "de_DE"},   {"zh-hant-tw", "zh_Hant_TW"},
      {"es-419", "es_419"},      {"mul_IN", "mul_IN"},      {"", std::nullopt},
      {"C", std::nullopt},       {"english", std::nullopt}, {"en_USA", std::nullopt},
      {"en_US_x", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<LocaleParts> parts = parseLocale(c.id);
    // Must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(parts.has_value(), c.canonical.has_value()) << c.id;
    if (parts) {
      EXPECT_EQ(canonicalLocale(*parts), *c.canonical) << c.id;
    }
  }
}

TEST(Locales, EquivalentSupportedLocale) {
  const std::vector<std::string> supported = {"en_US", "en_GB", "zh_Hans_CN", "fr_FR"};
  struct Case {
    std::string wanted;
    std::optional<std::string> chosen;
  };
  // "en" names no region and takes the first English in the list, en_US rather than en_GB. en_AU
  // names one that is not there and gets nothing, not another English.
  const std::vector<Case> cases = {
      {"en-US", "en_US"},        {"en_us", "en_US"},           {"en", "en_US"},
      {"en-GB", "en_GB"},        {"en_AU", std::nullopt},      {"zh_CN", "zh_Hans_CN"},
      {"zh-Hans", "zh_Hans_CN"}, {"zh_Hant_CN", std::nullopt}, {"fr", "fr_FR"},
      {"de", std::nullopt},      {"nonsense!", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(equivalentLocale(supported, c.wanted), c.chosen) << c.wanted;
}

TEST(Languages, WantedLocalesFromTheFlagAndTheEnvironment) {
  struct Case {
    std::optional<std::string> flag;
    LocaleEnvironment env;
    std::vector<std::string> wanted;
  };
  // The environment's values stand in the order LC_ALL, LC_MESSAGES, LANG, LANGUAGE. The first
  // three decide the region; the languages come from LANGUAGE and then LANG, which is why de_DE in
  // LC_ALL is absent from its row's result. Duplicates stay, as with en_US twice in the fourth
  // row, and do no harm because the first supported entry is chosen.
  const std::vector<Case> cases = {
      {{}, {}, {"en_US"}},
      {"fr_FR", {"", "", "de_DE.UTF-8", ""}, {"fr_FR", "de_DE", "en_US"}},
      // Region IN with preferred English (UK).
      {{}, {"en_IN.UTF-8", "", "", "en_GB"}, {"mul_IN", "hi_IN", "en_GB", "en_US"}},
      // A preferred language of region IN, the region itself elsewhere.
      {{}, {"", "", "en_US.UTF-8", "fr_FR:ta_IN:en"}, {"mul_IN", "hi_IN", "fr_FR", "ta_IN", "en", "en_US", "en_US"}},
      // LC_ALL decides the region before LC_MESSAGES and LANG.
      {{}, {"en_IN", "", "de_DE", ""}, {"mul_IN", "hi_IN", "de_DE", "en_US"}},
      {{}, {"de_DE", "hi_IN", "fr_FR", ""}, {"fr_FR", "en_US"}},
      {{}, {"", "hi_IN", "de_DE", ""}, {"mul_IN", "hi_IN", "de_DE", "en_US"}},
      {{}, {"C", "", "C.UTF-8", "POSIX"}, {"en_US"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wantedLocales(c.flag, c.env), c.wanted)
        << c.env.lc_all << "|" << c.env.lc_messages << "|" << c.env.lang << "|" << c.env.language;
  }
}

TEST(Languages, ChooseLocaleTakesTheFirstWantedOneSupported) {
  const std::vector<std::string> supported = {"en_US", "fr_FR"};
  // The result is spelt as in the supported list, not as wanted: "fr" gives fr_FR and "en-US"
  // gives en_US.
  EXPECT_EQ(chooseLocale({"fr_FR", "en_US"}, supported), "fr_FR");
  EXPECT_EQ(chooseLocale({"de_DE", "fr", "en_US"}, supported), "fr_FR");
  EXPECT_EQ(chooseLocale({"mul_IN", "hi_IN", "en-US"}, supported), "en_US");
  // Caught by hand because both the code and the text are compared, which a plain check for the
  // exception's type would not do.
  try {
    chooseLocale({"de_DE"}, supported);
    FAIL() << "no supported locale must fail";
  } catch (const VoiceError& error) {
    EXPECT_EQ(error.code(), "no_language");
    EXPECT_STREQ(error.what(), "This Mac has no speech language for voice typing.");
  }
}

TEST(Messages, ErrorsKeepTheirCodeOrBecomeFailed) {
  // An error made for the user keeps its own code and text. Other errors, such as the platform's
  // below, get the code "failed" and a lead before their reason.
  nlohmann::json own = errorMessage(std::make_exception_ptr(VoiceError("no_microphone", kNoMicrophoneMessage)));
  EXPECT_EQ(own,
            (nlohmann::json{
                {"type", "error"}, {"code", "no_microphone"}, {"message", "No microphone was found on this Mac."}}));
  nlohmann::json platform = errorMessage(std::make_exception_ptr(PlatformError("Connection refused")));
  EXPECT_EQ(
      platform,
      (nlohmann::json{{"type", "error"}, {"code", "failed"}, {"message", "Voice typing stopped: Connection refused"}}));
}

TEST(Catalogue, KeepsCompleteEntriesOnly) {
  const std::string sha(64, 'a');
  std::string text = R"({"models": [
      {"language": "fr-FR", "url": "http://x/fr.tar", "sha256": ")" +
                     std::string(64, 'A') + R"(", "bytes": 10},
      {"language": "de_DE", "url": "http://x/de.tar"},
      {"language": "bad!", "url": "http://x/b.tar", "sha256": ")" +
                     sha + R"("},
      {"language": "it_IT", "url": "http://x/it.tar", "sha256": "abc"},
      {"language": "es_ES", "url": "http://x/es.tar", "sha256": ")" +
                     sha + R"(", "bytes": "big"},
      7]})";
  // Of the six items two remain. fr-FR is kept with its locale made canonical and its hash in
  // lower case. es_ES is kept without a size, as a size that is no number counts as unknown. A
  // missing or short hash, an unreadable locale or an item that is no object drops that item
  // alone.
  std::vector<CatalogueEntry> entries = parseCatalogue(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].locale, "fr_FR");
  EXPECT_EQ(entries[0].sha256, sha);
  EXPECT_EQ(entries[0].bytes, 10);
  EXPECT_EQ(entries[1].locale, "es_ES");
  EXPECT_EQ(entries[1].bytes, std::nullopt);
  // A fault in the document itself, unlike one in a single entry, fails the whole catalogue, even
  // when it is valid JSON such as "[]".
  for (const char* bad : {"", "[]", "{\"models\": 3}", "{not json"}) {
    EXPECT_THROW(parseCatalogue(bad), PlatformError) << bad;
  }
}

}  // namespace
}  // namespace quorvel::voice
