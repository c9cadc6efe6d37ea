// Hair and skin masks of a portrait at full resolution.
//
// The photograph is analysed on a raster whose longer side is at most 960 pixels. Per image it
// learns what skin, hair and background look like (k-means clusters of L*a*b* + chroma samples
// taken from regions the face frames place: cheeks, nose bridge, forehead and chin for skin; a
// band over the crown and beside the temples for hair; the person mask's outside around the head
// for background), scores each pixel against those models, weighs the scores with spatial priors
// (the face dome, a head-shaped region for hair, the person mask), removes eyes, brows and lips
// from skin, refines the soft masks along colour edges with the guided filter and scales them back
// to the image's size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "face/feather.h"
#include "frame/analysis.h"
#include "frame/image_types.h"

namespace quorvel::vision {

struct PortraitSegmentationResult {
  std::optional<GrayMask> hairMaskFull;  // W × H, 255 = hair; absent when not asked for
  std::optional<GrayMask> skinMaskFull;  // W × H, 255 = skin; absent when not asked for
  GrayMask personMaskFull;               // W × H, 255 everywhere without a person mask
};

struct AnalysisSize {
  int width = 0;
  int height = 0;
};

// Longer side m: scale 1 below 961, else 960 / m; each side rounded half away from zero and at
// least 32.
AnalysisSize analysisSizeFor(int width, int height);

// `faces` must not be empty; `personMask` is the person mask at any size, or nothing.
PortraitSegmentationResult runPortraitHairSkinSegmentation(const PixelBuffer& image,
                                                           const std::vector<FaceObservation>& faces,
                                                           const std::optional<GrayMask>& personMask, bool wantSkin,
                                                           bool wantHair, FeatherMode featherMode);

}  // namespace quorvel::vision
