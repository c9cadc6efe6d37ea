// The transcript as results arrive: final results are committed (concatenated as they come);
// a volatile result is shown after the committed text until the next result replaces it.
//
//   "hello" (volatile)        → "hello"
//   "Hello world." (final)    → "Hello world."
//   " Next" (volatile)        → "Hello world. Next"
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/languages.h"
#include "platform/recogniser.h"

namespace quorvel::voice {

// The text without leading and trailing white space and line breaks.
std::string trimmed(const std::string& text);

struct Transcript {
  std::string committed;  // every final result so far, concatenated without separators
  std::string sent;       // the text of the last "text" message, trimmed
};

// Takes one result in; returns the text to show, trimmed.
std::string followResult(Transcript& transcript, const TranscriptionResult& result);

// Takes one result in; returns the text to send, or nothing when the shown text is what was sent
// last (before anything is sent, the empty text).
std::optional<std::string> changedText(Transcript& transcript, const TranscriptionResult& result);

// The file mode's pacing of "text" messages: a file is analysed far faster than it plays, and
// every message repeats the whole transcript, so a volatile result is sent at most once per
// interval; a final result that changes the text is always sent, so the last "text" is the
// final text.
class TextPacer {
 public:
  explicit TextPacer(std::chrono::milliseconds interval) : interval_(interval) {}
  // As changedText, and nothing for a volatile result within the interval after the last send.
  std::optional<std::string> next(Transcript& transcript, const TranscriptionResult& result,
                                  std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

inline constexpr std::chrono::milliseconds kFileTextInterval{250};

// Sends a "text" message for every result that changes the shown text until the channel closes;
// returns the committed text, trimmed. A failing result stream (the channel closed with an error)
// raises that error.
std::string follow(Channel<TranscriptionResult>& results, const Send& send);

}  // namespace quorvel::voice
