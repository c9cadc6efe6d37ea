// Registration of prepared frames on synthetic textures with known answers: the sign and y-up
// convention, sub-pixel accuracy on small and 1080p images, shifts beyond half the image,
// homographies, and the ways a registration gives no answer.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::shifted;
using analysis_testing::texture;

RegistrationFrame prepared(const cv::Mat& bgr) { return prepareRegistrationFrame(bufferOf(bgr)); }

// The homography between two whole frames of one size, as frames taken as they are.
AnalysisAnswer<Matrix3f> wholeFrameHomography(const cv::Mat& reference, const cv::Mat& current) {
  const PixelRect whole{0, 0, reference.cols, reference.rows};
  return registerHomography(prepared(reference), whole, prepared(current), whole, AffineTransform::identity());
}

struct ShiftCase {
  cv::Size size;
  double dx;  // OpenCV axes: right
  double dy;  // OpenCV axes: down
};

class TranslationShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(TranslationShift, RecoversTheShiftWithYUp) {
  const ShiftCase& c = GetParam();
  cv::Mat reference = texture(c.size, 7, c.size.width > 1000 ? 3.0 : 2.0);
  cv::Mat current = shifted(reference, c.dx, c.dy);
  auto answer = registerTranslation(prepared(reference), prepared(current));
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  // 1080p frames are registered five times reduced: a twentieth of a working pixel is 0.25 px.
  const double tolerance = c.size.width > 1000 ? 0.2 : 0.1;
  EXPECT_NEAR(answer.value->tx, c.dx, tolerance);
  EXPECT_NEAR(answer.value->ty, -c.dy, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranslationShift,
                         ::testing::Values(ShiftCase{{320, 240}, 5, -3}, ShiftCase{{320, 240}, -7.25, 2.5},
                                           ShiftCase{{320, 240}, 0.4, 0.3}, ShiftCase{{1920, 1080}, 13.3, -21.6},
                                           ShiftCase{{1920, 1080}, -40.7, 0.45}));

struct JumpCase {
  cv::Rect reference;  // windows of one large texture
  cv::Rect current;
};

class TranslationJump : public ::testing::TestWithParam<JumpCase> {};

// Shifts beyond half the image come back from phase correlation wrapped around; the answer is
// the true shift all the same.
TEST_P(TranslationJump, ShiftsBeyondHalfTheImageAreNotWrapped) {
  const JumpCase& c = GetParam();
  cv::Mat big = texture({3000, 700}, 21, 2.5);
  auto answer = registerTranslation(prepared(big(c.reference)), prepared(big(c.current)));
  ASSERT_TRUE(answer);
  // Content at x in the reference window sits at x − (current.x − reference.x) in the current one.
  EXPECT_NEAR(answer.value->tx, c.reference.x - c.current.x, 0.1);
  EXPECT_NEAR(answer.value->ty, -(c.reference.y - c.current.y), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranslationJump,
                         ::testing::Values(JumpCase{{1000, 100, 1920, 270}, {0, 100, 1920, 270}},
                                           JumpCase{{0, 100, 1920, 270}, {1000, 100, 1920, 270}}));

TEST(Translation, FramesOfDifferentSizesGiveNoAnswer) {
  cv::Mat reference = texture({320, 240}, 3);
  cv::Mat current = reference(cv::Rect(0, 40, 300, 200)).clone();
  EXPECT_EQ(registerTranslation(prepared(reference), prepared(current)).outcome, AnalysisOutcome::failed);
}

TEST(Translation, FlatOrTinyImagesGiveNoAnswer) {
  cv::Mat flat(120, 160, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::Mat textured = texture({160, 120}, 1);
  EXPECT_EQ(registerTranslation(prepared(flat), prepared(textured)).outcome, AnalysisOutcome::nothingFound);
  EXPECT_EQ(registerTranslation(prepared(flat), prepared(flat)).outcome, AnalysisOutcome::nothingFound);
  cv::Mat tiny = texture({12, 12}, 1, 0.5);
  EXPECT_TRUE(prepared(tiny).empty());
  auto answer = registerTranslation(prepared(tiny), prepared(tiny));
  EXPECT_FALSE(answer);
  EXPECT_EQ(answer.outcome, AnalysisOutcome::emptyImage);
  EXPECT_EQ(registerTranslation(prepareRegistrationFrame(PixelBuffer{}), prepared(textured)).outcome,
            AnalysisOutcome::emptyImage);
}

// An OpenCV pixel centre in the layer's bottom-left frame of an image h rows high.
cv::Point2d bottomLeftOf(cv::Point2d p, int h) { return {p.x + 0.5, h - 0.5 - p.y}; }

cv::Point2d apply(const Matrix3f& m, cv::Point2d p) {
  // The columns c0, c1, c2 as the callers read them.
  auto c0 = m.column(0), c1 = m.column(1), c2 = m.column(2);
  double x = c0[0] * p.x + c1[0] * p.y + c2[0];
  double y = c0[1] * p.x + c1[1] * p.y + c2[1];
  double w = c0[2] * p.x + c1[2] * p.y + c2[2];
  return {x / w, y / w};
}

cv::Point2d apply(const cv::Matx33d& g, cv::Point2d p) {
  cv::Vec3d v = g * cv::Vec3d(p.x, p.y, 1);
  return {v[0] / v[2], v[1] / v[2]};
}

// Largest distance between where the answer puts the reference's corners and where `truth`
// (OpenCV axes, reference → current) puts them.
double cornerError(const Matrix3f& answer, const cv::Matx33d& truth, cv::Size size) {
  double worst = 0;
  for (cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(size.width - 1, 0), cv::Point2d(0, size.height - 1),
                             cv::Point2d(size.width - 1, size.height - 1)}) {
    cv::Point2d expected = bottomLeftOf(apply(truth, corner), size.height);
    cv::Point2d got = apply(answer, bottomLeftOf(corner, size.height));
    worst = std::max(worst, cv::norm(expected - got));
  }
  return worst;
}

TEST(Homography, ATranslationReadsAsColumnC2WithYUp) {
  cv::Mat reference = texture({320, 240}, 5);
  cv::Mat current = shifted(reference, 4, -2);
  auto answer = wholeFrameHomography(reference, current);
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  const Matrix3f& m = *answer.value;
  EXPECT_NEAR(m.at(0, 2), 4, 0.1);
  EXPECT_NEAR(m.at(1, 2), 2, 0.1);
  EXPECT_NEAR(m.at(0, 0), 1, 0.01);
  EXPECT_NEAR(m.at(1, 1), 1, 0.01);
  EXPECT_NEAR(m.at(2, 2), 1, 1e-6);
}

struct WarpCase {
  cv::Size size;
  double angleDeg;
  double scale;
  double perspective;
  cv::Point2d shift;
};

class HomographyWarp : public ::testing::TestWithParam<WarpCase> {};

TEST_P(HomographyWarp, CornersLandWithinHalfAPixel) {
  const WarpCase& c = GetParam();
  cv::Mat reference = texture(c.size, 11, 2.5);
  cv::Point2d centre(c.size.width / 2.0, c.size.height / 2.0);
  cv::Mat rot = cv::getRotationMatrix2D(centre, c.angleDeg, c.scale);
  cv::Matx33d truth(rot.at<double>(0, 0), rot.at<double>(0, 1), rot.at<double>(0, 2) + c.shift.x, rot.at<double>(1, 0),
                    rot.at<double>(1, 1), rot.at<double>(1, 2) + c.shift.y, c.perspective, -c.perspective, 1);
  cv::Mat current;
  cv::warpPerspective(reference, current, cv::Mat(truth), c.size, cv::INTER_LANCZOS4, cv::BORDER_REFLECT);
  auto answer = wholeFrameHomography(reference, current);
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  EXPECT_LT(cornerError(*answer.value, truth, c.size), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, HomographyWarp,
                         ::testing::Values(WarpCase{{320, 240}, 2.0, 1.02, 0.0, {3, -2}},
                                           WarpCase{{400, 300}, -1.5, 0.98, 2e-5, {-4.5, 1.5}},
                                           WarpCase{{864, 486}, 1.0, 1.01, 1e-5, {6, 3}}));

TEST(Homography, UnrelatedOrFlatImagesGiveNoAnswer) {
  cv::Mat a = texture({200, 150}, 1);
  cv::Mat b = texture({200, 150}, 987654);
  EXPECT_FALSE(wholeFrameHomography(a, b));
  cv::Mat flat(150, 200, CV_8UC3, cv::Scalar(40, 40, 40));
  EXPECT_EQ(wholeFrameHomography(flat, a).outcome, AnalysisOutcome::nothingFound);
  cv::Mat tiny = texture({12, 12}, 1, 0.5);
  EXPECT_EQ(wholeFrameHomography(tiny, tiny).outcome, AnalysisOutcome::emptyImage);
}

}  // namespace
}  // namespace quorvel::vision
