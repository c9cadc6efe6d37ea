// quorvel-vision's reference: every subcommand's flags (kind, default, range, what a value that
// does not read becomes) and result fields (unit, convention), the shared rules and the exit
// statuses. The program's help texts, docs/quorvel-vision.md and its manual page are made from
// it; tests hold each driver's flag reads and each result record's keys against it.
#pragma once

#include "reference.h"

namespace quorvel::vision {

const reference::ProgramReference& visionReference();

}  // namespace quorvel::vision
