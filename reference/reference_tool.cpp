// quorvel-reference: writes the pages made from the programs' reference tables.
//   quorvel-reference man DIR        DIR/<program>.1 for every program (run by the build)
//   quorvel-reference markdown DIR   DIR/<program>.md (run on docs/ after changing a table)
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "reference.h"
#include "reference/setup_reference.h"
#include "reference/vision_reference.h"
#include "reference/voice_reference.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "man" && mode != "markdown") {
    std::fputs("Usage: quorvel-reference man|markdown DIR\n", stderr);
    return 2;
  }
  const std::vector<const reference::ProgramReference*> programs = {&vision::visionReference(),
                                                                    &voice::voiceReference(), &setup::setupReference()};
  for (const reference::ProgramReference* program : programs) {
    const std::string path = std::string(argv[2]) + "/" + program->program + (mode == "man" ? ".1" : ".md");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << (mode == "man" ? reference::manPage(*program) : reference::markdownPage(*program));
    out.close();
    if (!out) {
      std::fprintf(stderr, "quorvel-reference: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
