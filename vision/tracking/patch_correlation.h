// The appearance check of planar tracking and the confidence it feeds.
//
// sampleQuadLumaGrid takes a gridSize × gridSize grid of bilinear luma samples (0.114·B +
// 0.587·G + 0.299·R, 0–255) inside a quad with a 6 % inset on every side; cells that fall outside
// the frame stay invalid. computeQuadNCC compares a template grid with the same grid inside a
// candidate quad by normalised cross-correlation and answers nothing when the comparison would
// not mean anything (a flat or thin template, too few common cells). scorePlanarConfidence turns
// a registration's base score, geometric penalties and the correlation into a confidence in
// [0.1, 0.99].
#pragma once

#include <optional>
#include <vector>

#include "frame/image_types.h"
#include "tracking/quad_geometry.h"

namespace quorvel::vision {

struct QuadPatchTemplate {
  int gridSize = 0;
  std::vector<double> samples;  // row-major, row 0 along the quad's top edge; 0 where not sampled
  std::vector<bool> valid;      // parallel to samples
  int validCount = 0;
  double stdDev = 0;  // population deviation of the valid samples; 0 below 9 of them
};

// Corners in bottom-left-origin pixels of the buffer, upper-left, upper-right, lower-left,
// lower-right. A quad without exactly four corners or a buffer of 2 pixels or less on a side
// gives an empty template.
QuadPatchTemplate sampleQuadLumaGrid(const PixelBuffer& pb, const Quad& cornersBL, int gridSize);

// In [−1, 1]; nothing for a template with fewer than 32 valid samples or a deviation below 2.5,
// for grids of different lengths, and when too few cells are valid in both (32 for templates
// below 96 valid samples, otherwise a third of them).
std::optional<double> computeQuadNCC(const QuadPatchTemplate& tmpl, const PixelBuffer& currPb,
                                     const Quad& candCornersBL);

// baseScore less the shape, edge and translation-disagreement penalties, clamped to [0.35, 0.99],
// then scaled by the correlation (unchanged at 0.95 or more, × 0.35 at 0.25 or less), never
// below 0.1. maxDim is the larger frame dimension.
double scorePlanarConfidence(const Quad& cand, const Quad& prev, const std::optional<Quad>& transCorners,
                             std::optional<double> ncc, double baseScore, double maxDim);

}  // namespace quorvel::vision
