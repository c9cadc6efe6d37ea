// The help and version answers of quorvel-vision, the only ones that are not a JSON line:
//   quorvel-vision help | --help            the overview
//   quorvel-vision help SUB | --help SUB    one subcommand in full
//   quorvel-vision SUB --help ...           the same (any flag named help)
//   quorvel-vision --version                "quorvel-vision 1.0.0"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/flags.h"

namespace quorvel::vision {

struct HelpAnswer {
  std::string text;               // to print on standard output, status 0
  std::string unknownSubcommand;  // help was asked for this name, which is no subcommand
};

// The answer to these arguments (the process arguments without the program name, and the flags
// parsed from all but the first), or nothing when they ask for an analysis.
std::optional<HelpAnswer> helpAnswer(const std::vector<std::string>& cliArgs, const Flags& flags);

}  // namespace quorvel::vision
