// quorvel-voice's reference: its flags, its messages and their keys, its exit statuses. The
// --help text, docs/quorvel-voice.md and the manual page are made from it.
#pragma once

#include "reference.h"

namespace quorvel::voice {

const reference::ProgramReference& voiceReference();

}  // namespace quorvel::voice
