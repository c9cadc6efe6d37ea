// The two transcribing modes.
//
// listen: live dictation from the microphone over the link until the peer's stop signal (or,
//   once the model is ready, SIGTERM or SIGINT): "preparing"… (when the model downloads),
//   "listening", "text"… while the user speaks, then "done" with the whole transcript.
// transcribeFile: the file mode; its messages go to standard output: "preparing"… when needed,
//   "text" as results arrive (for volatile results at most every 250 ms), one "done" with
//   "language" and "text". Only a regular file (or a link to one) is read. SIGTERM or SIGINT, once the
//   model is ready, ends the reading early and "done" carries what was heard so far.
// "text" messages are sent only when their text changes.
// Both raise VoiceError or another error for the program to report.
#pragma once

#include <string>

#include "core/args.h"
#include "core/link.h"

namespace quorvel::voice {

void listen(Link& link, const VoiceArguments& arguments);
void transcribeFile(Link& out, const VoiceArguments& arguments);
// The check mode's one line, always on standard output.
void check(const VoiceArguments& arguments);

}  // namespace quorvel::voice
