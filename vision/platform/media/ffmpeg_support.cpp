/*
 * Sets FFmpeg's process-wide log level to quiet on the first call; later calls return.
 */
#include "ffmpeg_support.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace quorvel::vision::media {

void silenceFfmpegLogging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace quorvel::vision::media
