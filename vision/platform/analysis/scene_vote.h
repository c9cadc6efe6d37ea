// The motion of the scene behind whatever else moves in a region of a prepared frame. A picture
// may hold two motions, the camera's, seen in the scene, and that of something large moving in
// front of it (a box turned by hand that fills the middle), and the strongest one need not be the
// camera's. Blocks of the region, each followed on its own from a first estimate, vote: every
// pair of blocks proposes a similarity, a textured block's vote counts more and one near the
// region's border more again (a subject sits in the middle of a picture, the scene reaches its
// edges), and the winning set is grown by the affine map it fits (a plane seen in perspective
// moves by more than a similarity describes). All in level pixels, OpenCV axes.
#pragma once

#include <limits>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/registration_frame.h"

namespace quorvel::vision::registration_detail {

// Blocks are about this many level pixels on a side.
inline constexpr int kBlockSide = 32;

// How the blocks vote (sceneMotion).
struct SceneVoteOptions {
  // The answer must carry some block at least this many level pixels from the first estimate,
  // or the estimate stands: a translation is only replaced when the scene clearly lies elsewhere.
  double minMove = 0;
  // A winning share of the votes at or above this means the picture moves as one, and there is
  // no scene to tell apart from anything else.
  double oneMotionShare = std::numeric_limits<double>::infinity();
  // Below this share of all the votes no motion is clear.
  double minVoteShare = 0.35;
  // A block agrees with a motion that puts its centre within this many level pixels of where it
  // was found.
  double agreement = 0.3;
  // A block found further than this from the first estimate has no vote: it followed something
  // else, or nothing.
  double blockReach = 6;
  // Blocks whose gradients' tensor has a smaller eigenvalue under this, per pixel, are too flat
  // to say where they went.
  double minTexture = 4.0;
  // A block at the region's border votes up to 1 + borderVote times as much as one in the middle.
  double borderVote = 3.0;
  // A pair of blocks proposes a similarity only when their distance changes by at most this
  // share: the camera's motion between two frames barely zooms.
  double pairScaleChange = 0.05;
  // With fewer blocks than this (in the grid, or voting) no vote is held.
  int minBlocks = 6;
  // Gauss-Newton steps of a block's own shift at most, the last moving it by under
  // blockStopStep level pixels.
  int blockSteps = 6;
  double blockStopStep = 0.02;
  // Rounds of growing the winning set by the affine map it fits and fitting again.
  int growthRounds = 2;
};

// A block of the region that voted: its area and centre (template pixels, relative to the
// region's corner), where it was found (input pixels), and whether it is one of the winners.
struct VotedBlock {
  cv::Rect area;
  cv::Point2d centre, moved;  // template pixels, input pixels
  bool agrees = false;
};

struct SceneMotion {
  cv::Matx33d motion;  // template pixels → input pixels
  std::vector<VotedBlock> voted;
};

// The vote of the blocks of `rect` (a region of level `level` of `ref`) in `input`, each first
// taken from template pixel (i, j), relative to `rect`'s corner, to input point (i, j) + shift.
// Answers the winning blocks' motion and every voting block; nothing when no motion wins clearly,
// the winning motion carries `options.oneMotionShare` of the votes or more, or it stays within
// `options.minMove` of the shift.
std::optional<SceneMotion> sceneMotion(const RegistrationFrame::Impl& ref, const cv::Rect& rect, int level,
                                       const cv::Mat& input, cv::Point2d shift, const SceneVoteOptions& options);

// Phase correlation answers the strongest motion of the picture, which may be that of something
// large moving in front of the scene. When the scene's motion (sceneMotion, from that shift)
// lies clearly elsewhere, the shift moves onto it, read at the middle of the overlap.
cv::Point2d sceneShift(const RegistrationFrame::Impl& a, const RegistrationFrame::Impl& b, cv::Point2d shift);

// A busy object that moves otherwise (a box turned by hand) pulls the alignment's compromise off
// the scene. Between frames taken as they are the blocks vote (frameSceneMotion: sceneMotion from
// `start`, a translation of the template onto the input, however large the winning share). The
// finest level is aligned without the blocks that move otherwise (the pixels othersLeftOut keeps,
// judged against `warp`, the coarser level's answer; an empty mask keeps every pixel), and when
// the scene's motion still puts one of the winning blocks more than a level pixel and a half from
// where the alignment does, it is aligned again from the scene's motion on those blocks alone
// (alignOnScene: the new alignment's correlation, with `warp` replaced; nothing, with `warp` kept,
// when that is not needed or fails).
std::optional<SceneMotion> frameSceneMotion(const RegistrationFrame::Impl& ref, const cv::Rect& rect,
                                            const cv::Mat& input, const cv::Matx33d& start);
cv::Mat othersLeftOut(const cv::Rect& rect, const SceneMotion& scene, const cv::Matx33d& warp);
std::optional<double> alignOnScene(const RegistrationFrame::Impl& ref, const cv::Rect& rect, const cv::Mat& input,
                                   const SceneMotion& scene, cv::Matx33d& warp);

}  // namespace quorvel::vision::registration_detail
