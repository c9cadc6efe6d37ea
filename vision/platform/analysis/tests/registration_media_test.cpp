// Registration of prepared frames of a real photo: a known homography of a crop of the Solvay
// photo, as between two neighbouring frames of a hand-held shot.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::readPhoto;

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
  const PixelRect whole{0, 0, crop.width, crop.height};
  auto answer = registerHomography(prepareRegistrationFrame(bufferOf(reference)), whole,
                                   prepareRegistrationFrame(bufferOf(current)), whole, AffineTransform::identity());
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
