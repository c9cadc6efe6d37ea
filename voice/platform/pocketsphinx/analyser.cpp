// The analyser on PocketSphinx. A streaming pass over the audio in fixed blocks gives the
// volatile results (the partial hypothesis) and, through its voice-activity detector, where
// utterances end. Each ended utterance is then decoded again in one pass over its whole audio,
// which normalises the features over the utterance instead of a running estimate and recognises
// markedly better; that pass gives the final result. It runs on a decoder of its own: the
// streaming decoder keeps running estimates of the noise level and the cepstral mean from one
// utterance to the next, while the whole-utterance decoder starts a new stream for each window,
// so its text depends on that window's audio alone.
//
// The whole-utterance window is cut by the audio itself, not by where the detector happened to
// notice the end: from a fixed lead before the utterance's first loud sample to a fixed tail
// after its last one, without digital silence at its ends. The same speech thus gives the same
// window, and the same text, whether it comes from a file or, after some silence, from a
// microphone.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "platform/platform_error.h"
#include "platform/recogniser.h"

namespace quorvel::voice {
namespace {

struct ConfigFree {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderFree {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

void silenceRecogniserLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

constexpr size_t kRate = kRecogniserSampleRate;
// The streaming pass takes the audio in blocks of this size whatever the caller's buffers are, so
// where it notices speech and silence does not depend on how the audio was delivered.
constexpr size_t kBlock = 4096;
// Loudness is the root mean square over the last 20 ms; a sample counts as loud when that reaches
// a thirtieth of the utterance's loudest (about 30 dB down) and an absolute floor.
constexpr size_t kLevelWindow = kRate / 50;
constexpr double kRelativeLevel = 1.0 / 30.0;
constexpr double kLevelFloor = 60.0;
// Audio kept before the detector notices speech, where the utterance's first loud sample is
// looked for: the detector's own delay is a few tenths of a second.
constexpr size_t kSearchBefore = kRate;
constexpr size_t kLead = kRate / 2;
constexpr size_t kTail = kRate * 3 / 10;
// An utterance without a pause this long is ended where it stands: the whole-utterance pass
// stays short, and speech read on without pauses (or recordings joined end to end) is not
// normalised as one.
constexpr size_t kLongestUtterance = 12 * kRate;

// Where the loud part of some audio lies: [first, last] sample indices into it.
struct LoudSpan {
  size_t first = 0;
  size_t last = 0;
};

std::optional<LoudSpan> loudSpan(const std::vector<int16_t>& audio) {
  if (audio.size() < kLevelWindow) return std::nullopt;
  std::vector<double> level(audio.size(), 0.0);
  double sum = 0;
  double peak = 0;
  for (size_t i = 0; i < audio.size(); ++i) {
    double s = audio[i];
    sum += s * s;
    if (i >= kLevelWindow) {
      double gone = audio[i - kLevelWindow];
      sum -= gone * gone;
    }
    if (i + 1 >= kLevelWindow) {
      level[i] = std::sqrt(std::max(sum, 0.0) / kLevelWindow);
      peak = std::max(peak, level[i]);
    }
  }
  double threshold = std::max(kLevelFloor, peak * kRelativeLevel);
  if (peak < threshold) return std::nullopt;
  LoudSpan span;
  span.first = static_cast<size_t>(std::find_if(level.begin(), level.end(), [&](double l) { return l >= threshold; }) -
                                   level.begin());
  // The window that first reached the threshold began up to 20 ms before its last sample.
  span.first = span.first + 1 >= kLevelWindow ? span.first + 1 - kLevelWindow : 0;
  span.last = static_cast<size_t>(
      std::find_if(level.rbegin(), level.rend(), [&](double l) { return l >= threshold; }).base() - level.begin() - 1);
  return span;
}

}  // namespace

struct Analyser::Decoder {
  std::unique_ptr<cmd_ln_t, ConfigFree> config;            // the whole-utterance pass's
  std::unique_ptr<cmd_ln_t, ConfigFree> streaming_config;  // the streaming pass's
  std::unique_ptr<ps_decoder_t, DecoderFree> decoder;      // the streaming pass
  std::unique_ptr<ps_decoder_t, DecoderFree> whole;        // whole-utterance passes only
  ResultSink sink;
  bool volatile_results = true;
  bool in_utterance = false;  // the detector has heard speech since the utterance started
  bool has_final_text = false;
  std::string last_shown;  // the last volatile text handed out for the open utterance

  // The audio from `kept_from` (a sample count since the start) to now; its start moves on as
  // utterances end and, between utterances, as old silence is no longer needed.
  std::vector<int16_t> kept;
  size_t kept_from = 0;
  size_t streamed = 0;       // samples given to the streaming pass
  size_t speech_seen = 0;    // where the detector first said speech in the open utterance
  size_t earliest_next = 0;  // the end of the last whole-utterance window

  size_t heard() const { return kept_from + kept.size(); }

  std::string prefixed(const char* hypothesis) const {
    std::string text = hypothesis == nullptr ? "" : hypothesis;
    if (!text.empty() && has_final_text) text.insert(text.begin(), ' ');
    return text;
  }

  void check(int status, const char* what) const {
    if (status < 0) throw PlatformError(std::string("The recogniser could not ") + what + ".");
  }

  // The open utterance's window; nothing when no sample is loud enough. Runs of digital silence
  // (exact zeros) at either end are left out: they are not part of what was said, a silent
  // microphone stream sends them before and after it, and they mislead the recogniser's
  // estimate of the background.
  struct Window {
    std::vector<int16_t> samples;
    size_t end = 0;  // where the window ends, as a sample count since the start
  };
  std::optional<Window> utteranceWindow() const {
    size_t search_from =
        std::max({kept_from, earliest_next, speech_seen > kSearchBefore ? speech_seen - kSearchBefore : 0});
    std::vector<int16_t> searched(kept.begin() + static_cast<std::ptrdiff_t>(search_from - kept_from), kept.end());
    std::optional<LoudSpan> loud = loudSpan(searched);
    if (!loud) return std::nullopt;
    size_t first = search_from + loud->first;
    size_t from = std::max({first >= kLead ? first - kLead : 0, kept_from, earliest_next});
    size_t to = std::min(search_from + loud->last + 1 + kTail, heard());
    auto begin = kept.begin() + static_cast<std::ptrdiff_t>(from - kept_from);
    auto end = kept.begin() + static_cast<std::ptrdiff_t>(to - kept_from);
    while (begin != end && *begin == 0) ++begin;
    while (end != begin && *(end - 1) == 0) --end;
    return Window{std::vector<int16_t>(begin, end), to};
  }

  std::string wholeUtteranceText(const std::vector<int16_t>& samples) {
    // A new stream forgets the noise level and speech detector state of earlier passes, so each
    // pass depends on its own window alone.
    check(ps_start_stream(whole.get()), "start a stream");
    check(ps_start_utt(whole.get()), "start an utterance");
    check(ps_process_raw(whole.get(), samples.data(), samples.size(), FALSE, TRUE), "process the audio");
    check(ps_end_utt(whole.get()), "end an utterance");
    int32 score = 0;
    return prefixed(ps_get_hyp(whole.get(), &score));
  }

  void endUtterance() {
    check(ps_end_utt(decoder.get()), "end an utterance");
    std::string text;
    if (in_utterance) {
      if (std::optional<Window> window = utteranceWindow()) {
        if (!window->samples.empty()) text = wholeUtteranceText(window->samples);
        earliest_next = window->end;
      }
    }
    // An utterance that showed a guess must end with a final result, even an empty one, so the
    // guess does not linger in the transcript.
    if (!text.empty() || !last_shown.empty()) {
      sink(TranscriptionResult{text, true});
      if (!text.empty()) has_final_text = true;
    }
    last_shown.clear();
    in_utterance = false;
  }

  void startUtterance() { check(ps_start_utt(decoder.get()), "start an utterance"); }

  // Old silence between utterances is dropped; what the next utterance's search needs stays.
  void forgetOldSilence() {
    size_t needed = kSearchBefore + kLead + kBlock;
    size_t keep_from = std::max(kept_from, heard() > needed ? heard() - needed : 0);
    if (keep_from <= kept_from + kRate) return;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep_from - kept_from));
    kept_from = keep_from;
  }

  void streamBlock(const int16_t* block) {
    check(ps_process_raw(decoder.get(), block, kBlock, FALSE, FALSE), "process the audio");
    streamed += kBlock;
    bool speech = ps_get_in_speech(decoder.get()) != 0;
    if (speech && !in_utterance) {
      in_utterance = true;
      speech_seen = streamed;
    }
    if (in_utterance && (!speech || streamed - speech_seen > kLongestUtterance)) {
      endUtterance();
      startUtterance();
      return;
    }
    if (!in_utterance) {
      forgetOldSilence();
      return;
    }
    if (volatile_results) {
      int32 score = 0;
      std::string text = prefixed(ps_get_hyp(decoder.get(), &score));
      if (!text.empty() && text != last_shown) {
        last_shown = text;
        sink(TranscriptionResult{text, false});
      }
    }
  }
};

Analyser::Analyser(const TranscriberSettings& settings, const ModelFiles& model, ResultSink sink)
    : decoder_(std::make_unique<Decoder>()) {
  silenceRecogniserLog();
  std::string hmm = model.acoustic_dir.string();
  std::string lm = model.language_model.string();
  std::string dict = model.dictionary.string();
  // The whole-utterance pass is the tree-shaped search and the lattice rescoring, both weighing
  // the language model less than the recogniser's defaults, without the flat search between
  // them: over the book clips and sentences the benchmark reads that makes a quarter fewer word
  // errors than the defaults, in about three quarters of the time (with up to 5,000 active models a
  // frame, a sixth of the default, which read those clips just as well).
  decoder_->config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                     dict.c_str(), "-logfn", "/dev/null", "-samprate", "16000", "-fwdflat", "no", "-lw",
                                     "5.5", "-bestpathlw", "8.5", "-maxhmmpf", "5000", nullptr));
  // The streaming pass uses the tree-shaped search only: its text is a guess that the
  // whole-utterance pass replaces, and rescoring its lattice at each utterance end would delay
  // that pass. The same cap on active models keeps it from taking the core that pass needs.
  decoder_->streaming_config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                               "-dict", dict.c_str(), "-logfn", "/dev/null", "-samprate", "16000",
                                               "-fwdflat", "no", "-bestpath", "no", "-maxhmmpf", "5000", nullptr));
  if (!decoder_->config || !decoder_->streaming_config) {
    throw PlatformError("The speech model's settings could not be read.");
  }
  decoder_->decoder.reset(ps_init(decoder_->streaming_config.get()));
  if (decoder_->decoder) decoder_->whole.reset(ps_init(decoder_->config.get()));
  if (!decoder_->decoder || !decoder_->whole) throw PlatformError("The speech model could not be loaded.");
  decoder_->sink = std::move(sink);
  decoder_->volatile_results = settings.volatile_results;
  decoder_->startUtterance();
}

Analyser::~Analyser() = default;

void Analyser::feed(std::span<const int16_t> samples) {
  Decoder& d = *decoder_;
  d.kept.insert(d.kept.end(), samples.begin(), samples.end());
  while (d.heard() - d.streamed >= kBlock) {
    d.streamBlock(d.kept.data() + (d.streamed - d.kept_from));
  }
}

void Analyser::finish() { decoder_->endUtterance(); }

}  // namespace quorvel::voice
