// The transcript as results arrive: final results are committed (concatenated as they come);
// a volatile result is shown after the committed text until the next result replaces it.
//
//   "hello" (volatile)        → "hello"
//   "Hello world." (final)    → "Hello world."
//   " Next" (volatile)        → "Hello world. Next"
#pragma once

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

// Sends a "text" message for every result that changes the shown text until the channel closes;
// returns the committed text, trimmed. A failing result stream (the channel closed with an error)
// raises that error.
std::string follow(Channel<TranscriptionResult>& results, const Send& send);

}  // namespace quorvel::voice
