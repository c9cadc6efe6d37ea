#include "frame/frame_memory.h"

#include <malloc.h>

namespace quorvel::vision {

void keepFreedFrameMemory() {
#if defined(__GLIBC__)
  // One heap for every thread: frames made on the decoding thread are freed on others, and
  // per-thread heaps would each keep their own freed blocks.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace quorvel::vision
