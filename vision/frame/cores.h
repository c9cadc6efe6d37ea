// The processor cores this process may run on: its affinity mask, which a process pinned to two
// cores (taskset, a container's CPU set) sees as two, where the machine may have many more.
#pragma once

namespace quorvel::vision {

// At least 1; 1 when the mask cannot be read. Read once.
int usableCores();

}  // namespace quorvel::vision
