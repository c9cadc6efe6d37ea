// quorvel-aegp-simhost: runs a built QuorvelAEGP inside the simulated After Effects.
//   quorvel-aegp-simhost --plugin PATH [--fixture FILE] [--missing-suite NAME]...
//                        [--max-sleep-ticks N] [--fail-death-hook-registration] [--open-files N]
// Commands on standard input and answers on standard output are described in sim_host.h.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "simhost/sim_host.h"

namespace {

// The text goes to standard error because standard output carries the answers to commands. The 2
// sets a bad command line apart from the 1 that runSimHost returns when it cannot start.
int usage(const std::string& problem) {
  std::fprintf(stderr,
               "quorvel-aegp-simhost: %s\nusage: quorvel-aegp-simhost --plugin PATH [--fixture FILE] "
               "[--missing-suite NAME]... [--max-sleep-ticks N] [--fail-death-hook-registration] [--open-files N]\n",
               problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::aegp::sim::SimHostOptions options;
  // An empty object parses to no projects and an empty render queue, so --fixture may be left out.
  options.fixture_text = "{}";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, without its value, fails its own branch and falls through to the usage
    // error, so argv[++i] stays inside the array.
    const bool has_value = i + 1 < argc;
    if (arg == "--plugin" && has_value) {
      options.plugin_path = argv[++i];
    } else if (arg == "--fixture" && has_value) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) return usage(std::string("cannot read fixture ") + argv[i]);
      std::stringstream text;
      text << in.rdbuf();
      options.fixture_text = text.str();
    } else if (arg == "--missing-suite" && has_value) {
      options.missing_suites.emplace_back(argv[++i]);
    } else if (arg == "--max-sleep-ticks" && has_value) {
      char* end = nullptr;
      const long ticks = std::strtol(argv[++i], &end, 10);
      // strtol stops at the first character it cannot use: "60x" leaves end on the x and is
      // refused, while an empty value gives 0 and fails the range. The upper bound of 600 ticks is
      // ten seconds at the main loop's 60 ticks a second.
      if (*end != '\0' || ticks < 1 || ticks > 600) return usage("--max-sleep-ticks wants an integer 1-600");
      options.max_sleep_ticks = static_cast<int>(ticks);
    } else if (arg == "--open-files" && has_value) {
      char* end = nullptr;
      const long files = std::strtol(argv[++i], &end, 10);
      // A number too large for long is clamped by strtol and still lies outside the range, so the
      // cast to int below cannot lose digits.
      if (*end != '\0' || files < 32 || files > 1048576) return usage("--open-files wants an integer 32-1048576");
      options.open_files = static_cast<int>(files);
    } else if (arg == "--fail-death-hook-registration") {
      options.fail_death_hook_registration = true;
    } else {
      return usage("unknown or incomplete argument " + arg);
    }
  }
  if (options.plugin_path.empty()) return usage("--plugin is required");
  return quorvel::aegp::sim::runSimHost(options);
}
