#include "reference/vision_help.h"

#include "reference/vision_reference.h"

namespace quorvel::vision {

std::optional<HelpAnswer> helpAnswer(const std::vector<std::string>& cliArgs, const Flags& flags) {
  if (cliArgs.empty()) return std::nullopt;
  const reference::ProgramReference& program = visionReference();
  const std::string& first = cliArgs[0];
  if (first == "--version") return HelpAnswer{reference::versionText(program), ""};
  std::optional<std::string> subject;
  if (first == "help" || first == "--help") {
    if (cliArgs.size() < 2) return HelpAnswer{reference::programHelpText(program), ""};
    subject = cliArgs[1];
  } else if (flags.contains("help")) {
    subject = first;
  } else {
    return std::nullopt;
  }
  const reference::CommandReference* command = reference::findCommand(program, *subject);
  if (command == nullptr) return HelpAnswer{"", *subject};
  return HelpAnswer{reference::commandHelpText(program, *command), ""};
}

}  // namespace quorvel::vision
