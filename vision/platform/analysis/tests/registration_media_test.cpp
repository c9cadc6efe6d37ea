// Registration of real photos: a known sub-pixel shift of the graffiti photo enlarged to 1080p,
// and a known homography of the Solvay photo.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::readPhoto;
using analysis_testing::shifted;

TEST(RegistrationOnPhotos, RecoversASubPixelShiftAt1080p) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  cv::Mat big;
  cv::resize(readPhoto(photo), big, cv::Size(2160, 1728), 0, 0, cv::INTER_CUBIC);
  cv::Mat moved = shifted(big, 17.35, -8.6);
  cv::Rect frame(120, 300, 1920, 1080);
  auto answer = registerTranslation(bufferOf(big(frame)), bufferOf(moved(frame)));
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome);
  EXPECT_NEAR(answer.value->tx, 17.35, 0.1);
  EXPECT_NEAR(answer.value->ty, 8.6, 0.1);
}

TEST(RegistrationOnPhotos, RecoversAKnownHomographyOfACrop) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  cv::Mat image = readPhoto(photo);
  cv::Rect crop(200, 150, 864, 486);
  cv::Mat reference = image(crop).clone();
  // A slight turn, zoom and tilt, as between two neighbouring frames of a hand-held shot.
  cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(432, 243), 1.2, 1.015);
  cv::Matx33d g(rot.at<double>(0, 0), rot.at<double>(0, 1), rot.at<double>(0, 2) + 3.5, rot.at<double>(1, 0),
                rot.at<double>(1, 1), rot.at<double>(1, 2) - 2.25, 1.5e-5, -1e-5, 1);
  // Warp the whole photo about the crop so the current crop holds real picture to its edges.
  cv::Matx33d toCrop(1, 0, -crop.x, 0, 1, -crop.y, 0, 0, 1);
  cv::Mat warped;
  cv::warpPerspective(image, warped, cv::Mat(toCrop.inv() * g * toCrop), image.size(), cv::INTER_LANCZOS4);
  cv::Mat current = warped(crop).clone();
  auto answer = registerHomography(bufferOf(reference), bufferOf(current));
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  const int h = crop.height;
  double worst = 0;
  for (cv::Point2d c :
       {cv::Point2d(0, 0), cv::Point2d(crop.width - 1, 0), cv::Point2d(0, h - 1), cv::Point2d(crop.width - 1, h - 1)}) {
    cv::Vec3d t = g * cv::Vec3d(c.x, c.y, 1);
    cv::Point2d expected(t[0] / t[2] + 0.5, h - 0.5 - t[1] / t[2]);
    cv::Point2d p(c.x + 0.5, h - 0.5 - c.y);
    const Matrix3f& m = *answer.value;
    double X = m.at(0, 0) * p.x + m.at(0, 1) * p.y + m.at(0, 2);
    double Y = m.at(1, 0) * p.x + m.at(1, 1) * p.y + m.at(1, 2);
    double W = m.at(2, 0) * p.x + m.at(2, 1) * p.y + m.at(2, 2);
    worst = std::max(worst, cv::norm(cv::Point2d(X / W, Y / W) - expected));
  }
  EXPECT_LT(worst, 0.5);
}

}  // namespace
}  // namespace quorvel::vision
