// Ground truth for planar tracking on real footage, found in the picture itself: a printed target
// of one large and four small white dots on a black square (visp-images-data's mire-2). The four
// small dots' centroids are the target's corners in every frame where all of them are seen.
//
//   GrayImage frame = readPgm(dir / "image.0001.pgm");
//   std::optional<DotCorners> c = findDotTargetCorners(frame);      // unordered
//   DotCorners ordered = orderCornersLike(*c, previous);             // same corner, same index
//
// Dots are found by a threshold and connected components; a component counts as a dot only
// when it is round enough and a ring around it is dark, which leaves out everything white that is
// not printed on the black square (sky, cars, the box's edges).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quorvel::testing {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row-major, top row first
};

// A binary (P5) 8-bit PGM; throws std::runtime_error naming the file when it is not one.
GrayImage readPgm(const std::filesystem::path& file);

struct DotPoint {
  double x = 0;  // pixels, origin at the top-left corner of the top-left pixel (its centre is 0.5, 0.5)
  double y = 0;
};

using DotCorners = std::array<DotPoint, 4>;

// The four small dots' centroids, in no particular order; nothing unless exactly four small dots
// are found around one large dot, forming a convex quad that contains it.
std::optional<DotCorners> findDotTargetCorners(const GrayImage& frame);

// The corners in upper-left, upper-right, lower-left, lower-right order of the image (for the
// first frame, with the target roughly upright).
DotCorners orderCornersUpright(const DotCorners& corners);

// `corners` in the order of `previous`: the cyclic order around their centre that lies closest to
// it (the target turns by far less than a quarter turn between two sightings).
DotCorners orderCornersLike(const DotCorners& corners, const DotCorners& previous);

// The truth of a whole sequence: for each frame the ordered corners, or nothing where the target
// is not fully seen; each sighting is ordered like the one before it, the first one upright.
std::vector<std::optional<DotCorners>> trackDotTarget(const std::vector<std::filesystem::path>& frames);

}  // namespace quorvel::testing
