// The scene's vote: blocks of a region followed on their own, the motion most of them share, and
// what the translation and the homography take from it.
#include "analysis/scene_vote.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "analysis/frame_alignment.h"

namespace quorvel::vision::registration_detail {
namespace {

// The translation is replaced only when the scene's motion carries some block more than
// kSceneShiftMove level pixels from it, and its winning share stays under kOneMotionShare.
constexpr double kOneMotionShare = 0.9;
constexpr double kSceneShiftMove = 1.5;
// The homography between frames taken as they are is aligned again on the scene's blocks when
// the scene's motion puts one of them more than kSceneAlignmentGap level pixels from where the
// alignment does. Between consecutive frames of real footage with depth the two stay within a
// level pixel and a half; a small busy object moving otherwise pulls the alignment further.
constexpr double kSceneAlignmentGap = 1.5;
// A voting block whose own motion lies more than kOtherMotion level pixels from the scene's (one
// and a half times the agreement) moves otherwise, and the finest level between frames taken as
// they are is aligned without it, unless the coarser level's homography carries every voting block
// within that distance: the scene's motion is affine, and a single surface seen in strong
// perspective leaves some of its own blocks that far from it.
constexpr double kOtherMotion = 0.45;

// A block of the region followed on its own: where the first estimate puts its centre, where it
// was found, and how much its vote counts.
struct FollowedBlock {
  cv::Point2d centre, predicted, moved;  // template pixels, input pixels, input pixels
  double weight = 0;
  cv::Rect area;  // template pixels
};

// The gradients' tensor of a block and their sums, each row four columns at a time in single
// precision, the rows summed in double.
struct BlockGradients {
  double sxx = 0, sxy = 0, syy = 0, sgx = 0, sgy = 0;
};

BlockGradients blockGradients(const cv::Mat& tgx, const cv::Mat& tgy, int x0, int x1, int y0, int y1) {
  BlockGradients g;
  for (int j = y0; j < y1; ++j) {
    const float* gx = tgx.ptr<float>(j);
    const float* gy = tgy.ptr<float>(j);
    Lanes4 lxx{}, lxy{}, lyy{}, lx{}, ly{};
    int i = x0;
    for (; i + 4 <= x1; i += 4) {
      const Lanes4 a = lanes4At(gx + i), b = lanes4At(gy + i);
      lxx += a * a;
      lxy += a * b;
      lyy += b * b;
      lx += a;
      ly += b;
    }
    float txx = 0, txy = 0, tyy = 0, tx = 0, ty = 0;
    for (; i < x1; ++i) {
      txx += gx[i] * gx[i];
      txy += gx[i] * gy[i];
      tyy += gy[i] * gy[i];
      tx += gx[i];
      ty += gy[i];
    }
    g.sxx += withLanes(txx, lxx);
    g.sxy += withLanes(txy, lxy);
    g.syy += withLanes(tyy, lyy);
    g.sgx += withLanes(tx, lx);
    g.sgy += withLanes(ty, ly);
  }
  return g;
}

// The block's own shift on top of `shift`, by Gauss-Newton on its pixels; its mean difference is
// taken out, so a change of brightness between the frames drops out. Every pixel of the block
// moves alike: one set of bilinear weights, rows read four at a time. Nothing when a step takes
// the block outside the input.
std::optional<cv::Point2d> blockShift(const cv::Mat& tmpl, const cv::Mat& tgx, const cv::Mat& tgy, const cv::Mat& input,
                                      int x0, int x1, int y0, int y1, cv::Point2d shift, const BlockGradients& g,
                                      double det, const SceneVoteOptions& options) {
  const double area = static_cast<double>((x1 - x0) * (y1 - y0));
  const float maxX = static_cast<float>(input.cols - 2), maxY = static_cast<float>(input.rows - 2);
  double dx = 0, dy = 0;
  for (int step = 0; step < options.blockSteps; ++step) {
    const double firstX = x0 + shift.x + dx, firstY = y0 + shift.y + dy;
    if (!(firstX >= 0 && firstY >= 0 && firstX + (x1 - 1 - x0) < maxX && firstY + (y1 - 1 - y0) < maxY)) {
      return std::nullopt;
    }
    const double floorX = std::floor(firstX), floorY = std::floor(firstY);
    const float fx = static_cast<float>(firstX - floorX), fy = static_cast<float>(firstY - floorY);
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    const int ox = static_cast<int>(floorX) - x0, oy = static_cast<int>(floorY) - y0;
    double ex = 0, ey = 0, sumE = 0;
    for (int j = y0; j < y1; ++j) {
      const float* tr = tmpl.ptr<float>(j);
      const float* gx = tgx.ptr<float>(j);
      const float* gy = tgy.ptr<float>(j);
      const float* r0 = input.ptr<float>(j + oy) + ox;
      const float* r1 = input.ptr<float>(j + oy + 1) + ox;
      const RowErrorLanes lanes = rowErrorLanes(r0, r1, tr, gx, gy, x0, x1, w00, w10, w01, w11);
      float rowX = 0, rowY = 0, rowE = 0;
      for (int i = lanes.end; i < x1; ++i) {
        const float e = w00 * r0[i] + w10 * r0[i + 1] + w01 * r1[i] + w11 * r1[i + 1] - tr[i];
        rowX += gx[i] * e;
        rowY += gy[i] * e;
        rowE += e;
      }
      ex += withLanes(rowX, lanes.x);
      ey += withLanes(rowY, lanes.y);
      sumE += withLanes(rowE, lanes.e);
    }
    ex -= g.sgx * sumE / area;
    ey -= g.sgy * sumE / area;
    const double ux = (g.syy * ex - g.sxy * ey) / det, uy = (g.sxx * ey - g.sxy * ex) / det;
    dx -= ux;
    dy -= uy;
    if (std::hypot(ux, uy) < options.blockStopStep) break;
  }
  return cv::Point2d(dx, dy);
}

// The blocks of about kBlockSide level pixels of the region that are textured enough to vote and
// were found within the reach of `shift`.
std::vector<FollowedBlock> followedBlocks(const RegistrationFrame::Impl& ref, const cv::Rect& rect, int level,
                                          const cv::Mat& input, cv::Point2d shift, const SceneVoteOptions& options) {
  const size_t li = static_cast<size_t>(level);
  const cv::Mat tmpl = ref.levels[li](rect), tgx = ref.gradX[li](rect), tgy = ref.gradY[li](rect);
  const int cols = rect.width / kBlockSide, rows = rect.height / kBlockSide;
  std::vector<FollowedBlock> blocks;
  if (cols * rows < options.minBlocks) return blocks;
  const double ci = (rect.width - 1) / 2.0, cj = (rect.height - 1) / 2.0;
  for (int by = 0; by < rows; ++by) {
    for (int bx = 0; bx < cols; ++bx) {
      const int x0 = bx * rect.width / cols, x1 = (bx + 1) * rect.width / cols;
      const int y0 = by * rect.height / rows, y1 = (by + 1) * rect.height / rows;
      const double area = static_cast<double>((x1 - x0) * (y1 - y0));
      const BlockGradients g = blockGradients(tgx, tgy, x0, x1, y0, y1);
      const double det = g.sxx * g.syy - g.sxy * g.sxy;
      const double minEigen = 0.5 * (g.sxx + g.syy - std::sqrt((g.sxx - g.syy) * (g.sxx - g.syy) + 4 * g.sxy * g.sxy));
      if (!(minEigen > options.minTexture * area) || !(det > 0)) continue;
      const std::optional<cv::Point2d> own = blockShift(tmpl, tgx, tgy, input, x0, x1, y0, y1, shift, g, det, options);
      if (!own || !(std::hypot(own->x, own->y) < options.blockReach)) continue;
      FollowedBlock b;
      b.centre = {(x0 + x1 - 1) / 2.0, (y0 + y1 - 1) / 2.0};
      b.predicted = b.centre + shift;
      b.moved = b.predicted + *own;
      b.area = cv::Rect(x0, y0, x1 - x0, y1 - y0);
      const double border = std::max(std::abs(b.centre.x - ci) / ci, std::abs(b.centre.y - cj) / cj);
      b.weight = std::sqrt(minEigen / area) * (1 + options.borderVote * border);
      blocks.push_back(b);
    }
  }
  return blocks;
}

// The blocks that agree with a motion (one byte each), and the sum of their votes.
struct BlockVote {
  std::vector<uint8_t> agree;
  double score = -1;
};

// The similarity proposed by a pair of blocks that most of the votes agree with: every pair at
// least two blocks apart whose distance changes by no more than `options.pairScaleChange`
// proposes one. No winner (an empty set) when no pair proposes any.
BlockVote strongestSimilarity(const std::vector<FollowedBlock>& blocks, const SceneVoteOptions& options) {
  BlockVote best;
  std::vector<uint8_t> agree(blocks.size());
  for (size_t a = 0; a < blocks.size(); ++a) {
    for (size_t c = a + 1; c < blocks.size(); ++c) {
      const std::complex<double> p1(blocks[a].centre.x, blocks[a].centre.y), p2(blocks[c].centre.x, blocks[c].centre.y);
      const std::complex<double> q1(blocks[a].moved.x, blocks[a].moved.y), q2(blocks[c].moved.x, blocks[c].moved.y);
      if (std::abs(p2 - p1) < 2 * kBlockSide) continue;
      const std::complex<double> k = (q2 - q1) / (p2 - p1);
      if (std::abs(std::abs(k) - 1) > options.pairScaleChange) continue;
      const std::complex<double> t = q1 - k * p1;
      double score = 0;
      for (size_t i = 0; i < blocks.size(); ++i) {
        const std::complex<double> p(blocks[i].centre.x, blocks[i].centre.y), q(blocks[i].moved.x, blocks[i].moved.y);
        agree[i] = std::norm(k * p + t - q) < options.agreement * options.agreement;
        if (agree[i]) score += blocks[i].weight;
      }
      if (score > best.score) {
        best.score = score;
        best.agree = agree;
      }
    }
  }
  return best;
}

// The affine map carrying the agreeing blocks from where the warp puts them to where they were
// found, by weighted least squares.
std::optional<cv::Matx33d> fittedAffine(const std::vector<FollowedBlock>& blocks, const std::vector<uint8_t>& set) {
  cv::Matx33d normal = cv::Matx33d::zeros();
  cv::Vec3d rhsX(0, 0, 0), rhsY(0, 0, 0);
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!set[i]) continue;
    const cv::Vec3d p(blocks[i].predicted.x, blocks[i].predicted.y, 1);
    normal += blocks[i].weight * p * p.t();
    rhsX += blocks[i].weight * blocks[i].moved.x * p;
    rhsY += blocks[i].weight * blocks[i].moved.y * p;
  }
  cv::Vec3d ax, ay;
  if (!cv::solve(normal, rhsX, ax, cv::DECOMP_SVD) || !cv::solve(normal, rhsY, ay, cv::DECOMP_SVD)) return std::nullopt;
  const cv::Matx33d m(ax[0], ax[1], ax[2], ay[0], ay[1], ay[2], 0, 0, 1);
  for (double v : m.val) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return m;
}

// The winning set grown by the affine map it fits, for `options.growthRounds` rounds or until the
// grown set votes less or fits no map; `winners` becomes the last set whose map is answered.
std::optional<cv::Matx33d> grownAffine(const std::vector<FollowedBlock>& blocks, BlockVote& winners,
                                       const SceneVoteOptions& options) {
  std::optional<cv::Matx33d> correction = fittedAffine(blocks, winners.agree);
  std::vector<uint8_t> agree(blocks.size());
  for (int round = 0; round < options.growthRounds && correction; ++round) {
    double score = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const cv::Vec3d q = *correction * cv::Vec3d(blocks[i].predicted.x, blocks[i].predicted.y, 1);
      agree[i] = std::hypot(q[0] - blocks[i].moved.x, q[1] - blocks[i].moved.y) < options.agreement;
      if (agree[i]) score += blocks[i].weight;
    }
    if (score < winners.score) break;
    std::optional<cv::Matx33d> refit = fittedAffine(blocks, agree);
    if (!refit) break;
    winners.agree = agree;
    winners.score = score;
    correction = refit;
  }
  return correction;
}

// The largest distance, in level pixels, by which `correction` moves a block from where the first
// estimate put it.
double largestMove(const std::vector<FollowedBlock>& blocks, const cv::Matx33d& correction) {
  double move = 0;
  for (const FollowedBlock& b : blocks) {
    const cv::Vec3d q = correction * cv::Vec3d(b.predicted.x, b.predicted.y, 1);
    move = std::max(move, std::hypot(q[0] - b.predicted.x, q[1] - b.predicted.y));
  }
  return move;
}

}  // namespace

std::optional<SceneMotion> sceneMotion(const RegistrationFrame::Impl& ref, const cv::Rect& rect, int level,
                                       const cv::Mat& input, cv::Point2d shift, const SceneVoteOptions& options) {
  const std::vector<FollowedBlock> blocks = followedBlocks(ref, rect, level, input, shift, options);
  if (blocks.size() < static_cast<size_t>(options.minBlocks)) return std::nullopt;
  double total = 0;
  for (const FollowedBlock& b : blocks) total += b.weight;
  BlockVote winners = strongestSimilarity(blocks, options);
  if (winners.agree.empty()) return std::nullopt;
  const std::optional<cv::Matx33d> correction = grownAffine(blocks, winners, options);
  if (!correction || winners.score < options.minVoteShare * total || winners.score >= options.oneMotionShare * total) {
    return std::nullopt;
  }
  // A motion within `minMove` of the shift at every block leaves the shift as it is.
  if (!(largestMove(blocks, *correction) >= options.minMove)) return std::nullopt;
  SceneMotion scene{*correction * translationMatx(shift.x, shift.y), {}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    scene.voted.push_back({blocks[i].area, blocks[i].centre, blocks[i].moved, winners.agree[i] != 0});
  }
  return scene;
}

cv::Point2d sceneShift(const RegistrationFrame::Impl& a, const RegistrationFrame::Impl& b, cv::Point2d shift) {
  constexpr int kMargin = 8;
  const cv::Mat& la = a.levels[0];
  const int ix = static_cast<int>(std::lround(shift.x)), iy = static_cast<int>(std::lround(shift.y));
  const cv::Rect overlap =
      cv::Rect(std::max(0, -ix), std::max(0, -iy), la.cols - std::abs(ix), la.rows - std::abs(iy)) &
      cv::Rect(kMargin, kMargin, la.cols - 2 * kMargin, la.rows - 2 * kMargin);
  if (overlap.width < 3 * kBlockSide || overlap.height < 2 * kBlockSide) return shift;
  SceneVoteOptions options;
  options.minMove = kSceneShiftMove;
  options.oneMotionShare = kOneMotionShare;
  const std::optional<SceneMotion> scene =
      sceneMotion(a, overlap, 0, b.levels[0], cv::Point2d(overlap.x + shift.x, overlap.y + shift.y), options);
  if (!scene) return shift;
  const cv::Vec3d c((overlap.width - 1) / 2.0, (overlap.height - 1) / 2.0, 1);
  const cv::Vec3d moved = scene->motion * c;
  const cv::Point2d answer(moved[0] / moved[2] - c[0] - overlap.x, moved[1] / moved[2] - c[1] - overlap.y);
  return std::isfinite(answer.x) && std::isfinite(answer.y) ? answer : shift;
}

std::optional<SceneMotion> frameSceneMotion(const RegistrationFrame::Impl& ref, const cv::Rect& rect,
                                            const cv::Mat& input, const cv::Matx33d& start) {
  return sceneMotion(ref, rect, 0, input, cv::Point2d(start(0, 2), start(1, 2)), {});
}

cv::Mat othersLeftOut(const cv::Rect& rect, const SceneMotion& scene, const cv::Matx33d& warp) {
  auto away = [](const cv::Matx33d& m, const VotedBlock& b) { return cv::norm(projected(m, b.centre) - b.moved); };
  std::vector<const VotedBlock*> off;
  for (const VotedBlock& b : scene.voted) {
    if (!b.agrees && away(scene.motion, b) > kOtherMotion) off.push_back(&b);
  }
  if (off.empty()) return {};
  bool oneSurface = true;
  for (const VotedBlock& b : scene.voted) oneSurface = oneSurface && away(warp, b) <= kOtherMotion;
  if (oneSurface) return {};
  // The object's edges fall in the blocks beside those, where a block's own motion splits
  // between the object and the scene: half a block around each is left out too, short of the
  // winning blocks.
  cv::Mat keep(rect.size(), CV_8U, cv::Scalar(1));
  const cv::Rect whole(0, 0, rect.width, rect.height);
  constexpr int kMargin = kBlockSide / 2;
  for (const VotedBlock* b : off) {
    keep((b->area - cv::Point(kMargin, kMargin) + cv::Size(2 * kMargin, 2 * kMargin)) & whole).setTo(0);
  }
  for (const VotedBlock& b : scene.voted) {
    if (b.agrees) keep(b.area).setTo(1);
  }
  return keep;
}

std::optional<double> alignOnScene(const RegistrationFrame::Impl& ref, const cv::Rect& rect, const cv::Mat& input,
                                   const SceneMotion& scene, cv::Matx33d& warp) {
  double gap = 0;
  for (const VotedBlock& b : scene.voted) {
    if (b.agrees) gap = std::max(gap, cv::norm(projected(scene.motion, b.centre) - projected(warp, b.centre)));
  }
  if (!(gap > kSceneAlignmentGap)) return std::nullopt;
  cv::Mat only(rect.size(), CV_8U, cv::Scalar(0));
  for (const VotedBlock& b : scene.voted) {
    if (b.agrees) only(b.area).setTo(1);
  }
  cv::Matx33d onScene = scene.motion;
  AlignLevelOptions options = finestLevelAlignment();
  options.only = only;
  const std::optional<double> correlation = alignLevel(ref, rect, 0, input, onScene, options);
  if (correlation) warp = onScene;
  return correlation;
}

}  // namespace quorvel::vision::registration_detail
