// The analyser on PocketSphinx: continuous decoding with its voice-activity detector splitting
// utterances; the partial hypothesis is the volatile result, the hypothesis at utterance end the
// final one.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <mutex>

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

}  // namespace

struct Analyser::Decoder {
  std::unique_ptr<cmd_ln_t, ConfigFree> config;
  std::unique_ptr<ps_decoder_t, DecoderFree> decoder;
  ResultSink sink;
  bool volatile_results = true;
  bool in_utterance = false;  // the detector has heard speech since the utterance started
  bool has_final_text = false;
  std::string last_shown;  // the last volatile text handed out for the open utterance

  std::string prefixed(const char* hypothesis) const {
    std::string text = hypothesis == nullptr ? "" : hypothesis;
    if (!text.empty() && has_final_text) text.insert(text.begin(), ' ');
    return text;
  }

  void endUtterance() {
    if (ps_end_utt(decoder.get()) < 0) throw PlatformError("The recogniser could not end an utterance.");
    int32 score = 0;
    std::string text = prefixed(ps_get_hyp(decoder.get(), &score));
    // An utterance that showed a guess must end with a final result, even an empty one, so the
    // guess does not linger in the transcript.
    if (!text.empty() || !last_shown.empty()) {
      sink(TranscriptionResult{text, true});
      if (!text.empty()) has_final_text = true;
    }
    last_shown.clear();
    in_utterance = false;
  }

  void startUtterance() {
    if (ps_start_utt(decoder.get()) < 0) throw PlatformError("The recogniser could not start an utterance.");
  }
};

Analyser::Analyser(const TranscriberSettings& settings, const ModelFiles& model, ResultSink sink)
    : decoder_(std::make_unique<Decoder>()) {
  silenceRecogniserLog();
  std::string hmm = model.acoustic_dir.string();
  std::string lm = model.language_model.string();
  std::string dict = model.dictionary.string();
  decoder_->config.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm",
                                     lm.c_str(), "-dict", dict.c_str(), "-logfn", "/dev/null",
                                     "-samprate", "16000", nullptr));
  if (!decoder_->config) throw PlatformError("The speech model's settings could not be read.");
  decoder_->decoder.reset(ps_init(decoder_->config.get()));
  if (!decoder_->decoder) throw PlatformError("The speech model could not be loaded.");
  decoder_->sink = std::move(sink);
  decoder_->volatile_results = settings.volatile_results;
  decoder_->startUtterance();
}

Analyser::~Analyser() = default;

void Analyser::feed(std::span<const int16_t> samples) {
  Decoder& d = *decoder_;
  if (samples.empty()) return;
  if (ps_process_raw(d.decoder.get(), samples.data(), samples.size(), FALSE, FALSE) < 0) {
    throw PlatformError("The recogniser could not process the audio.");
  }
  bool speech = ps_get_in_speech(d.decoder.get()) != 0;
  if (speech) d.in_utterance = true;
  if (d.in_utterance && !speech) {
    d.endUtterance();
    d.startUtterance();
    return;
  }
  if (d.in_utterance && d.volatile_results) {
    int32 score = 0;
    std::string text = d.prefixed(ps_get_hyp(d.decoder.get(), &score));
    if (!text.empty() && text != d.last_shown) {
      d.last_shown = text;
      d.sink(TranscriptionResult{text, false});
    }
  }
}

void Analyser::finish() {
  Decoder& d = *decoder_;
  d.endUtterance();
}

}  // namespace quorvel::voice
