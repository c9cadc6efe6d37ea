// Registration of a planar region between two frames. Only the pixels inside the region's four
// corners count, so a background that stands still or moves the other way does not pull the
// answer towards itself, and the region may be a small part of the frame.
//
// Each frame is turned once into a luma pyramid that every request on it shares; the requests
// read windows of its levels in place and pick the level to work at from the region's size.
//
// Coordinates: pixels of the whole frame, origin at the bottom-left, y up, as in analysis.h.
// Corners come in the order upper-left, upper-right, lower-left, lower-right.
//
//   LumaPyramid first(frame0), now(frame1);
//   AnalysisAnswer<RegionHomography> h = registerRegionHomography(first, corners, now, guess);
//   if (h) { h.value->homography; h.value->correlation; }   // first-frame pixels → current ones
#pragma once

#include <array>
#include <memory>

#include "frame/analysis.h"
#include "frame/image_types.h"

namespace quorvel::vision {

struct RegionPoint {
  double x = 0;
  double y = 0;
};

using RegionCorners = std::array<RegionPoint, 4>;

// The luma (0.299 R + 0.587 G + 0.114 B) of a frame and its successive halvings. Copies share
// the levels; an empty frame gives an empty pyramid, which every request answers as emptyImage.
class LumaPyramid {
 public:
  struct Levels;

  LumaPyramid() = default;
  explicit LumaPyramid(const PixelBuffer& frame);

  bool empty() const { return levels_ == nullptr; }
  int width() const;
  int height() const;
  const Levels* levels() const { return levels_.get(); }

 private:
  std::shared_ptr<const Levels> levels_;
};

struct RegionRegistrationOptions {
  // Look for the region over a window around the guess before refining: for a guess that may
  // be far off, as after frames in which the region was not seen.
  bool search = false;
  // How far the search reaches from the guess on every side, in sizes of the region (the longer
  // side of the guess's bounding box).
  double searchReach = 0.75;
  // Above 1, the surface around the region takes part where it moves with it: the ring out to
  // the quad grown by this factor about its centre is judged cell by cell against the region's
  // alignment on every level, and the region is aligned again together with the cells that
  // agree, as long as a fair share of them do. A plane whose own pixels are nearly flat (a dark
  // card with a few dots) is then held by the print and edges around it; a background that
  // moves otherwise, or stays put while the region moves, has no say.
  double surround = 1;
};

struct RegionHomography {
  Matrix3f homography;     // reference-frame pixels → current-frame pixels
  double correlation = 0;  // zero-mean normalised correlation of the region's pixels once aligned
};

// The homography that carries `region` of the reference frame onto the current frame, refined
// from the one that maps `region` onto `guess`. Outcomes: emptyImage for an empty pyramid, frames
// of different sizes, or a region too small to register or far outside the frame; nothingFound when the region or its
// image in the current frame is flat; notConverged when the guess lies far outside the frame, or the alignment wanders
// off, leaves the frame or ends with a correlation below 0.5; nonFinite for non-finite corners or a non-finite answer.
AnalysisAnswer<RegionHomography> registerRegionHomography(const LumaPyramid& reference, const RegionCorners& region,
                                                          const LumaPyramid& current, const RegionCorners& guess,
                                                          const RegionRegistrationOptions& options = {});

// The shift (pixels, y up) that carries `region` of the reference frame onto the current frame,
// started from no shift. Outcomes as above.
AnalysisAnswer<TranslationAlignment> registerRegionTranslation(const LumaPyramid& reference,
                                                               const RegionCorners& region, const LumaPyramid& current);

}  // namespace quorvel::vision
