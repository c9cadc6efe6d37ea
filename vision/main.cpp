// quorvel-vision: one analysis per run, one JSON line on standard output, exit 0, 1 or 2.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/exit.h"
#include "frame/flags.h"
#include "frame/health.h"
#include "frame/stop_signals.h"
#include "reference/vision_help.h"

// Each driver folder built into this program defines QUORVEL_WITH_<SUBCOMMAND> for its subcommands.
#if QUORVEL_WITH_ROTO_MATTE
#include "roto/roto_matte.h"
#endif
#if QUORVEL_WITH_TRACK_OBJECT
#include "tracking/track_object.h"
#endif
#if QUORVEL_WITH_TRACK_PLANAR
#include "tracking/track_planar.h"
#endif
#if QUORVEL_WITH_STABILIZE
#include "stabilize/stabilize.h"
#endif
#if QUORVEL_WITH_FACE_MASKS
#include "face/face_masks.h"
#endif
#if QUORVEL_WITH_FACE_LANDMARKS
#include "face/face_landmarks.h"
#endif

namespace {

using quorvel::vision::Flags;
using Driver = void (*)(const Flags&);

#if QUORVEL_WITH_ROTO_MATTE
constexpr Driver kRotoMatte = quorvel::vision::runRotoMatte;
#else
constexpr Driver kRotoMatte = nullptr;
#endif
#if QUORVEL_WITH_TRACK_OBJECT
constexpr Driver kTrackObject = quorvel::vision::runTrackObject;
#else
constexpr Driver kTrackObject = nullptr;
#endif
#if QUORVEL_WITH_TRACK_PLANAR
constexpr Driver kTrackPlanar = quorvel::vision::runTrackPlanar;
#else
constexpr Driver kTrackPlanar = nullptr;
#endif
#if QUORVEL_WITH_STABILIZE
constexpr Driver kStabilize = quorvel::vision::runStabilize;
#else
constexpr Driver kStabilize = nullptr;
#endif
#if QUORVEL_WITH_FACE_MASKS
constexpr Driver kFaceMasks = quorvel::vision::runFaceMasks;
#else
constexpr Driver kFaceMasks = nullptr;
#endif
#if QUORVEL_WITH_FACE_LANDMARKS
constexpr Driver kFaceLandmarks = quorvel::vision::runFaceLandmarks;
#else
constexpr Driver kFaceLandmarks = nullptr;
#endif

struct Subcommand {
  const char* name;
  Driver driver;  // nothing for a subcommand this build does not contain
};

// Compared in this order, exactly and case-sensitively.
constexpr Subcommand kSubcommands[] = {
    {"health", quorvel::vision::runHealth}, {"roto-matte", kRotoMatte}, {"track-object", kTrackObject},
    {"track-planar", kTrackPlanar},         {"stabilize", kStabilize},  {"face-masks", kFaceMasks},
    {"face-landmarks", kFaceLandmarks},
};

// Runs before the libraries' own start-up, which takes tens of milliseconds: a stop signal in
// that time waits for the handlers instead of ending the process without an answer.
void blockStopSignalsEarly(int, char**, char**) { quorvel::vision::blockStopSignals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockStopSignalsEarly)(int, char**,
                                                                                   char**) = blockStopSignalsEarly;

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::vision;
  std::vector<std::string> cliArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (cliArgs.empty()) {
    failAndExit(
        "Usage: quorvel-vision <health|roto-matte|track-object|track-planar|stabilize|face-masks|face-landmarks> "
        "[--flags]");
  }
  const std::string& name = cliArgs[0];
  handleStopSignals(name);
  Flags flags = parseFlags(std::vector<std::string>(cliArgs.begin() + 1, cliArgs.end()));
  if (std::optional<HelpAnswer> help = helpAnswer(cliArgs, flags)) {
    if (!help->unknownSubcommand.empty()) failAndExit("Unknown subcommand: " + help->unknownSubcommand);
    std::fputs(help->text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // A file-size limit then reads as a failed write, reported like any other.
  std::signal(SIGXFSZ, SIG_IGN);
  for (const Subcommand& subcommand : kSubcommands) {
    if (name != subcommand.name) continue;
    if (subcommand.driver == nullptr) failAndExit(name + " is not available in this build.");
    return runDriverToStatus(name, [&] {
      try {
        subcommand.driver(flags);
      } catch (DriverFailure& failure) {
        failure.message = withEqualsFormHint(flags, std::move(failure.message));
        throw;
      }
    });
  }
  failAndExit("Unknown subcommand: " + name);
}
