// The first picture of any file FFmpeg decodes (a GIF's first frame, formats the image codecs
// do not read), as BGRA: the still-image decoder's second try. For platform backends only.
// The caller checks that the path is a regular file first. No picture, with the problem, when
// the file is text (textFile); a movie (movie: no picture format, and a container of more than
// one frame or of frames it does not count; it is never decoded); a picture of more than
// maxPixels pixels (tooLarge, with the size its header gives; refused before its pixels are
// allocated); anything else FFmpeg cannot decode (unreadable).
#pragma once

#include <optional>
#include <string>

#include "frame/image_types.h"

namespace quorvel::vision::media {

enum class FirstPictureProblem { none, unreadable, textFile, movie, tooLarge };

struct FirstPicture {
  std::optional<PixelBuffer> picture;
  FirstPictureProblem problem = FirstPictureProblem::none;
  long long width = 0, height = 0;  // the header's size, for tooLarge
};

FirstPicture decodeFirstPicture(const std::string& path, long long maxPixels);

}  // namespace quorvel::vision::media
