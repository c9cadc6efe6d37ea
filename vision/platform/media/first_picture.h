// The first picture of any file FFmpeg decodes (a GIF's first frame, formats the image codecs
// do not read), as BGRA: the still-image decoder's second try. For platform backends only.
// Nothing when the file holds no picture FFmpeg can decode; text files are not pictures. The
// caller checks that the path is a regular file first.
#pragma once

#include <optional>
#include <string>

#include "frame/image_types.h"

namespace quorvel::vision::media {

std::optional<PixelBuffer> decodeFirstPicture(const std::string& path);

}  // namespace quorvel::vision::media
