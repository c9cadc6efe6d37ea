#include "core/run.h"

#include <chrono>
#include <csignal>
#include <cstdio>

#include "core/args.h"
#include "core/link.h"
#include "core/messages.h"
#include "core/termination.h"
#include "core/transcribe.h"
#include "reference/voice_reference.h"

namespace quorvel::voice {

namespace {

// How long the last messages wait for a peer that takes nothing before the program ends anyway.
constexpr std::chrono::milliseconds kPeerStallLimit{200};

}  // namespace

int runVoice(const std::vector<std::string>& arguments) {
  VoiceArguments parsed = parseArguments(arguments);
  if (parsed.help || parsed.version) {
    const reference::ProgramReference& program = voiceReference();
    const std::string text = parsed.help ? reference::programHelpText(program) : reference::versionText(program);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // A peer that goes away must not kill the program mid-write; the stop reader ends it instead.
  std::signal(SIGPIPE, SIG_IGN);
  openMissingStandardDescriptors();
  takeTerminationRequests();
  std::unique_ptr<Link> link = parsed.socket ? Link::connect(*parsed.socket) : Link::standardOutput();
  if (!link) return 1;
  // The file mode always speaks on standard output, whatever link the run has.
  std::unique_ptr<Link> file_output;
  Link* reporting = link.get();
  int status = 0;
  try {
    if (parsed.check) {
      check(parsed);
    } else if (parsed.file) {
      file_output = Link::standardOutput();
      reporting = file_output.get();
      transcribeFile(*file_output, parsed);
    } else {
      listen(*link, parsed);
    }
  } catch (...) {
    reporting->send(errorMessage(std::current_exception()));
    status = 1;
  }
  reporting->flush(kPeerStallLimit);
  return status;
}

}  // namespace quorvel::voice
