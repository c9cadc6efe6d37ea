// The scene's vote on a texture that moves as one, by a known shift, from a first estimate
// 0.72 px short of it (as phase correlation leaves it): each of the vote's gates (the share that
// means one motion, the least move, a block's reach, the number of blocks) must decide on its
// own, and the motion it answers must be the shift.
#include "analysis/scene_vote.h"

#include <gtest/gtest.h>

#include <string>

#include "analysis_test_images.h"

namespace quorvel::vision::registration_detail {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::shifted;
using analysis_testing::texture;

// 400 × 300: the working level is the frame itself, so level pixels are frame pixels.
struct MovedTexture {
  cv::Mat reference = texture({400, 300}, 17, 2.5);
  RegistrationFrame a = prepareRegistrationFrame(bufferOf(reference));
  RegistrationFrame b = prepareRegistrationFrame(bufferOf(shifted(reference, 3, 2)));
  // Template pixels are relative to the region's corner: the shift carries them to input pixels.
  cv::Rect region{16, 16, 368, 268};
  cv::Point2d truth{16 + 3, 16 + 2};
  cv::Point2d start{16 + 2.4, 16 + 1.6};
};

TEST(SceneVote, AMotionSharedByEveryBlockIsTheShift) {
  const MovedTexture t;
  const std::optional<SceneMotion> scene =
      sceneMotion(*t.a.impl(), t.region, 0, t.b.impl()->levels[0], t.start, SceneVoteOptions{});
  ASSERT_TRUE(scene);
  const cv::Point2d middle(t.region.width / 2.0, t.region.height / 2.0);
  const cv::Point2d moved = projected(scene->motion, middle);
  EXPECT_NEAR(moved.x - middle.x, t.truth.x, 0.05);
  EXPECT_NEAR(moved.y - middle.y, t.truth.y, 0.05);
  ASSERT_GE(scene->voted.size(), 6u);
  for (const VotedBlock& b : scene->voted) EXPECT_TRUE(b.agrees) << b.centre;
}

TEST(SceneVote, EachGateDecidesOnItsOwn) {
  const MovedTexture t;
  struct Case {
    const char* what;
    cv::Point2d start;
    SceneVoteOptions options;
    bool answered;
  };
  auto with = [](auto change) {
    SceneVoteOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"every block agrees: the picture moves as one", t.start, with([](auto& o) { o.oneMotionShare = 0.9; }), false},
      {"the whole share is still under a share above one", t.start, with([](auto& o) { o.oneMotionShare = 1.01; }),
       true},
      {"the 0.72 px move is short of a 1 px least move", t.start, with([](auto& o) { o.minMove = 1; }), false},
      {"and beyond a 0.5 px one", t.start, with([](auto& o) { o.minMove = 0.5; }), true},
      {"from the true shift nothing moves", t.truth, with([](auto& o) { o.minMove = 0.1; }), false},
      {"blocks found 0.72 px away are beyond a 0.5 px reach", t.start, with([](auto& o) { o.blockReach = 0.5; }),
       false},
      {"a grid of 88 blocks is short of 100", t.start, with([](auto& o) { o.minBlocks = 100; }), false},
  };
  for (const Case& c : cases) {
    const std::optional<SceneMotion> scene =
        sceneMotion(*t.a.impl(), t.region, 0, t.b.impl()->levels[0], c.start, c.options);
    EXPECT_EQ(scene.has_value(), c.answered) << c.what;
  }
}

TEST(SceneVote, AFlatPictureHasNoVote) {
  const cv::Mat flat(300, 400, CV_8UC3, cv::Scalar(80, 80, 80));
  const RegistrationFrame a = prepareRegistrationFrame(bufferOf(flat));
  EXPECT_FALSE(sceneMotion(*a.impl(), {16, 16, 368, 268}, 0, a.impl()->levels[0], {0, 0}, SceneVoteOptions{}));
}

}  // namespace
}  // namespace quorvel::vision::registration_detail
