// Frames and float planes of several megabytes are made and dropped for every frame. By default
// the C library hands each such block back to the kernel when it is freed, and the next one of
// the same size is faulted in page by page again, which on a 1080p frame costs more than the
// filters themselves. keepFreedFrameMemory() makes freed blocks stay with the process for reuse
// (the peak memory is unchanged: it is set by the frames alive at once). Drivers call it first
// thing; it does nothing on C libraries without these settings.
#pragma once

namespace quorvel::vision {

void keepFreedFrameMemory();

}  // namespace quorvel::vision
