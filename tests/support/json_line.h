// A program that answers with exactly one JSON line (quorvel-vision), run as its caller runs it.
// The helpers check, as GoogleTest expectations of the running test, that exactly one line came
// out and nothing reached standard error.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "support/process.h"

namespace quorvel::testing {

struct JsonLineRun {
  int status = -1;     // exit status
  std::string line;    // the one output line
  nlohmann::json out;  // the line parsed, or null when it is not JSON
  std::string err;     // standard error (expected empty)
};

// The parsed line of a finished run.
JsonLineRun oneJsonLine(const ProcessResult& result);

}  // namespace quorvel::testing
