/*
 * Turns a finished process's result into a parsed line through non-fatal expectations, so callers
 * get a filled struct even after a failure.
 */
#include "support/json_line.h"

#include <gtest/gtest.h>

namespace quorvel::testing {

JsonLineRun oneJsonLine(const ProcessResult& result) {
  JsonLineRun run;
  run.status = result.exit_status;
  run.err = result.err;
  EXPECT_EQ(result.err, "") << "the program writes nothing but its JSON line";
  auto lines = splitLines(result.out);
  EXPECT_EQ(lines.size(), 1u) << result.out;
  EXPECT_TRUE(!result.out.empty() && result.out.back() == '\n') << "the line ends with a line feed";
  if (!lines.empty()) run.line = lines[0];
  // With exceptions off, an empty or malformed line yields a discarded value instead of throwing.
  run.out = nlohmann::json::parse(run.line, nullptr, false);
  if (run.out.is_discarded()) run.out = nullptr;
  return run;
}

}  // namespace quorvel::testing
