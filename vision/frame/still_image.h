// Still images: decoding a picture file and writing a grey mask as PNG.
//
// decodeStillImage reads the first image of a file (PNG, JPEG, TIFF, WebP, BMP, the first
// picture of a GIF, and the other formats the platform decodes) into a BGRA pixel buffer of its
// stored size. The orientation tag
// is not applied (a JPEG from a phone held upright keeps its stored, sideways pixels). Grey
// images give B = G = R; images without alpha give A = 255; 16-bit images are reduced to 8 bits.
// Nothing when the file is missing, not a regular file (a FIFO or device is never opened),
// unreadable or not an image; `reason`, when given, then receives why in words ("no such
// file", "a directory", "not a regular file", "permission denied", "a movie, not a still image",
// "unreadable data", with what was seen after a colon where that is known: "unreadable data: the
// file is empty", "…: text, not a picture", "…: the file is cut short").
// The file is decoded as it is read, never read whole first. Pictures of more than
// kMaxStillImagePixels pixels are refused from their header, before anything is allocated
// ("too large: 30000 × 30000 pixels, more than the 134217728 (2^27) a picture may have"): the
// face commands keep several planes of the picture's size at once (about 24 bytes a pixel, so 3
// GB at the limit), and 2^27 is 11585² pixels, more than any camera's photo.
//
// writeGrayPng writes the mask as an 8-bit grey PNG without alpha, width × height as the mask
// says. It reports CannotCreate when the file cannot be opened for writing (missing folder, no
// permission, empty mask) and CannotWrite when encoding or writing fails part-way; a failed write
// leaves no partial file behind. When `reason` is given it receives what went wrong in words
// ("No space left on device", "Permission denied"), empty when that is not known.
#pragma once

#include <optional>
#include <string>

#include "frame/image_types.h"

namespace quorvel::vision {

inline constexpr long long kMaxStillImagePixels = 1LL << 27;

std::optional<PixelBuffer> decodeStillImage(const std::string& path, std::string* reason = nullptr);

// Whether a picture of this size is decoded: both sides positive and at most kMaxStillImagePixels
// pixels in all.
bool stillImageSizeAccepted(long long width, long long height);
// The reason given for a picture of this size that is refused.
std::string stillImageTooLargeReason(long long width, long long height);

enum class PngWriteStatus { Written, CannotCreate, CannotWrite };

PngWriteStatus writeGrayPng(const std::string& path, const GrayMask& mask, std::string* reason = nullptr);

}  // namespace quorvel::vision
