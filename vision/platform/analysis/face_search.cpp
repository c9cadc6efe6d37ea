#include "analysis/face_search.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include <dlib/image_processing.h>

#include "analysis/analysis_support.h"
#include "frame/cores.h"

namespace quorvel::vision::analysis_detail {

namespace {

using Scanner = dlib::frontal_face_detector::image_scanner_type;
using Pyramid = Scanner::pyramid_type;
using LevelImage = dlib::array2d<unsigned char>;
using Candidates = std::vector<std::pair<double, dlib::rectangle>>;

// The images of the pyramid's levels 1…n, each made from the one above by whichever worker
// searches that level; a worker needing a level's image waits until it is made (or failed).
class LevelImages {
 public:
  explicit LevelImages(unsigned long levels) : images_(levels), state_(levels, State::pending) {}

  // Level `l` (≥ 1) made from level `l − 1`.
  void make(unsigned long l, const dlib::cv_image<unsigned char>& top) {
    try {
      Pyramid pyr;
      if (l == 1) {
        pyr(top, images_[1]);
      } else {
        pyr(waitFor(l - 1), images_[l]);
      }
      settle(l, State::ready);
    } catch (...) {
      settle(l, State::failed);
      throw;
    }
  }

  // Level `l` will not be made (the search has failed).
  void giveUp(unsigned long l) {
    if (l > 0) settle(l, State::failed);
  }

  const LevelImage& waitFor(unsigned long l) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return state_[l] != State::pending; });
    if (state_[l] == State::failed) throw std::runtime_error("face search: a pyramid level could not be made");
    return images_[l];
  }

 private:
  enum class State { pending, ready, failed };

  void settle(unsigned long l, State s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_[l] = s;
    }
    changed_.notify_all();
  }

  std::vector<LevelImage> images_;  // each written once, by its maker, before its state is ready
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> state_;  // guarded by mutex_
};

struct Geometry {
  unsigned long windowWidth;  // the detector's window in cells, padding included
  unsigned long windowHeight;
  unsigned long boxWidth;  // the window without its padding
  unsigned long boxHeight;
  int cellSize;
};

// The first `n` (0…8) lanes of a 256-bit register, for masked loads and stores.
__attribute__((target("avx"))) __m256i tailLanes(long n) {
  static const int32_t pattern[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pattern + 8 - n));
}

// One line of one pass of a separable filter, dlib's arithmetic on 256-bit registers: for every
// column c in [first, last), out[c] = Σ taps[n] · in[c + n · step] (step 1 along a row, the row
// length down a column), added to what `out` holds when `add`. Eight columns at a time with three
// running sums (taps n ≡ 0, 1, 2 mod 3, joined as t + (t2 + t3)), and the last few columns (which
// dlib adds up one at a time with one running sum) together in masked lanes with one running sum:
// exactly the operations and order of dlib's own filter for every output, so every response is
// the same float. The masked lanes read and write nothing outside the plane.
// `Taps` > 0 fixes the filter's length at compile time, so the taps stay in registers across the
// line; 0 takes `tapCount`.
template <long Taps>
__attribute__((target("avx"), always_inline)) inline void filterLine(const float* in, long step, const float* taps,
                                                                     long tapCount, long first, long last, float* out,
                                                                     bool add) {
  const long count = Taps > 0 ? Taps : tapCount;
  long c = first;
  for (; c < last - 7; c += 8) {
    __m256 t = _mm256_setzero_ps(), t2 = _mm256_setzero_ps(), t3 = _mm256_setzero_ps();
    long n = 0;
    for (; n < count - 2; n += 3) {
      t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(in + c + n * step), _mm256_set1_ps(taps[n])));
      t2 = _mm256_add_ps(t2, _mm256_mul_ps(_mm256_loadu_ps(in + c + (n + 1) * step), _mm256_set1_ps(taps[n + 1])));
      t3 = _mm256_add_ps(t3, _mm256_mul_ps(_mm256_loadu_ps(in + c + (n + 2) * step), _mm256_set1_ps(taps[n + 2])));
    }
    for (; n < count; ++n) {
      t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_loadu_ps(in + c + n * step), _mm256_set1_ps(taps[n])));
    }
    t = _mm256_add_ps(t, _mm256_add_ps(t2, t3));
    if (add) t = _mm256_add_ps(t, _mm256_loadu_ps(out + c));
    _mm256_storeu_ps(out + c, t);
  }
  if (c < last) {
    const __m256i lanes = tailLanes(last - c);
    __m256 t = _mm256_setzero_ps();
    for (long n = 0; n < count; ++n) {
      t = _mm256_add_ps(t, _mm256_mul_ps(_mm256_maskload_ps(in + c + n * step, lanes), _mm256_set1_ps(taps[n])));
    }
    if (add) t = _mm256_add_ps(t, _mm256_maskload_ps(out + c, lanes));
    _mm256_maskstore_ps(out + c, lanes, t);
  }
}

// One separable filter over one feature plane (filterLine for every line): the rows pass into
// `scratch`, then the columns pass into `out` (written, or added to). The border of `out` is left
// as it is: the search reads only the area returned.
// `Taps` > 0 fixes both filters' length at compile time (the face detector's are 10 by 10); 0
// takes the lengths given.
template <long Taps>
__attribute__((target("avx"))) void filterPlaneWide(const float* in, long rows, long cols, const float* rowTapsIn,
                                                    long rowTaps, const float* colTapsIn, long colTaps, float* scratch,
                                                    float* out, bool add) {
  const float* rowFilter = rowTapsIn;
  const float* colFilter = colTapsIn;
  // Local copies: the stores into `scratch` and `out` cannot touch them, so they need no reload.
  float rowLocal[Taps > 0 ? Taps : 1];
  float colLocal[Taps > 0 ? Taps : 1];
  if constexpr (Taps > 0) {
    rowTaps = colTaps = Taps;
    std::copy(rowTapsIn, rowTapsIn + Taps, rowLocal);
    std::copy(colTapsIn, colTapsIn + Taps, colLocal);
    rowFilter = rowLocal;
    colFilter = colLocal;
  }
  const long firstRow = colTaps / 2;
  const long firstCol = rowTaps / 2;
  const long lastRow = rows - (colTaps - 1) / 2;
  const long lastCol = cols - (rowTaps - 1) / 2;
  for (long r = 0; r < rows; ++r) {
    filterLine<Taps>(in + r * cols - firstCol, 1, rowFilter, rowTaps, firstCol, lastCol, scratch + r * cols, false);
  }
  for (long r = firstRow; r < lastRow; ++r) {
    filterLine<Taps>(scratch + (r - firstRow) * cols, cols, colFilter, colTaps, firstCol, lastCol, out + r * cols, add);
  }
}

// The frontal face detector's filters: 10 × 10 cells.
constexpr long kDetectorTaps = 10;

bool hasWideRegisters() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}

// A detector's filters over a level's features into `saliency`, as dlib's own filtering does;
// returns the area where the responses are whole. The separable filters run on 256-bit registers
// when `wide` and the processor has them; otherwise, and for a detector whose full filters are the
// cheaper choice, dlib filters.
dlib::rectangle applyFilters(const Scanner::fhog_filterbank& w, const dlib::array<dlib::array2d<float>>& feats,
                             dlib::array2d<float>& saliency, dlib::array2d<float>& scratch, bool wide) {
  const long rows = feats.size() > 0 ? feats[0].nr() : 0;
  const long cols = feats.size() > 0 ? feats[0].nc() : 0;
  // dlib's rule for choosing the separable filters.
  const bool separable = static_cast<double>(w.num_separable_filters()) <=
                         static_cast<double>(w.filters.size()) * std::min(w.filters[0].nr(), w.filters[0].nc()) / 3.0;
  if (!wide || !hasWideRegisters() || !separable || rows == 0 || cols == 0) {
    return dlib::impl::apply_filters_to_fhog(w, feats, saliency);
  }
  saliency.set_size(rows, cols);
  scratch.set_size(rows, cols);
  dlib::rectangle area;
  bool first = true;
  for (unsigned long i = 0; i < w.row_filters.size(); ++i) {
    for (unsigned long j = 0; j < w.row_filters[i].size(); ++j) {
      const auto& rowFilter = w.row_filters[i][j];
      const auto& colFilter = w.col_filters[i][j];
      auto filter = rowFilter.size() == kDetectorTaps && colFilter.size() == kDetectorTaps
                        ? filterPlaneWide<kDetectorTaps>
                        : filterPlaneWide<0>;
      filter(&feats[i][0][0], rows, cols, &rowFilter(0), rowFilter.size(), &colFilter(0), colFilter.size(),
             &scratch[0][0], &saliency[0][0], !first);
      first = false;
      area = dlib::rectangle(rowFilter.size() / 2, colFilter.size() / 2, cols - (rowFilter.size() - 1) / 2 - 1,
                             rows - (colFilter.size() - 1) / 2 - 1);
    }
  }
  if (first) dlib::assign_all_pixels(saliency, 0);
  return area;
}

// One level: its HOG features, each filter of the detector over them, and the places where a
// filter's response reaches its threshold, in the order dlib scans them (rows, then columns).
template <class Image>
void searchLevel(const dlib::frontal_face_detector& detector, const Image& image, unsigned long level,
                 const Geometry& g, bool wide, std::vector<Candidates>& perFilter) {
  const Scanner& scanner = detector.get_scanner();
  const auto& fe = scanner.get_feature_extractor();
  dlib::array<dlib::array2d<float>> feats;
  fe(image, feats, g.cellSize, static_cast<int>(g.windowHeight), static_cast<int>(g.windowWidth));
  Pyramid pyr;
  dlib::array2d<float> saliency, scratch;
  for (unsigned long i = 0; i < detector.num_detectors(); ++i) {
    const auto& w = detector.get_processed_w(i);
    const double thresh = w.w(scanner.get_num_dimensions());
    const dlib::rectangle area = applyFilters(w.get_detect_argument(), feats, saliency, scratch, wide);
    for (long r = area.top(); r <= area.bottom(); ++r) {
      for (long c = area.left(); c <= area.right(); ++c) {
        if (saliency[r][c] >= thresh) {
          dlib::rectangle rect =
              fe.feats_to_image(dlib::centered_rect(dlib::point(c, r), g.boxWidth, g.boxHeight), g.cellSize,
                                static_cast<int>(g.windowHeight), static_cast<int>(g.windowWidth));
          perFilter[i].emplace_back(saliency[r][c], pyr.rect_up(rect, level));
        }
      }
    }
  }
}

}  // namespace

FaceFilterResponses faceFilterResponses(const dlib::frontal_face_detector& detector,
                                        const dlib::cv_image<unsigned char>& image, unsigned long filter,
                                        bool wideRegisters) {
  const Scanner& scanner = detector.get_scanner();
  dlib::array<dlib::array2d<float>> feats;
  scanner.get_feature_extractor()(image, feats, static_cast<int>(scanner.get_cell_size()),
                                  static_cast<int>(scanner.get_fhog_window_height()),
                                  static_cast<int>(scanner.get_fhog_window_width()));
  FaceFilterResponses out;
  dlib::array2d<float> scratch;
  out.area =
      applyFilters(detector.get_processed_w(filter).get_detect_argument(), feats, out.values, scratch, wideRegisters);
  return out;
}

unsigned long faceSearchLevels(const dlib::frontal_face_detector& detector, long width, long height) {
  const Scanner& scanner = detector.get_scanner();
  // The detector's own count: step down while the level stays at least the smallest size.
  unsigned long levels = 0;
  dlib::rectangle rect(0, 0, width - 1, height - 1);
  Pyramid pyr;
  do {
    rect = pyr.rect_down(rect);
    ++levels;
  } while (rect.width() >= scanner.get_min_pyramid_layer_width() &&
           rect.height() >= scanner.get_min_pyramid_layer_height() && levels < scanner.get_max_pyramid_levels());
  return levels;
}

double faceSearchLevelScale(unsigned long level) { return std::pow(5.0 / 6.0, static_cast<double>(level)); }

unsigned usableWorkers(unsigned cap) { return std::max(1u, std::min(static_cast<unsigned>(usableCores()), cap)); }

std::vector<dlib::rect_detection> searchFaces(const dlib::frontal_face_detector& detector,
                                              const dlib::cv_image<unsigned char>& image,
                                              const FaceSearchOptions& options) {
  if (image.nr() == 0 || image.nc() == 0 || detector.num_detectors() == 0) return {};
  const Scanner& scanner = detector.get_scanner();
  unsigned long levels = faceSearchLevels(detector, image.nc(), image.nr());
  if (options.maxLevels > 0) levels = std::min(levels, options.maxLevels);
  const unsigned long filters = detector.num_detectors();
  const unsigned long padding = scanner.get_padding();
  const Geometry g{scanner.get_fhog_window_width(), scanner.get_fhog_window_height(),
                   scanner.get_fhog_window_width() - 2 * padding, scanner.get_fhog_window_height() - 2 * padding,
                   static_cast<int>(scanner.get_cell_size())};

  // found[level][filter]: each level written by the one worker that searched it.
  std::vector<std::vector<Candidates>> found(levels, std::vector<Candidates>(filters));
  LevelImages pyramid(levels);
  std::atomic<unsigned long> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (unsigned long l = next++; l < levels; l = next++) {
      // A level taken is made or given up, never left pending: a worker holding the next level
      // may be waiting for its image.
      if (failed) {
        pyramid.giveUp(l);
        return;
      }
      try {
        if (l == 0) {
          searchLevel(detector, image, 0, g, options.wideRegisters, found[0]);
        } else {
          pyramid.make(l, image);
          searchLevel(detector, pyramid.waitFor(l), l, g, options.wideRegisters, found[l]);
        }
      } catch (...) {
        failed = true;
        throw;
      }
    }
  };
  const unsigned workers = static_cast<unsigned>(std::min<unsigned long>(std::max(1u, options.workers), levels));
  runOnThreads(workers, work);

  // Merged as the detector merges: per filter its candidates of every level, strongest first,
  // then all filters together strongest first, each kept unless it overlaps one already kept.
  std::vector<dlib::rect_detection> all;
  for (unsigned long i = 0; i < filters; ++i) {
    Candidates candidates;
    for (unsigned long l = 0; l < levels; ++l) {
      candidates.insert(candidates.end(), found[l][i].begin(), found[l][i].end());
    }
    std::sort(candidates.rbegin(), candidates.rend(), dlib::impl::compare_pair_rect);
    const double thresh = detector.get_processed_w(i).w(scanner.get_num_dimensions());
    for (const auto& [score, rect] : candidates) {
      dlib::rect_detection d;
      d.detection_confidence = score - thresh;
      d.weight_index = i;
      d.rect = rect;
      all.push_back(d);
    }
  }
  if (filters > 1) std::sort(all.rbegin(), all.rend());
  std::vector<dlib::rect_detection> kept;
  const dlib::test_box_overlap& overlaps = detector.get_overlap_tester();
  for (const dlib::rect_detection& d : all) {
    bool covered =
        std::any_of(kept.begin(), kept.end(), [&](const dlib::rect_detection& k) { return overlaps(k.rect, d.rect); });
    if (!covered) kept.push_back(d);
  }
  return kept;
}

}  // namespace quorvel::vision::analysis_detail
