// quorvel-voice: voice typing without windows. See core/run.h.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // exit rather than return: the stop reader may still be waiting in read, detached.
  std::exit(quorvel::voice::runVoice(arguments));
}
