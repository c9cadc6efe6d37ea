// The health subcommand: who this binary is and what it can do.
#pragma once

#include <string>
#include <vector>

#include "frame/flags.h"
#include "frame/json.h"

namespace quorvel::vision {

struct HealthResult {
  bool ok = true;
  std::string engine;
  std::string version;
  std::string macos_version;  // the running system's version, major.minor.patch (the key callers read)
  std::string arch;           // the architecture this binary was built for
  std::vector<std::string> capabilities;
  QUORVEL_JSON_FIELDS(ok, engine, version, macos_version, arch, capabilities)
};

// The first three numbers of a release text such as "6.1.0-18-amd64", joined by "."; missing
// numbers are 0.
std::string threePartVersion(const std::string& release);

HealthResult makeHealthResult();
void runHealth(const Flags& flags);

}  // namespace quorvel::vision
