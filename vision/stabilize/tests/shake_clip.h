// Clips of a real photo (or of footage from a camera that stood still) filmed by a camera with
// known motion, and that motion as truth.
// Frame n shows the photo (scaled to photoWidth × photoHeight) through a window whose top-left
// corner is at (x_n, y_n), turned by a_n radians (clockwise on screen) about the window's centre:
//   x_n = baseX + round(panX·n + Σ amp·sin(freq·n + phase)), likewise y_n, a_n = rollAmp·sin(rollFreq·n).
// A photo point p therefore lands at R(a_n)·(p − c_n) + (width/2, height/2) in frame n, with c_n
// the window's centre, so the picture moves by R(a_n)·(c_{n−1} − c_n) from frame n − 1 to n.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ShakeWave {
  double amp = 0;
  double freq = 0;
  double phase = 0;
};

struct ShakeRecipe {
  int width = 320;
  int height = 240;
  int frames = 40;
  double fps = 30;
  int photoWidth = 960;
  int photoHeight = 720;
  int baseX = 300;
  int baseY = 230;
  double panX = 0;
  double panY = 0;
  std::vector<ShakeWave> wavesX;
  std::vector<ShakeWave> wavesY;
  double rollAmp = 0;  // radians
  double rollFreq = 0;
  int rollMargin = 16;    // extra window border that the turn keeps out of view
  bool lossless = false;  // every decoded frame of a still clip then equals the others exactly
};

// The camera's path in the stabilizer's terms: picture motion at the frame centre, x right,
// y down, roll clockwise in degrees; increments (0 for frame 0) and their running sums. The
// anchor path is where the centre of frame 0 appears in frame n, R(a_n)·(c_0 − c_n): what the
// measured path follows while the anchor stays on frame 0 (it differs from the running sum of
// increments once the camera rolls).
struct ShakeTruth {
  std::vector<double> incX, incY, incRot;
  std::vector<double> cumX, cumY, cumRot;
  std::vector<double> anchorX, anchorY;
};

ShakeTruth shakeTruth(const ShakeRecipe& recipe);

// Encodes the clip (H.264, 4:2:0) into dir/fileName from the photo.
std::filesystem::path makeShakeClip(const std::filesystem::path& dir, const std::string& fileName,
                                    const std::filesystem::path& photo, const ShakeRecipe& recipe);

// The same shake given to the first recipe.frames frames of a movie (at the movie's own rate;
// recipe.fps plays no part), its frames scaled to photoWidth × photoHeight. For footage of a
// camera that stood still the truth above holds as it does for a photo.
// A handheld shake for 150 frames of opencv-doc's vtest.avi (a camera on a tripod over a street,
// people walking through): its 768 × 576 frames scaled to 800 × 600 and seen through a 640 × 480
// window (up to ±19 px and ±14 px, ±0.7°).
ShakeRecipe stillCameraRecipe();

std::filesystem::path makeShakeClipFromMovie(const std::filesystem::path& dir, const std::string& fileName,
                                             const std::filesystem::path& movie, const ShakeRecipe& recipe);

}  // namespace quorvel::testing
