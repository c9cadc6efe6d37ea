// Registration of prepared frames on real photos with known motion: whole frames and crops for
// the translation, crops and a warp of the current frame for the homography, moving objects
// that must not pull the answer (a card on a photo, the box held in front of the camera in
// mire-2), the correlation floor, and frames with nothing to register.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis_test_images.h"
#include "support/media.h"

namespace quorvel::vision {
namespace {

using analysis_testing::bufferOf;
using analysis_testing::readPhoto;
using analysis_testing::shifted;
using analysis_testing::texture;

// Where `m` carries the bottom-left point (x, y).
cv::Point2d mapped(const Matrix3f& m, double x, double y) {
  double X = m.at(0, 0) * x + m.at(0, 1) * y + m.at(0, 2);
  double Y = m.at(1, 0) * x + m.at(1, 1) * y + m.at(1, 2);
  double W = m.at(2, 0) * x + m.at(2, 1) * y + m.at(2, 2);
  return {X / W, Y / W};
}

// The graffiti photo enlarged so that a 1920 × 1080 frame and its shifted copy both hold picture.
struct ShiftedFrames {
  cv::Mat big;
  cv::Mat moved;
  cv::Rect frame{120, 300, 1920, 1080};
};

ShiftedFrames shiftedGraffiti(const std::filesystem::path& photo, double dx, double dy) {
  ShiftedFrames f;
  cv::resize(readPhoto(photo), f.big, cv::Size(2160, 1728), 0, 0, cv::INTER_CUBIC);
  f.moved = shifted(f.big, dx, dy);
  return f;
}

TEST(PreparedRegistration, TranslationOfWholeFramesAndOfCrops) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  // A picture feature moves 17.35 px right and 8.6 px down (8.6 up in bottom-left terms is −8.6).
  ShiftedFrames f = shiftedGraffiti(photo, 17.35, 8.6);
  RegistrationFrame a = prepareRegistrationFrame(bufferOf(f.big(f.frame)));
  RegistrationFrame b = prepareRegistrationFrame(bufferOf(f.moved(f.frame)));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.width(), 1920);
  EXPECT_EQ(a.height(), 1080);

  auto whole = registerTranslation(a, b);
  ASSERT_TRUE(whole) << describeOutcome(whole.outcome);
  EXPECT_NEAR(whole.value->tx, 17.35, 0.3);
  EXPECT_NEAR(whole.value->ty, -8.6, 0.3);

  struct Case {
    PixelRect reference, current;
    double tx, ty;  // expected, crop coordinates
  };
  const Case cases[] = {
      {{100, 100, 1400, 800}, {100, 100, 1400, 800}, 17.35, -8.6},
      // The current crop already follows most of the shift: what remains is the difference.
      {{100, 100, 1400, 800}, {117, 91, 1400, 800}, 0.35, 0.4},
      // Rectangles that do not start on the working grid.
      {{333, 57, 1201, 777}, {350, 49, 1201, 777}, 0.35, -0.6},
  };
  for (const Case& c : cases) {
    auto answer = registerTranslation(a, c.reference, b, c.current);
    ASSERT_TRUE(answer) << describeOutcome(answer.outcome);
    EXPECT_NEAR(answer.value->tx, c.tx, 0.3) << c.current.x;
    EXPECT_NEAR(answer.value->ty, c.ty, 0.3) << c.current.y;
  }
}

// The grey of a BGR picture as a luma plane, its levels squeezed into 16…235 when `limited`.
LumaPlane lumaOf(const cv::Mat& bgr, bool limited) {
  cv::Mat gray;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  if (limited) gray.convertTo(gray, CV_8U, 219.0 / 255.0, 16);
  LumaPlane out;
  out.width = gray.cols;
  out.height = gray.rows;
  out.bytesPerRow = static_cast<size_t>(gray.cols) + 7;  // rows padded, as a decoder's are
  auto storage = std::make_shared<std::vector<uint8_t>>(out.bytesPerRow * static_cast<size_t>(gray.rows));
  for (int y = 0; y < gray.rows; ++y) std::memcpy(storage->data() + y * out.bytesPerRow, gray.ptr(y), gray.cols);
  out.storage = storage;
  if (limited) {
    out.black = 16;
    out.white = 235;
  }
  return out;
}

TEST(PreparedRegistration, LumaPlanesRegisterAsTheirBgraFrames) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  // 1000 wide: the working scale is a reduction by three, which is not a run of halvings.
  ShiftedFrames f = shiftedGraffiti(photo, 7.4, -3.3);
  const cv::Rect frame(120, 300, 1000, 750);
  const cv::Mat a = f.big(frame), b = f.moved(frame);
  RegistrationFrame bgraA = prepareRegistrationFrame(bufferOf(a));
  RegistrationFrame bgraB = prepareRegistrationFrame(bufferOf(b));
  auto expected = registerTranslation(bgraA, bgraB);
  ASSERT_TRUE(expected) << describeOutcome(expected.outcome);
  EXPECT_NEAR(expected.value->tx, 7.4, 0.3);
  const PixelRect crop{60, 40, 880, 660};
  auto expectedH = registerHomography(bgraA, crop, bgraB, crop, AffineTransform::identity());
  ASSERT_TRUE(expectedH) << describeOutcome(expectedH.outcome);

  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited range" : "full range");
    RegistrationFrame lumaA = prepareRegistrationFrame(lumaOf(a, limited));
    RegistrationFrame lumaB = prepareRegistrationFrame(lumaOf(b, limited));
    ASSERT_FALSE(lumaA.empty());
    EXPECT_EQ(lumaA.width(), 1000);
    EXPECT_EQ(lumaA.height(), 750);
    // A frame prepared from either form registers against one prepared from the other.
    for (const RegistrationFrame* reference : {&lumaA, &bgraA}) {
      auto shift = registerTranslation(*reference, lumaB);
      ASSERT_TRUE(shift) << describeOutcome(shift.outcome);
      EXPECT_NEAR(shift.value->tx, expected.value->tx, 0.05);
      EXPECT_NEAR(shift.value->ty, expected.value->ty, 0.05);
    }
    auto h = registerHomography(lumaA, crop, lumaB, crop, AffineTransform::identity());
    ASSERT_TRUE(h) << describeOutcome(h.outcome);
    const cv::Point2d got = mapped(*h.value, 440, 330), want = mapped(*expectedH.value, 440, 330);
    EXPECT_NEAR(got.x, want.x, 0.05);
    EXPECT_NEAR(got.y, want.y, 0.05);
  }
  EXPECT_TRUE(prepareRegistrationFrame(LumaPlane{}).empty());
}

TEST(PreparedRegistration, TransformedFrameMovesByTheTransform) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  ShiftedFrames f = shiftedGraffiti(photo, 0, 0);
  RegistrationFrame a = prepareRegistrationFrame(bufferOf(f.big(f.frame)));
  RegistrationFrame moved = transformRegistrationFrame(a, AffineTransform::translation(-12.5, 6.25));
  auto answer = registerTranslation(a, moved);
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome);
  EXPECT_NEAR(answer.value->tx, -12.5, 0.3);
  EXPECT_NEAR(answer.value->ty, 6.25, 0.3);
}

// The Solvay photo and a copy warped by a small known homography g (OpenCV pixels of the crop),
// as between two neighbouring frames of a hand-held shot.
struct WarpedPhoto {
  cv::Mat image;
  cv::Mat warped;
  cv::Rect crop{200, 150, 864, 486};
  cv::Matx33d g;
};

WarpedPhoto warpedSolvay(const std::filesystem::path& photo) {
  WarpedPhoto w;
  w.image = readPhoto(photo);
  cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(432, 243), 1.2, 1.015);
  w.g = cv::Matx33d(rot.at<double>(0, 0), rot.at<double>(0, 1), rot.at<double>(0, 2) + 3.5, rot.at<double>(1, 0),
                    rot.at<double>(1, 1), rot.at<double>(1, 2) - 2.25, 1.5e-5, -1e-5, 1);
  cv::Matx33d toCrop(1, 0, -w.crop.x, 0, 1, -w.crop.y, 0, 0, 1);
  cv::warpPerspective(w.image, w.warped, cv::Mat(toCrop.inv() * w.g * toCrop), w.image.size(), cv::INTER_LANCZOS4);
  return w;
}

// The largest distance between where `m` (bottom-left coordinates of the crop) and the true g
// carry the crop's corners, inset by `inset` pixels.
double worstCornerError(const Matrix3f& m, const WarpedPhoto& w, int inset) {
  const int h = w.crop.height;
  double worst = 0;
  for (cv::Point2d c : {cv::Point2d(inset, inset), cv::Point2d(w.crop.width - 1 - inset, inset),
                        cv::Point2d(inset, h - 1 - inset), cv::Point2d(w.crop.width - 1 - inset, h - 1 - inset)}) {
    cv::Vec3d t = w.g * cv::Vec3d(c.x, c.y, 1);
    cv::Point2d expected(t[0] / t[2] + 0.5, h - 0.5 - t[1] / t[2]);
    worst = std::max(worst, cv::norm(mapped(m, c.x + 0.5, h - 0.5 - c.y) - expected));
  }
  return worst;
}

TEST(PreparedRegistration, HomographyOfCropsAsViews) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  WarpedPhoto w = warpedSolvay(photo);
  RegistrationFrame ref = prepareRegistrationFrame(bufferOf(w.image));
  RegistrationFrame cur = prepareRegistrationFrame(bufferOf(w.warped));
  // The crop in bottom-left pixels of the photo.
  PixelRect rect{w.crop.x, w.image.rows - w.crop.y - w.crop.height, w.crop.width, w.crop.height};
  auto answer = registerHomography(ref, rect, cur, rect, AffineTransform::identity());
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  EXPECT_LT(worstCornerError(*answer.value, w, 0), 0.5);
}

TEST(PreparedRegistration, HomographyThroughAWarpOfTheCurrentFrame) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  cv::Mat image = readPhoto(photo);
  const double w = image.cols, h = image.rows;
  // The current frame is the photo turned 3° counter-clockwise (y up) about the centre and moved;
  // handing the registration the inverse of that makes the two crops the same picture.
  const double a = 3 * std::numbers::pi / 180;
  AffineTransform motion =
      concatTransforms(concatTransforms(AffineTransform::translation(-w / 2, -h / 2), AffineTransform::rotation(a)),
                       AffineTransform::translation(w / 2 + 14, h / 2 - 9));
  // warpAffine on OpenCV pixels (y down): the same motion written for that convention.
  AffineTransform down = flippedVertically(motion, h);
  cv::Matx23d m(down.a, down.c, down.tx - 0.5 + 0.5 * (down.a + down.c), down.b, down.d,
                down.ty - 0.5 + 0.5 * (down.b + down.d));
  cv::Mat current;
  cv::warpAffine(image, current, m, image.size(), cv::INTER_LANCZOS4, cv::BORDER_REFLECT);
  RegistrationFrame ref = prepareRegistrationFrame(bufferOf(image));
  RegistrationFrame cur = prepareRegistrationFrame(bufferOf(current));
  PixelRect rect{200, 150, 880, 500};
  auto answer = registerHomography(ref, rect, cur, rect, invertTransform(motion));
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  for (cv::Point2d p : {cv::Point2d(10, 10), cv::Point2d(870, 10), cv::Point2d(10, 490), cv::Point2d(870, 490)}) {
    EXPECT_LT(cv::norm(mapped(*answer.value, p.x, p.y) - p), 0.5) << p;
  }
}

TEST(PreparedRegistration, AMovingObjectDoesNotPullTheAnswer) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  WarpedPhoto w = warpedSolvay(photo);
  // A textured card a quarter of the crop's area sits at one place in the reference and 30 px
  // further right and 20 px lower in the current picture, as a hand passing through.
  // Coarse, strong texture: it carries as much weight as the photo at the working scale.
  cv::Mat card;
  cv::resize(texture(cv::Size(54, 31), 7, 0.8), card, cv::Size(432, 248), 0, 0, cv::INTER_CUBIC);
  cv::normalize(card, card, 0, 255, cv::NORM_MINMAX);
  cv::Mat reference = w.image.clone(), current = w.warped.clone();
  ASSERT_EQ(card.type(), w.image.type());
  card.copyTo(reference(cv::Rect(w.crop.x + 150, w.crop.y + 100, card.cols, card.rows)));
  card.copyTo(current(cv::Rect(w.crop.x + 180, w.crop.y + 120, card.cols, card.rows)));
  RegistrationFrame ref = prepareRegistrationFrame(bufferOf(reference));
  RegistrationFrame cur = prepareRegistrationFrame(bufferOf(current));
  PixelRect rect{w.crop.x, w.image.rows - w.crop.y - w.crop.height, w.crop.width, w.crop.height};
  auto answer = registerHomography(ref, rect, cur, rect, AffineTransform::identity());
  ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
  EXPECT_LT(worstCornerError(*answer.value, w, 40), 0.35);  // 0.5 px with every pixel kept
}

TEST(PreparedRegistration, ABusyObjectDoesNotPullTheHomographyOffTheScene) {
  QUORVEL_REAL_MEDIA_OR_SKIP(frames, "mire-2");
  // Neighbouring frames of a still camera: the wall of posters stays, while the box held in front
  // of it (black with white discs) moves. The second frame is also shaken: turned by `roll`
  // (clockwise on screen) about the middle of the 960 × 720 view and moved by `shift` (y down). The
  // overlap crops are those a stabiliser takes between the two after the translation.
  // - Frames 1 and 2: the box, a fifth of the picture, moves about 5 px down; the alignment's
  //   compromise lands 2.7 px and 0.6° off the scene.
  // - Frames 398 and 399: the box fills half the picture and moves by a pixel or two; the
  //   compromise lands 1.5 px and 0.2° off.
  struct Case {
    const char* first;
    const char* second;
    double roll;
    cv::Point shift;
    double pixels, degrees;  // how close the answer must come
  } cases[] = {{"image.0001.pgm", "image.0002.pgm", 0.44, {12, 6}, 0.5, 0.05},
               {"image.0398.pgm", "image.0399.pgm", -0.3, {-9, 5}, 0.6, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    cv::Mat first, second;
    cv::resize(readPhoto(frames / c.first), first, cv::Size(1056, 792), 0, 0, cv::INTER_CUBIC);
    cv::resize(readPhoto(frames / c.second), second, cv::Size(1056, 792), 0, 0, cv::INTER_CUBIC);
    const cv::Rect view(48, 36, 960, 720);
    cv::Mat shake = cv::getRotationMatrix2D(cv::Point2f(48 + 479.5f, 36 + 359.5f), -c.roll, 1);
    shake.at<double>(0, 2) += c.shift.x;
    shake.at<double>(1, 2) += c.shift.y;
    cv::Mat shaken;
    cv::warpAffine(second, shaken, shake, second.size(), cv::INTER_LANCZOS4, cv::BORDER_REFLECT);
    RegistrationFrame ref = prepareRegistrationFrame(bufferOf(first(view).clone()));
    RegistrationFrame cur = prepareRegistrationFrame(bufferOf(shaken(view).clone()));
    // A stabiliser's overlap crops for this shift: margins of 19 and 16 px, even sides.
    const int x0 = std::max(19, 19 - c.shift.x), x1 = std::min(941 - c.shift.x, 941);
    const int y0 = std::max(16, 16 + c.shift.y), y1 = std::min(704 + c.shift.y, 704);
    const PixelRect previous{x0, y0, 2 * ((x1 - x0) / 2), 2 * ((y1 - y0) / 2)};
    const PixelRect current{previous.x + c.shift.x, previous.y - c.shift.y, previous.width, previous.height};
    auto answer = registerHomography(ref, previous, cur, current, AffineTransform::identity());
    ASSERT_TRUE(answer) << describeOutcome(answer.outcome) << " " << answer.detail;
    // The middle of the view, in the previous crop's bottom-left pixels, and points 100 px either
    // side.
    const cv::Point2d middle(480 - previous.x, 360 - previous.y);
    const cv::Point2d moved = mapped(*answer.value, middle.x, middle.y) + cv::Point2d(current.x, current.y) -
                              cv::Point2d(middle.x + previous.x, middle.y + previous.y);
    EXPECT_NEAR(moved.x, c.shift.x, c.pixels);
    EXPECT_NEAR(moved.y, -c.shift.y, c.pixels);
    const cv::Point2d across =
        mapped(*answer.value, middle.x + 100, middle.y) - mapped(*answer.value, middle.x - 100, middle.y);
    EXPECT_NEAR(-std::atan2(across.y, across.x) * 180 / std::numbers::pi, c.roll, c.degrees);
  }
}

TEST(PreparedRegistration, TranslationFollowsTheSceneBehindALargeMovingObject) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "graf1.png");
  QUORVEL_REAL_MEDIA_OR_SKIP(objectPhoto, "baboon.jpg");
  // The scene moves by (6, 4) px (y down); a busier picture covering the middle of the frame
  // moves by another (9, -6) on top of that, as a box turned by hand in front of the camera.
  // Its texture makes it the strongest peak of the correlation; the answer is the scene's. The
  // object covers a third to nearly half of the frame.
  struct Case {
    cv::Size object;
    cv::Point extra;
  } cases[] = {{{640, 480}, {9, -6}}, {{600, 450}, {-8, 7}}, {{560, 420}, {10, 5}}};
  cv::Mat big;
  cv::resize(readPhoto(photo), big, cv::Size(1440, 1080), 0, 0, cv::INTER_CUBIC);
  const cv::Rect frame(240, 180, 960, 720);
  const cv::Point scene(6, 4);
  for (const Case& c : cases) {
    cv::Mat object;
    cv::resize(readPhoto(objectPhoto), object, c.object, 0, 0, cv::INTER_AREA);
    cv::Mat reference = big(frame).clone();
    cv::Mat current = shifted(big, scene.x, scene.y)(frame).clone();
    const cv::Point at((frame.width - c.object.width) / 2, (frame.height - c.object.height) / 2);
    object.copyTo(reference(cv::Rect(at, c.object)));
    object.copyTo(current(cv::Rect(at + scene + c.extra, c.object)));
    RegistrationFrame a = prepareRegistrationFrame(bufferOf(reference));
    RegistrationFrame b = prepareRegistrationFrame(bufferOf(current));
    auto answer = registerTranslation(a, b);
    ASSERT_TRUE(answer) << describeOutcome(answer.outcome);
    EXPECT_NEAR(answer.value->tx, scene.x, 1.0) << c.object.width;
    EXPECT_NEAR(answer.value->ty, -scene.y, 1.0) << c.object.width;
  }
}

TEST(PreparedRegistration, CorrelationFloorRejectsADifferentView) {
  QUORVEL_REAL_MEDIA_OR_SKIP(photo, "faces/1280px-Solvay_conference_1927.png");
  WarpedPhoto w = warpedSolvay(photo);
  // A third of another picture laid over the current one (a reflection, a changed scene): the
  // photo is still found, but the aligned pictures correlate well below 0.99.
  cv::Mat noisy, other;
  cv::flip(w.image, other, -1);
  cv::addWeighted(w.warped, 0.7, other, 0.3, 0, noisy);
  RegistrationFrame ref = prepareRegistrationFrame(bufferOf(w.image));
  RegistrationFrame cur = prepareRegistrationFrame(bufferOf(noisy));
  PixelRect rect{w.crop.x, w.image.rows - w.crop.y - w.crop.height, w.crop.width, w.crop.height};
  auto lenient = registerHomography(ref, rect, cur, rect, AffineTransform::identity());
  ASSERT_TRUE(lenient) << describeOutcome(lenient.outcome) << " " << lenient.detail;
  EXPECT_LT(worstCornerError(*lenient.value, w, 0), 1.0);
  auto strict = registerHomography(ref, rect, cur, rect, AffineTransform::identity(), 0.99);
  EXPECT_FALSE(strict);
  EXPECT_EQ(strict.outcome, AnalysisOutcome::notConverged);
}

TEST(PreparedRegistration, NothingToRegister) {
  RegistrationFrame empty = prepareRegistrationFrame(PixelBuffer{});
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(prepareRegistrationFrame(bufferOf(cv::Mat(10, 10, CV_8UC3, cv::Scalar(50, 90, 200)))).empty());
  RegistrationFrame flat = prepareRegistrationFrame(bufferOf(cv::Mat(240, 320, CV_8UC3, cv::Scalar(50, 90, 200))));
  RegistrationFrame textured = prepareRegistrationFrame(bufferOf(texture(cv::Size(320, 240), 3)));
  ASSERT_FALSE(flat.empty());
  const PixelRect rect{20, 20, 200, 150};
  EXPECT_EQ(registerTranslation(empty, textured).outcome, AnalysisOutcome::emptyImage);
  EXPECT_EQ(registerTranslation(flat, textured).outcome, AnalysisOutcome::nothingFound);
  EXPECT_EQ(registerTranslation(flat, rect, textured, rect).outcome, AnalysisOutcome::nothingFound);
  EXPECT_EQ(registerHomography(empty, rect, textured, rect, AffineTransform::identity()).outcome,
            AnalysisOutcome::emptyImage);
  EXPECT_EQ(registerHomography(flat, rect, textured, rect, AffineTransform::identity()).outcome,
            AnalysisOutcome::nothingFound);
  EXPECT_EQ(registerHomography(textured, PixelRect{0, 0, 8, 8}, textured, rect, AffineTransform::identity()).outcome,
            AnalysisOutcome::emptyImage);
  EXPECT_TRUE(transformRegistrationFrame(empty, AffineTransform::identity()).empty());
}

}  // namespace
}  // namespace quorvel::vision
