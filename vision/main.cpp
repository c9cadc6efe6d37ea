// quorvel-vision: one analysis per run, one JSON line on standard output, exit 0, 1 or 2.
#include <string>
#include <vector>

#include "frame/exit.h"
#include "frame/flags.h"
#include "frame/health.h"

namespace {

using quorvel::vision::Flags;
using Driver = void (*)(const Flags&);

struct Subcommand {
  const char* name;
  Driver driver;  // nothing for a subcommand this build does not contain
};

// Compared in this order, exactly and case-sensitively.
constexpr Subcommand kSubcommands[] = {
    {"health", quorvel::vision::runHealth},
    {"roto-matte", nullptr},
    {"track-object", nullptr},
    {"track-planar", nullptr},
    {"stabilize", nullptr},
    {"face-masks", nullptr},
    {"face-landmarks", nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::vision;
  std::vector<std::string> cliArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (cliArgs.empty()) {
    failAndExit("Usage: quorvel-vision <health|roto-matte|track-object|track-planar|stabilize|face-masks|face-landmarks> [--flags]");
  }
  const std::string& name = cliArgs[0];
  Flags flags = parseFlags(std::vector<std::string>(cliArgs.begin() + 1, cliArgs.end()));
  for (const Subcommand& subcommand : kSubcommands) {
    if (name != subcommand.name) continue;
    if (subcommand.driver == nullptr) failAndExit(name + " is not available in this build.");
    subcommand.driver(flags);
    return 0;
  }
  failAndExit("Unknown subcommand: " + name);
}
