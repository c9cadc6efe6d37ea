// Preparing frames for registration: the working level by whole-block means, the pyramid, its
// gradients and each level's strongest-gradient pixels.
#include "analysis/registration_frame.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "analysis/analysis_support.h"
#include "platform/imaging/cv_bridge.h"

namespace quorvel::vision {

using namespace analysis_detail;

namespace registration_detail {
namespace {

// Working pixels stand for blocks of at most kWorkingSide on the frame's longer side; the pyramid
// halves down to levels of at least kPyramidMinSide on the shorter side.
constexpr int kWorkingSide = 400;
constexpr int kPyramidMinSide = 40;
// Below this grey-level standard deviation an image holds nothing to register.
constexpr double kFlatStdDev = 0.5;
// The alignment's steps use, in every kTile × kTile tile of the template, this share of the
// pixels with the strongest gradients.
constexpr int kTile = 16;
constexpr double kStrongShare = 0.4;

// The sums down `factor` rows (`stride` bytes apart) of the first columns of `used`, eight
// columns at a time in 16-bit lanes; answers how many columns are summed.
size_t columnSums16(const uint8_t* first, size_t stride, int factor, size_t used, uint16_t* sum) {
  using Bytes8 = uint8_t __attribute__((vector_size(8)));
  using Shorts8 = uint16_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 8 <= used; i += 8) {
    Bytes8 bytes;
    std::memcpy(&bytes, first + i, sizeof bytes);
    Shorts8 total = __builtin_convertvector(bytes, Shorts8);
    for (int k = 1; k < factor; ++k) {
      std::memcpy(&bytes, first + static_cast<size_t>(k) * stride + i, sizeof bytes);
      total += __builtin_convertvector(bytes, Shorts8);
    }
    std::memcpy(sum + i, &total, sizeof total);
  }
  return i;
}

// The mean of every whole factor × factor block of an 8-bit plane (rows `stride` bytes apart), as
// float, with `black` and `white` taken to 0 and 255: the working level keeps the fraction a
// reduction gains. Sums of up to 16 × 16 bytes fit 16 bits, which halves the bytes summed; the
// usual factors are unrolled (Factor > 0), others read at run time.
template <typename Sum, int Factor>
void blockMeanSummed(const uint8_t* data, size_t stride, int runtimeFactor, int black, int white, cv::Mat& out) {
  const int factor = Factor > 0 ? Factor : runtimeFactor;
  const size_t used = static_cast<size_t>(out.cols) * static_cast<size_t>(factor);
  std::vector<Sum> sums(used);
  const float gain = 255.0f / (static_cast<float>(factor * factor) * static_cast<float>(white - black));
  const float offset = -static_cast<float>(black) * 255.0f / static_cast<float>(white - black);
  for (int j = 0; j < out.rows; ++j) {
    const uint8_t* first = data + static_cast<size_t>(j) * static_cast<size_t>(factor) * stride;
    Sum* sum = sums.data();
    size_t done = 0;
    if constexpr (sizeof(Sum) == sizeof(uint16_t)) done = columnSums16(first, stride, factor, used, sum);
    for (size_t i = done; i < used; ++i) sum[i] = first[i];
    for (int k = 1; k < factor; ++k) {
      const uint8_t* row = first + static_cast<size_t>(k) * stride;
      for (size_t i = done; i < used; ++i) sum[i] = static_cast<Sum>(sum[i] + row[i]);
    }
    float* o = out.ptr<float>(j);
    for (int i = 0; i < out.cols; ++i, sum += factor) {
      uint32_t total = 0;
      for (int q = 0; q < factor; ++q) total += sum[q];
      o[i] = static_cast<float>(total) * gain + offset;
    }
  }
}

cv::Mat blockMean(const uint8_t* data, size_t stride, int width, int height, int factor, int black = 0,
                  int white = 255) {
  cv::Mat out(height / factor, width / factor, CV_32F);
  switch (factor) {
    case 1: blockMeanSummed<uint16_t, 1>(data, stride, factor, black, white, out); break;
    case 2: blockMeanSummed<uint16_t, 2>(data, stride, factor, black, white, out); break;
    case 3: blockMeanSummed<uint16_t, 3>(data, stride, factor, black, white, out); break;
    case 4: blockMeanSummed<uint16_t, 4>(data, stride, factor, black, white, out); break;
    case 5: blockMeanSummed<uint16_t, 5>(data, stride, factor, black, white, out); break;
    case 6: blockMeanSummed<uint16_t, 6>(data, stride, factor, black, white, out); break;
    default:
      if (factor <= 16) {
        blockMeanSummed<uint16_t, 0>(data, stride, factor, black, white, out);
      } else {
        blockMeanSummed<uint32_t, 0>(data, stride, factor, black, white, out);
      }
  }
  return out;
}

// Grey (0…255) averaged over factor × factor blocks of the frame, on its whole-block part.
cv::Mat reducedGray(const PixelBuffer& frame, int factor) {
  const cv::Mat bgra =
      matView(frame)(cv::Rect(0, 0, frame.width() / factor * factor, frame.height() / factor * factor));
  cv::Mat gray;
  cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
  return blockMean(gray.data, gray.step, gray.cols, gray.rows, factor);
}

// Working pixels stand for blocks of at most kWorkingSide on the frame's longer side.
int workingFactor(int width, int height) {
  return std::max(1, static_cast<int>(std::ceil(std::max(width, height) / static_cast<double>(kWorkingSide))));
}

// The pixels the alignment works on: in every kTile × kTile tile of a level, the kStrongShare of
// its pixels with the strongest gradients. Flat pixels add almost nothing to the normal equations
// but cost as much to sample as any other; choosing per tile keeps the picture's parts in the
// balance they have over all pixels, so a busy object does not outvote a quieter scene behind it.
// Chosen once per prepared frame, as each frame serves as the template of many alignments.
StrongRows strongRowsOf(const cv::Mat& gradX, const cv::Mat& gradY) {
  cv::Mat mask(gradX.size(), CV_8U);
  std::array<float, kTile * kTile> magnitude;
  std::vector<float> scratch;
  for (int ty = 0; ty < gradX.rows; ty += kTile) {
    const int y1 = std::min(gradX.rows, ty + kTile);
    for (int tx = 0; tx < gradX.cols; tx += kTile) {
      const int x1 = std::min(gradX.cols, tx + kTile);
      size_t count = 0;
      for (int j = ty; j < y1; ++j) {
        const float* gx = gradX.ptr<float>(j);
        const float* gy = gradY.ptr<float>(j);
        int i = tx;
        for (; i + 4 <= x1; i += 4, count += 4) {
          const Lanes4 x = lanes4At(gx + i), y = lanes4At(gy + i);
          const Lanes4 squared = x * x + y * y;
          std::memcpy(magnitude.data() + count, &squared, sizeof squared);
        }
        for (; i < x1; ++i) magnitude[count++] = gx[i] * gx[i] + gy[i] * gy[i];
      }
      const size_t keep =
          std::max<size_t>(1, static_cast<size_t>(std::lround(static_cast<double>(count) * kStrongShare)));
      const float cut = largestAt(magnitude.data(), count, keep, scratch);
      size_t q = 0;
      for (int j = ty; j < y1; ++j) {
        uint8_t* m = mask.ptr<uint8_t>(j);
        for (int i = tx; i < x1; ++i, ++q) m[i] = magnitude[q] >= cut ? 1 : 0;
      }
    }
  }
  StrongRows rows;
  rows.columns.resize(mask.total());
  rows.rowStarts.reserve(static_cast<size_t>(mask.rows) + 1);
  uint32_t count = 0;
  for (int j = 0; j < mask.rows; ++j) {
    rows.rowStarts.push_back(count);
    const uint8_t* m = mask.ptr<uint8_t>(j);
    // Every column is written and the count moves on past the chosen ones: no branch to mispredict.
    for (int i = 0; i < mask.cols; ++i) {
      rows.columns[count] = static_cast<uint16_t>(i);
      count += m[i];
    }
  }
  rows.rowStarts.push_back(count);
  rows.columns.resize(count);
  return rows;
}

// Fills the pyramid and gradients of a frame whose working level is in place.
void buildPyramid(RegistrationFrame::Impl* f) {
  f->levels.resize(1);
  f->gradX.clear();
  f->gradY.clear();
  f->strong.clear();
  f->flat = isFlat(f->levels[0]);
  while (std::min(f->levels.back().cols, f->levels.back().rows) >= 2 * kPyramidMinSide) {
    cv::Mat down;
    cv::pyrDown(f->levels.back(), down);
    f->levels.push_back(down);
  }
  for (const cv::Mat& level : f->levels) {
    cv::Mat gx, gy;
    cv::Sobel(level, gx, CV_32F, 1, 0, 3, 1.0 / 8);
    cv::Sobel(level, gy, CV_32F, 0, 1, 3, 1.0 / 8);
    f->strong.push_back(strongRowsOf(gx, gy));
    f->gradX.push_back(gx);
    f->gradY.push_back(gy);
  }
}

// The prepared frame of a picture `width` × `height`, its working level made by `reduce(factor)`.
template <typename Reduce>
RegistrationFrame preparedFrame(int width, int height, Reduce reduce) {
  prepareOpenCv();
  auto f = std::make_shared<RegistrationFrame::Impl>();
  f->width = width;
  f->height = height;
  f->factor = workingFactor(width, height);
  f->levels.push_back(reduce(f->factor));
  buildPyramid(f.get());
  return RegistrationFrame(std::move(f));
}

}  // namespace

bool isFlat(const cv::Mat& gray) {
  const PlaneSums sums = planeSums<false>(gray, gray);
  const double n = static_cast<double>(gray.total());
  return !(deviationOf(sums.a, sums.aa, n) >= kFlatStdDev);
}

cv::Matx33d frameToLevel(const RegistrationFrame::Impl& f, int level) {
  const double s = 1.0 / (f.factor * static_cast<double>(1 << level));
  const double half = 0.5 / static_cast<double>(1 << level);
  return {s, 0, -half, 0, -s, f.height / static_cast<double>(f.factor) / (1 << level) - half, 0, 0, 1};
}

cv::Rect levelRect(const RegistrationFrame::Impl& f, int level, const PixelRect& r) {
  const cv::Matx33d m = frameToLevel(f, level);
  const double xlo = m(0, 0) * r.x + m(0, 2), xhi = m(0, 0) * (r.x + r.width) + m(0, 2);
  const double ylo = m(1, 1) * (r.y + r.height) + m(1, 2), yhi = m(1, 1) * r.y + m(1, 2);
  const cv::Mat& img = f.levels[static_cast<size_t>(level)];
  const int x0 = std::max(0, static_cast<int>(std::ceil(xlo + 0.5 - 1e-9)));
  const int x1 = std::min(img.cols - 1, static_cast<int>(std::floor(xhi - 0.5 + 1e-9)));
  const int y0 = std::max(0, static_cast<int>(std::ceil(ylo + 0.5 - 1e-9)));
  const int y1 = std::min(img.rows - 1, static_cast<int>(std::floor(yhi - 0.5 + 1e-9)));
  if (x1 < x0 || y1 < y0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

float largestAt(const float* values, size_t count, size_t keep, std::vector<float>& scratch) {
  scratch.resize(2 * count);
  const float* in = values;
  float* out = scratch.data();
  for (const int shift : {23, 15}) {
    std::array<uint32_t, 256> counts{};
    uint32_t top = 0;
    for (size_t q = 0; q < count; ++q) {
      const uint32_t key = std::bit_cast<uint32_t>(in[q]) >> shift & 0xFF;
      ++counts[key];
      top = std::max(top, key);
    }
    uint32_t key = top;
    size_t above = 0;
    for (; above + counts[key] < keep; --key) above += counts[key];
    keep -= above;
    size_t kept = 0;
    for (size_t q = 0; q < count; ++q) {
      out[kept] = in[q];
      kept += (std::bit_cast<uint32_t>(in[q]) >> shift & 0xFF) == key ? 1 : 0;
    }
    in = out;
    count = kept;
    out = scratch.data() + scratch.size() / 2;
  }
  float* chosen = scratch.data() + scratch.size() / 2;
  std::nth_element(chosen, chosen + (count - keep), chosen + count);
  return chosen[count - keep];
}

}  // namespace registration_detail

using namespace registration_detail;

int RegistrationFrame::width() const { return impl_ ? impl_->width : 0; }
int RegistrationFrame::height() const { return impl_ ? impl_->height : 0; }

RegistrationFrame prepareRegistrationFrame(const PixelBuffer& frame) {
  if (!hasPixels(frame, 16)) return {};
  return preparedFrame(frame.width(), frame.height(), [&frame](int factor) { return reducedGray(frame, factor); });
}

RegistrationFrame prepareRegistrationFrame(const LumaPlane& luma) {
  if (luma.empty() || luma.width < 16 || luma.height < 16) return {};
  // A plane whose black and white levels are the same has no picture to speak of: taken as full range.
  const bool ranged = luma.white > luma.black;
  return preparedFrame(luma.width, luma.height, [&luma, ranged](int factor) {
    return blockMean(luma.row(0), luma.bytesPerRow, luma.width, luma.height, factor, ranged ? luma.black : 0,
                     ranged ? luma.white : 255);
  });
}

RegistrationFrame transformRegistrationFrame(const RegistrationFrame& frame, const AffineTransform& transform) {
  const RegistrationFrame::Impl* source = frame.impl();
  if (source == nullptr) return {};
  auto f = std::make_shared<RegistrationFrame::Impl>();
  f->width = source->width;
  f->height = source->height;
  f->factor = source->factor;
  // Output level pixel → frame (bottom-left) → untransformed frame → source level pixel.
  const cv::Matx33d toLevel = frameToLevel(*source, 0);
  const cv::Matx33d back = toLevel * matxOf(invertTransform(transform)) * toLevel.inv();
  const cv::Matx23d map(back(0, 0), back(0, 1), back(0, 2), back(1, 0), back(1, 1), back(1, 2));
  cv::Mat out;
  cv::warpAffine(source->levels[0], out, map, source->levels[0].size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  f->levels.push_back(out);
  buildPyramid(f.get());
  return RegistrationFrame(std::move(f));
}

}  // namespace quorvel::vision
