// How good a matte movie is, measured against its source movie and against truth no matting
// model produced:
//   matte_quality edge MATTE                 edge width: the area of the 5 %–95 % alpha transition
//                                            over the length of the 50 % outline, in pixels
//   matte_quality flicker SOURCE MATTE       mean |Δ alpha| (grey levels) between consecutive
//                                            frames, over pixels where the picture does not change
//   matte_quality points MATTE POINTS        share of marked points inside the matte (alpha ≥ ½);
//                                            POINTS holds lines "frame x y" in source pixels
//   matte_quality people SOURCE MATTE [STEP] share of the people OpenCV's HOG detector finds with
//                                            confidence (every STEP-th frame) whose body the matte
//                                            covers at least half of
//   matte_quality grid MATTE CELLX CELLY     how much more the alpha bends on the sample lines of a
//                                            model whose samples are CELLX × CELLY pixels of the
//                                            frame apart than between them (1: no grid shows)
// Every form prints one line of figures.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "frame/image_ops.h"
#include "frame/video_source.h"
#include "platform/imaging/cv_bridge.h"

namespace {

using namespace quorvel::vision;

// Calls `each(index, frame)` for every frame of the movie, in order, as 8-bit grey (matte) or BGR.
template <class Each>
void forEachFrame(const std::string& path, bool grey, Each&& each) {
  LoadedVideo video = loadVideoTrackAndInfo(path);
  VideoReader reader = makeVideoReader(video.asset, std::nullopt, std::nullopt);
  int index = 0;
  while (std::optional<VideoSample> sample = reader.next()) {
    cv::Mat frame;
    if (grey) {
      GrayMask m = renderGrayMask(sample->buffer);
      frame = cv::Mat(m.height, m.width, CV_8U, m.pixels.data()).clone();
    } else {
      cv::cvtColor(matView(sample->buffer), frame, cv::COLOR_BGRA2BGR);
    }
    if (!each(index++, frame)) break;
  }
}

cv::Mat alphaOf(const cv::Mat& grey) {
  cv::Mat alpha;
  grey.convertTo(alpha, CV_32F, 1.0 / 255.0);
  return alpha;
}

int edgeWidth(const std::string& matte) {
  double sum = 0;
  int frames = 0;
  forEachFrame(matte, true, [&](int, const cv::Mat& grey) {
    const cv::Mat a = alphaOf(grey);
    const double band = cv::countNonZero((a > 0.05f) & (a < 0.95f));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(cv::Mat(a >= 0.5f), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    double length = 0;
    // The outline's length without the stair steps of its pixel chain, which would make a jagged
    // outline look thinner than a smooth one.
    for (const auto& c : contours) {
      std::vector<cv::Point> smooth;
      cv::approxPolyDP(c, smooth, 1.0, true);
      length += cv::arcLength(smooth, true);
    }
    if (length > 50) {
      sum += band / length;
      ++frames;
    }
    return true;
  });
  std::printf("edge width %.2f px (mean over %d frames with an outline)\n", frames ? sum / frames : 0.0, frames);
  return 0;
}

int flicker(const std::string& source, const std::string& matte) {
  std::vector<cv::Mat> still;  // per frame pair: where the picture does not change
  cv::Mat previous;
  forEachFrame(source, false, [&](int, const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    grey.convertTo(grey, CV_32F);
    cv::blur(grey, grey, cv::Size(5, 5));
    if (!previous.empty()) {
      // Unchanged: within a grey level over the 5 × 5 window around the pixel and the ones beside.
      cv::Mat change = cv::abs(grey - previous);
      cv::dilate(change, change, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
      cv::Mat unchanged;
      cv::Mat(change < 1.0f).convertTo(unchanged, CV_32F, 1.0 / 255.0);
      still.push_back(unchanged);
    }
    previous = grey;
    return true;
  });
  double sum = 0, count = 0;
  cv::Mat last;
  forEachFrame(matte, true, [&](int index, const cv::Mat& grey) {
    cv::Mat a;
    grey.convertTo(a, CV_32F);
    if (!last.empty() && static_cast<size_t>(index - 1) < still.size() && still[index - 1].size() == a.size()) {
      cv::Mat diff = cv::abs(a - last);
      sum += cv::sum(diff.mul(still[index - 1]))[0];
      count += cv::countNonZero(still[index - 1]);
    }
    last = a;
    return true;
  });
  std::printf("flicker %.3f grey levels (over %.0f still pixels)\n", count ? sum / count : 0.0, count);
  return 0;
}

int points(const std::string& matte, const std::string& pointsPath) {
  std::multimap<int, cv::Point> marks;
  std::ifstream in(pointsPath);
  int frame, x, y;
  while (in >> frame >> x >> y) marks.emplace(frame, cv::Point(x, y));
  int inside = 0, total = 0;
  forEachFrame(matte, true, [&](int index, const cv::Mat& grey) {
    auto [from, to] = marks.equal_range(index);
    for (auto it = from; it != to; ++it) {
      ++total;
      if (grey.at<uint8_t>(it->second) >= 128) ++inside;
    }
    return true;
  });
  std::printf("points inside %d of %d (%.0f %%)\n", inside, total, total ? 100.0 * inside / total : 0.0);
  return 0;
}

int people(const std::string& source, const std::string& matte, int step) {
  cv::HOGDescriptor hog;
  hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
  std::map<int, std::vector<cv::Rect>> bodies;
  forEachFrame(source, false, [&](int index, const cv::Mat& bgr) {
    if (index % step != 0) return true;
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    hog.detectMultiScale(bgr, found, weights, 0, cv::Size(8, 8), cv::Size(), 1.05, 2);
    for (size_t i = 0; i < found.size(); ++i) {
      // Confident detections only. The detector's window holds a margin of background around the
      // person, and a walker's limbs move: the body is the window's middle strip, a quarter of its
      // width, from the shoulders to the knees.
      if (weights[i] < 1.0) continue;
      const cv::Rect& r = found[i];
      cv::Rect body(r.x + r.width * 3 / 8, r.y + r.height * 3 / 20, r.width / 4, r.height * 13 / 20);
      body &= cv::Rect(0, 0, bgr.cols, bgr.rows);
      if (body.area() > 0) bodies[index].push_back(body);
    }
    return true;
  });
  int covered = 0, total = 0;
  forEachFrame(matte, true, [&](int index, const cv::Mat& grey) {
    auto it = bodies.find(index);
    if (it == bodies.end()) return true;
    for (const cv::Rect& body : it->second) {
      ++total;
      if (cv::countNonZero(grey(body) >= 128) * 2 >= body.area()) ++covered;
    }
    return true;
  });
  std::printf("people covered %d of %d (%.0f %%)\n", covered, total, total ? 100.0 * covered / total : 0.0);
  return 0;
}

// A model's mask enlarged bilinearly is linear between the model's samples and bends on them:
// sample i of a model n samples wide lies at x = (i + ½) · W / n − ½ of a W-pixel frame.
bool onSampleLine(int x, double cell) {
  const double p = (x + 0.5) / cell - 0.5;
  return std::abs(p - std::round(p)) * cell < 0.5;
}

int grid(const std::string& matte, double cellX, double cellY) {
  // Mean |second difference| of the alpha across each axis, on the sample lines against between
  // them, over pixels where the alpha is neither 0 nor 1.
  double onSum = 0, onCount = 0, offSum = 0, offCount = 0;
  forEachFrame(matte, true, [&](int, const cv::Mat& grey) {
    cv::Mat a;
    grey.convertTo(a, CV_32F);
    std::vector<bool> lineX(static_cast<size_t>(a.cols));
    for (int x = 0; x < a.cols; ++x) lineX[static_cast<size_t>(x)] = onSampleLine(x, cellX);
    for (int y = 1; y + 1 < a.rows; ++y) {
      const float* up = a.ptr<float>(y - 1);
      const float* row = a.ptr<float>(y);
      const float* down = a.ptr<float>(y + 1);
      const bool lineY = onSampleLine(y, cellY);
      for (int x = 1; x + 1 < a.cols; ++x) {
        if (row[x] < 8 || row[x] > 247) continue;
        const double bendX = std::abs(row[x - 1] - 2 * row[x] + row[x + 1]);
        const double bendY = std::abs(up[x] - 2 * row[x] + down[x]);
        (lineX[static_cast<size_t>(x)] ? onSum : offSum) += bendX;
        (lineX[static_cast<size_t>(x)] ? onCount : offCount) += 1;
        (lineY ? onSum : offSum) += bendY;
        (lineY ? onCount : offCount) += 1;
      }
    }
    return true;
  });
  const double on = onCount ? onSum / onCount : 0, off = offCount ? offSum / offCount : 0;
  std::printf("grid %.2f (bend on the sample lines %.3f, between them %.3f)\n", off > 0 ? on / off : 0.0, on, off);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "edge") return edgeWidth(args[1]);
    if (args.size() == 3 && args[0] == "flicker") return flicker(args[1], args[2]);
    if (args.size() == 3 && args[0] == "points") return points(args[1], args[2]);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "people")
      return people(args[1], args[2], args.size() == 4 ? std::max(1, std::atoi(args[3].c_str())) : 1);
    if (args.size() == 4 && args[0] == "grid") {
      return grid(args[1], std::max(2.0, std::atof(args[2].c_str())), std::max(2.0, std::atof(args[3].c_str())));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: matte_quality edge MATTE | flicker SOURCE MATTE | points MATTE POINTS | "
               "people SOURCE MATTE [STEP] | grid MATTE CELLX CELLY\n");
  return 2;
}
