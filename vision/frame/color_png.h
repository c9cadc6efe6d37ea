// Writing a picture as an 8-bit RGB PNG (the contact sheets of --preview): the BGRA buffer's
// colours, its alpha dropped. Statuses and reasons as writeGrayPng's (still_image.h): nothing is
// left behind when the write fails part-way.
#pragma once

#include <string>

#include "frame/image_types.h"
#include "frame/still_image.h"

namespace quorvel::vision {

PngWriteStatus writeColorPng(const std::string& path, const PixelBuffer& image, std::string* reason = nullptr);

}  // namespace quorvel::vision
