// The command line. Flags are looked up anywhere among the arguments (the first occurrence
// counts); a value flag takes the argument after it, whatever it is; a value flag given as the
// last argument counts as absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::voice {

struct VoiceArguments {
  std::optional<std::string> socket;    // "--socket": talk over this Unix-domain socket
  bool check = false;                   // "--check": report whether the language is ready
  std::optional<std::string> file;      // "--file": transcribe this audio file
  std::optional<std::string> language;  // "--language": the first wanted language
  bool help = false;                    // "--help": print the usage text, start nothing
  bool version = false;                 // "--version": print the version, start nothing
};

// The arguments after the program's name.
VoiceArguments parseArguments(const std::vector<std::string>& arguments);

}  // namespace quorvel::voice
