/*
 * Folds recognition results into one growing transcript and picks out the texts worth sending.
 * Both changedText and TextPacer::next pass each result through followResult exactly once, because
 * a final result handed in twice would be appended twice.
 */
#include "core/follow.h"

#include "core/messages.h"

namespace quorvel::voice {

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string followResult(Transcript& transcript, const TranscriptionResult& result) {
  if (result.is_final) {
    transcript.committed += result.text;
    return trimmed(transcript.committed);
  }
  // The volatile text is joined only for display and never stored, so the next result replaces it.
  return trimmed(transcript.committed + result.text);
}

std::optional<std::string> changedText(Transcript& transcript, const TranscriptionResult& result) {
  std::string shown = followResult(transcript, result);
  if (shown == transcript.sent) return std::nullopt;
  transcript.sent = shown;
  return shown;
}

std::optional<std::string> TextPacer::next(Transcript& transcript, const TranscriptionResult& result,
                                           std::chrono::steady_clock::time_point now) {
  std::string shown = followResult(transcript, result);
  if (shown == transcript.sent) return std::nullopt;
  // A held-back result leaves sent and last_sent_ as they were, so later results are still
  // compared with what really went out. With nothing sent yet, the first change passes at once.
  if (!result.is_final && last_sent_ && now - *last_sent_ < interval_) return std::nullopt;
  transcript.sent = shown;
  last_sent_ = now;
  return shown;
}

std::string follow(Channel<TranscriptionResult>& results, const Send& send) {
  Transcript transcript;
  while (std::optional<TranscriptionResult> result = results.pop()) {
    if (std::optional<std::string> text = changedText(transcript, *result)) send(textMessage(*text));
  }
  return trimmed(transcript.committed);
}

}  // namespace quorvel::voice
