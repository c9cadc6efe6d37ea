// Region registration on real photos: a poster (building.jpg) drawn under a known homography over
// a different photo (graf1.png) that stands still or moves the other way. Only the poster may
// decide the answer; the corners must land on the truth to a fraction of a pixel.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "frame/region_registration.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::readPhoto;

constexpr int kW = 640, kH = 360;

// Poster pixel (OpenCV axes) → frame pixel, for a poster of 300 × 200 placed at (170, 80), then
// moved by `motion` about its centre.
cv::Matx33d placement(const cv::Matx33d& motion = cv::Matx33d::eye()) {
  const cv::Matx33d place(1, 0, 170, 0, 1, 80, 0, 0, 1);
  const cv::Matx33d centre(1, 0, 320, 0, 1, 180, 0, 0, 1);
  return centre * motion * centre.inv() * place;
}

cv::Matx33d shift(double dx, double dy) { return {1, 0, dx, 0, 1, dy, 0, 0, 1}; }

// A turn by `deg`, a zoom by `zoom` and a slight tilt, then a shift.
cv::Matx33d motionOf(double dx, double dy, double deg, double zoom, double tilt) {
  const double a = deg * CV_PI / 180;
  return {zoom * std::cos(a), -zoom * std::sin(a), dx, zoom * std::sin(a), zoom * std::cos(a), dy, tilt, -tilt, 1};
}

struct Scene {
  cv::Mat poster;      // 300 × 200
  cv::Mat background;  // larger than the frame, so it can move
};

cv::Mat render(const Scene& s, const cv::Matx33d& posterToFrame, cv::Point backgroundAt) {
  cv::Mat frame = s.background(cv::Rect(backgroundAt, cv::Size(kW, kH))).clone();
  cv::warpPerspective(s.poster, frame, cv::Mat(posterToFrame), frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
  return frame;
}

// The poster's outline (the outer edges of its pixels) carried into the frame, as bottom-left
// corners in the order upper-left, upper-right, lower-left, lower-right.
RegionCorners posterCorners(const cv::Matx33d& posterToFrame) {
  const cv::Point2d edges[4] = {{-0.5, -0.5}, {299.5, -0.5}, {-0.5, 199.5}, {299.5, 199.5}};
  RegionCorners c;
  for (size_t i = 0; i < 4; ++i) {
    const cv::Vec3d p = posterToFrame * cv::Vec3d(edges[i].x, edges[i].y, 1);
    // OpenCV pixel centre (x, y) is at (x + 0.5, H − 0.5 − y) with the origin at the bottom-left.
    c[i] = {p[0] / p[2] + 0.5, kH - 0.5 - p[1] / p[2]};
  }
  return c;
}

RegionPoint carry(const Matrix3f& h, RegionPoint p) {
  const double x = h.at(0, 0) * p.x + h.at(0, 1) * p.y + h.at(0, 2);
  const double y = h.at(1, 0) * p.x + h.at(1, 1) * p.y + h.at(1, 2);
  const double w = h.at(2, 0) * p.x + h.at(2, 1) * p.y + h.at(2, 2);
  return {x / w, y / w};
}

double worstCornerError(const Matrix3f& h, const RegionCorners& from, const RegionCorners& truth) {
  double worst = 0;
  for (size_t i = 0; i < 4; ++i) {
    const RegionPoint p = carry(h, from[i]);
    worst = std::max(worst, std::hypot(p.x - truth[i].x, p.y - truth[i].y));
  }
  return worst;
}

class RegionRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto poster = quorvel::testing::findRealMedia("building.jpg");
    auto background = quorvel::testing::findRealMedia("graf1.png");
    if (!poster || !background) GTEST_SKIP() << "building.jpg or graf1.png (opencv-doc) is not installed";
    cv::resize(readPhoto(*poster), scene_.poster, cv::Size(300, 200), 0, 0, cv::INTER_AREA);
    cv::resize(readPhoto(*background), scene_.background, cv::Size(kW + 200, kH + 200), 0, 0, cv::INTER_AREA);
  }
  Scene scene_;
};

struct MotionCase {
  const char* name;
  cv::Matx33d motion;        // of the poster about the frame's centre
  cv::Point backgroundMove;  // of the background, pixels (OpenCV axes)
  bool search;
};

TEST_F(RegionRegistration, FollowsThePosterNotTheBackground) {
  const MotionCase cases[] = {
      {"shift over a still background", motionOf(6.3, -4.2, 0, 1, 0), {0, 0}, false},
      {"shift against a moving background", motionOf(6.3, -4.2, 0, 1, 0), {7, -5}, false},
      {"turn, zoom and tilt against a moving background", motionOf(3.1, 2.7, 2.5, 1.04, 4e-5), {-9, 6}, false},
      {"large jump found by the search", motionOf(-48, 21, 1.0, 1.0, 0), {20, 0}, true},
  };
  const cv::Point backgroundStart(100, 100);
  const cv::Matx33d start = placement();
  const LumaPyramid reference(bufferOf(render(scene_, start, backgroundStart)));
  const RegionCorners region = posterCorners(start);
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Matx33d moved = placement(c.motion);
    const LumaPyramid current(bufferOf(render(scene_, moved, backgroundStart + c.backgroundMove)));
    // With its surround weighed too: the photo around the poster stands still or moves otherwise,
    // and must not pull.
    for (double surround : {1.0, 1.6}) {
      SCOPED_TRACE(surround);
      RegionRegistrationOptions options;
      options.search = c.search;
      options.surround = surround;
      // Guessed where it was: the registration has to find the whole motion.
      auto answer = registerRegionHomography(reference, region, current, region, options);
      ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
      EXPECT_LE(worstCornerError(answer.value->homography, region, posterCorners(moved)), 0.15);
      EXPECT_GT(answer.value->correlation, 0.95);
    }
  }
}

// A card whose region holds nothing but a black field and one white disc at its centre: the
// region alone cannot see the card turn about the disc. The photo printed around the black field
// moves with the card and shows it, while the photo behind the card moves the other way.
TEST_F(RegionRegistration, AFlatRegionIsHeldByTheCardAroundIt) {
  cv::Mat card = scene_.poster.clone();
  card(cv::Rect(50, 30, 200, 140)).setTo(cv::Scalar(20, 20, 20));
  // A true disc (by area coverage): a drawn polygon's facets would show the turn.
  for (int y = 68; y <= 132; ++y) {
    for (int x = 118; x <= 182; ++x) {
      int in = 0;
      for (int k = 0; k < 64; ++k) in += std::hypot(x + (k % 8 + 0.5) / 8 - 150.5, y + (k / 8 + 0.5) / 8 - 100.5) <= 28;
      card.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uint8_t>(std::lround(20 + 225 * in / 64.0)));
    }
  }
  const Scene scene{card, scene_.background};
  // The region: the black field inside its edges, around the disc.
  auto regionAt = [](const cv::Matx33d& cardToFrame) {
    const cv::Point2d inner[4] = {{75, 50}, {225, 50}, {75, 150}, {225, 150}};
    RegionCorners c;
    for (size_t i = 0; i < 4; ++i) {
      const cv::Vec3d p = cardToFrame * cv::Vec3d(inner[i].x, inner[i].y, 1);
      c[i] = {p[0] / p[2] + 0.5, kH - 0.5 - p[1] / p[2]};
    }
    return c;
  };
  const cv::Point backgroundStart(100, 100);
  const cv::Matx33d start = placement();
  const LumaPyramid reference(bufferOf(render(scene, start, backgroundStart)));
  const RegionCorners region = regionAt(start);
  const cv::Matx33d moved = placement(motionOf(4.2, -2.6, 4.0, 1.03, 3e-5));
  const LumaPyramid current(bufferOf(render(scene, moved, backgroundStart + cv::Point(-9, 5))));
  const RegionCorners truth = regionAt(moved);

  auto alone = registerRegionHomography(reference, region, current, region);
  const double aloneError = alone ? worstCornerError(alone.value->homography, region, truth) : INFINITY;
  EXPECT_GT(aloneError, 1.0) << "the region alone should not see the turn";

  RegionRegistrationOptions options;
  options.surround = 1.6;
  auto answer = registerRegionHomography(reference, region, current, region, options);
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  EXPECT_LE(worstCornerError(answer.value->homography, region, truth), 0.2);
  EXPECT_GT(answer.value->correlation, 0.95);
}

TEST_F(RegionRegistration, TranslationOfThePosterAlone) {
  const cv::Point backgroundStart(100, 100);
  const LumaPyramid reference(bufferOf(render(scene_, placement(), backgroundStart)));
  const LumaPyramid current(bufferOf(render(scene_, placement(shift(5.5, 3.25)), backgroundStart + cv::Point(-8, -6))));
  auto answer = registerRegionTranslation(reference, posterCorners(placement()), current);
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  EXPECT_NEAR(answer.value->tx, 5.5, 0.1);
  EXPECT_NEAR(answer.value->ty, -3.25, 0.1);  // y up
}

TEST_F(RegionRegistration, SaysWhyThereIsNoAnswer) {
  const cv::Point at(100, 100);
  const cv::Mat first = render(scene_, placement(), at);
  const LumaPyramid reference(bufferOf(first));
  const RegionCorners region = posterCorners(placement());
  cv::Mat covered = first.clone();
  covered(cv::Rect(150, 60, 340, 240)).setTo(cv::Scalar(128, 128, 128));
  cv::Mat grey(kH, kW, CV_8UC3, cv::Scalar(90, 90, 90));
  RegionCorners outside = region;
  for (RegionPoint& p : outside) p.x += 2 * kW;
  RegionCorners far = region;
  for (RegionPoint& p : far) p.y += 1e12;
  RegionCorners tiny;
  for (size_t i = 0; i < 4; ++i) tiny[i] = {300 + 3.0 * (i % 2), 200 - 3.0 * (i / 2)};

  struct Case {
    const char* name;
    LumaPyramid ref, cur;
    RegionCorners region, guess;
    AnalysisOutcome outcome;
  };
  const Case cases[] = {
      {"empty current frame", reference, LumaPyramid(PixelBuffer{}), region, region, AnalysisOutcome::emptyImage},
      {"frames of different sizes", reference, LumaPyramid(bufferOf(first(cv::Rect(0, 0, 320, 240)))), region, region,
       AnalysisOutcome::emptyImage},
      {"poster covered by a flat patch", reference, LumaPyramid(bufferOf(covered)), region, region,
       AnalysisOutcome::nothingFound},
      {"flat reference region", LumaPyramid(bufferOf(grey)), reference, region, region, AnalysisOutcome::nothingFound},
      {"guess outside the frame", reference, reference, region, outside, AnalysisOutcome::notConverged},
      {"region of a few pixels", reference, reference, tiny, tiny, AnalysisOutcome::emptyImage},
      {"region far outside the frame", reference, reference, far, region, AnalysisOutcome::emptyImage},
      {"guess far outside the frame", reference, reference, region, far, AnalysisOutcome::notConverged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = registerRegionHomography(c.ref, c.region, c.cur, c.guess);
    EXPECT_FALSE(answer);
    EXPECT_EQ(answer.outcome, c.outcome) << describeOutcome(answer.outcome) << " " << answer.detail;
  }
  RegionCorners nan = region;
  nan[2].x = std::nan("");
  EXPECT_EQ(registerRegionHomography(reference, nan, reference, region).outcome, AnalysisOutcome::nonFinite);
  EXPECT_EQ(registerRegionTranslation(reference, region, LumaPyramid(bufferOf(covered))).outcome,
            AnalysisOutcome::nothingFound);
}

}  // namespace
}  // namespace quorvel::vision
