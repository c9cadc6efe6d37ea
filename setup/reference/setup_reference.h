// QuorvelSetup's reference: its command line, what it installs and starts, its exit statuses. The
// --help text, docs/QuorvelSetup.md and the manual page are made from it.
#pragma once

#include "reference.h"

namespace quorvel::setup {

const reference::ProgramReference& setupReference();

}  // namespace quorvel::setup
