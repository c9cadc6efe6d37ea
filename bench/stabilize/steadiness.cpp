// How steady a movie looks, measured independently of any stabiliser: ORB features on the
// central region (the middle 60 % on each axis) of consecutive frames, matched both ways, each
// match refined to a fraction of a pixel by Lucas-Kanade and fed to a RANSAC similarity fit, give
// each frame's motion at the picture centre and its roll. With a corrections file (one line per
// frame, "dx dy rotation_deg scale_pct", as quorvel-vision stabilize reports them) each decoded
// frame is first corrected exactly as the result defines it: turned about its centre, shifted,
// then scaled about its centre.
//   stabilize_steadiness clip.mp4 [corrections.txt]
// Prints "position_jitter_px roll_jitter_deg measured_pairs pairs": the root mean square of the
// frame-to-frame motion after removing its 15-frame centred mean (which keeps an intended pan or
// a smoothed path out of the figure), for the centre shift (pixels) and the roll (degrees).
// Standard error gets each measured pair as "frame dx dy roll".
//   stabilize_steadiness --against untouched.mp4 clip.mp4 [corrections.txt]
// measures each output frame against the same frame of the untouched footage instead (the same
// features and fit): the shake it still holds, which moves every part of the picture alike, so
// neither a moving object nor the scene's depth can take the fit elsewhere. The figure is the same
// root mean square, of that shake's change from frame to frame; for a clip whose camera stands
// still it is the jitter the shake left, and nothing else. Standard error then also gets the
// shake itself, "held frame dx dy roll": for a camera that stood still, how far the output has
// moved from where the footage holds the view.
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "corrected_frame.h"
#include "frame/video_source.h"

namespace {

using stabilize_bench::corrected;
using stabilize_bench::Correction;
using stabilize_bench::grayOf;

struct Motion {
  double dx = 0, dy = 0, rollDeg = 0;
};

struct Features {
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors;
  cv::Mat gray;
};

Features featuresOf(const cv::Mat& gray, cv::ORB& orb) {
  const cv::Rect centre(gray.cols / 5, gray.rows / 5, gray.cols * 3 / 5, gray.rows * 3 / 5);
  Features f;
  f.gray = gray;
  orb.detectAndCompute(gray(centre), cv::noArray(), f.points, f.descriptors);
  for (cv::KeyPoint& p : f.points) p.pt += cv::Point2f(static_cast<float>(centre.x), static_cast<float>(centre.y));
  return f;
}

std::optional<Motion> motionBetween(const Features& a, const Features& b, cv::Size size) {
  if (a.descriptors.empty() || b.descriptors.empty()) return std::nullopt;
  cv::BFMatcher matcher(cv::NORM_HAMMING, true);
  std::vector<cv::DMatch> matches;
  matcher.match(a.descriptors, b.descriptors, matches);
  if (matches.size() < 12) return std::nullopt;
  std::vector<cv::Point2f> pa, pb;
  for (const cv::DMatch& m : matches) {
    pa.push_back(a.points[static_cast<size_t>(m.queryIdx)].pt);
    pb.push_back(b.points[static_cast<size_t>(m.trainIdx)].pt);
  }
  // ORB's keypoints sit on its pyramid's grid: a match is off by up to a pixel, and with the
  // features of a frame gathered on a few objects the fit's roll is then off by a tenth of a
  // degree. Each match is refined by pyramidal Lucas-Kanade from where ORB put it; a match the
  // refinement moves by two pixels or more, or loses, drops out.
  std::vector<cv::Point2f> refined = pb;
  std::vector<uchar> status;
  std::vector<float> error;
  cv::calcOpticalFlowPyrLK(a.gray, b.gray, pa, refined, status, error, cv::Size(21, 21), 2,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.001),
                           cv::OPTFLOW_USE_INITIAL_FLOW);
  std::vector<cv::Point2f> qa, qb;
  for (size_t i = 0; i < pa.size(); ++i) {
    if (status[i] && cv::norm(refined[i] - pb[i]) < 2.0) {
      qa.push_back(pa[i]);
      qb.push_back(refined[i]);
    }
  }
  if (qa.size() < 12) return std::nullopt;
  std::vector<uchar> inliers;
  cv::Mat t = cv::estimateAffinePartial2D(qa, qb, inliers, cv::RANSAC, 1.5, 4000, 0.999, 20);
  if (t.empty() || cv::countNonZero(inliers) < 10) return std::nullopt;
  const double cx = size.width / 2.0 - 0.5, cy = size.height / 2.0 - 0.5;
  Motion m;
  m.dx = t.at<double>(0, 0) * cx + t.at<double>(0, 1) * cy + t.at<double>(0, 2) - cx;
  m.dy = t.at<double>(1, 0) * cx + t.at<double>(1, 1) * cy + t.at<double>(1, 2) - cy;
  m.rollDeg = std::atan2(t.at<double>(1, 0), t.at<double>(0, 0)) * 180 / std::numbers::pi;
  return m;
}

// RMS of the series after subtracting its centred mean over `window` frames.
double highPassRms(const std::vector<double>& v, int window) {
  if (v.empty()) return 0;
  const int n = static_cast<int>(v.size()), half = window / 2;
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    double mean = 0;
    int count = 0;
    for (int j = std::max(0, i - half); j <= std::min(n - 1, i + half); ++j, ++count) mean += v[static_cast<size_t>(j)];
    const double d = v[static_cast<size_t>(i)] - mean / count;
    sum += d * d;
  }
  return std::sqrt(sum / n);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::vision;
  std::string against;
  if (argc >= 3 && std::string(argv[1]) == "--against") {
    against = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: stabilize_steadiness [--against untouched.mp4] <clip> [corrections.txt]\n");
    return 1;
  }
  try {
    std::vector<Correction> corrections;
    if (argc == 3) corrections = stabilize_bench::readCorrections(argv[2]);
    LoadedVideo video = loadVideoTrackAndInfo(argv[1]);
    VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
    std::optional<LoadedVideo> untouched;
    std::optional<VideoReader> untouchedReader;
    if (!against.empty()) {
      untouched = loadVideoTrackAndInfo(against);
      untouchedReader = makeVideoReader(untouched->asset, std::nullopt, std::nullopt);
    }
    cv::Ptr<cv::ORB> orb = cv::ORB::create(1500);
    // The previous frame's features, or (against the untouched footage) its shake.
    std::optional<Features> previous;
    std::optional<Motion> previousShake;
    std::vector<double> dx, dy, roll;
    size_t index = 0, pairs = 0;
    cv::Size size;
    while (std::optional<VideoSample> sample = reader.next()) {
      cv::Mat gray = grayOf(sample->buffer);
      size = gray.size();
      if (!corrections.empty()) gray = corrected(gray, corrections[std::min(index, corrections.size() - 1)]);
      Features current = featuresOf(gray, *orb);
      std::optional<Motion> m;
      if (untouchedReader) {
        std::optional<VideoSample> still = untouchedReader->next();
        if (!still) break;
        std::optional<Motion> shake = motionBetween(featuresOf(grayOf(still->buffer), *orb), current, size);
        if (index > 0) ++pairs;
        if (shake && previousShake) {
          m = Motion{shake->dx - previousShake->dx, shake->dy - previousShake->dy,
                     shake->rollDeg - previousShake->rollDeg};
        }
        if (shake) std::fprintf(stderr, "held %zu %.3f %.3f %.4f\n", index, shake->dx, shake->dy, shake->rollDeg);
        previousShake = shake;
      } else if (previous) {
        ++pairs;
        m = motionBetween(*previous, current, size);
      }
      if (m) {
        std::fprintf(stderr, "%zu %.3f %.3f %.4f\n", index, m->dx, m->dy, m->rollDeg);
        dx.push_back(m->dx);
        dy.push_back(m->dy);
        roll.push_back(m->rollDeg);
      }
      previous = std::move(current);
      ++index;
    }
    const double px = highPassRms(dx, 15), py = highPassRms(dy, 15);
    std::printf("%.4f %.5f %zu %zu\n", std::hypot(px, py), highPassRms(roll, 15), dx.size(), pairs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stabilize_steadiness: %s\n", error.what());
    return 1;
  }
  return 0;
}
