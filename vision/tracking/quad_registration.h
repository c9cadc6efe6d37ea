// A quad's corners carried from a reference frame into a current one by registering the pixels
// inside the quad (and, with options.surround, the surface around it where that moves with it),
// over luma pyramids built once per frame, so a background that moves otherwise has no say.
// Nothing when the quad does not have four corners, the registration gives no answer, or a
// carried corner is not finite.
#pragma once

#include <optional>

#include "frame/region_registration.h"
#include "tracking/quad_geometry.h"

namespace quorvel::vision {

// `refCorners` of the reference frame carried into the current frame by a homography of the
// region alone, refined from the one that maps them onto `guess`; with `search`, the region is
// first looked for around the guess.
std::optional<Quad> runRegionHomography(const LumaPyramid& refPyr, const Quad& refCorners, const LumaPyramid& currPyr,
                                        const Quad& guess, const RegionRegistrationOptions& options = {});

// `refCorners` shifted by the translation of the region alone from the reference frame into the
// current one.
std::optional<Quad> runRegionTranslation(const LumaPyramid& refPyr, const Quad& refCorners, const LumaPyramid& currPyr);

}  // namespace quorvel::vision
