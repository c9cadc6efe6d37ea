/*
 * Asks malloc to keep large freed blocks for reuse.
 */
#include "roto/frame_memory.h"

#include <malloc.h>

namespace quorvel::vision {

void keepFreedFrameMemory() {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace quorvel::vision
