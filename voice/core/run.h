// The program: start-up, the choice of mode, and how a run ends.
//
// "--help" and "--version" print their text on standard output and return 0 before anything
// else starts. Exit statuses: 0 after "done", after the check line, or when the peer closes the link;
// 1 after an "error" message, or at once, sending nothing, when "--socket" cannot be connected.
// The last messages wait at most 0.2 s for a peer that takes none of them.
#pragma once

#include <string>
#include <vector>

namespace quorvel::voice {

// The arguments after the program's name; returns the exit status.
int runVoice(const std::vector<std::string>& arguments);

}  // namespace quorvel::voice
