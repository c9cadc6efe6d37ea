#include "analysis/shape_model_file.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include <dlib/float_details.h>

namespace quorvel::vision::analysis_detail {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::vector<unsigned char> readWhole(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw std::runtime_error("cannot open " + path.string());
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot size " + path.string());
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

// dlib's serialised values, read in order from a byte buffer.
class Decoder {
 public:
  explicit Decoder(const std::vector<unsigned char>& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // An integer: one control byte (size in the low four bits, 0x80 for negative) and `size`
  // little-endian bytes.
  int64_t integer() {
    if (p_ >= end_) fail();
    const unsigned char control = *p_++;
    const unsigned size = control & 0x0F;
    if (size == 0 || size > 8 || (control & 0x70) != 0 || end_ - p_ < static_cast<ptrdiff_t>(size)) fail();
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += size;
    const int64_t magnitude = static_cast<int64_t>(value);
    return (control & 0x80) ? -magnitude : magnitude;
  }

  uint64_t count() {
    const int64_t n = integer();
    if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(end_ - p_)) fail();
    return static_cast<uint64_t>(n);
  }

  float real() {
    const int64_t mantissa = integer();
    const int64_t exponent = integer();
    return static_cast<float>(dlib::float_details(mantissa, static_cast<dlib::int16>(exponent)));
  }

  dlib::matrix<float, 0, 1> column() {
    const int64_t rows = -integer();
    const int64_t cols = -integer();
    // Each value takes at least four bytes (two integers of at least two bytes).
    if (rows < 0 || cols != 1 || rows > (end_ - p_) / 4) fail();
    dlib::matrix<float, 0, 1> m(rows);
    for (int64_t r = 0; r < rows; ++r) m(r) = real();
    return m;
  }

  bool atEnd() const { return p_ == end_; }

  [[noreturn]] static void fail() { throw std::runtime_error("not a shape model of the known format"); }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

dlib::shape_predictor readShapeModel(const std::filesystem::path& path) {
  const std::vector<unsigned char> bytes = readWhole(path);
  Decoder in(bytes);
  if (in.integer() != 1) Decoder::fail();
  const dlib::matrix<float, 0, 1> meanShape = in.column();
  if (meanShape.size() == 0 || meanShape.size() % 2 != 0) Decoder::fail();

  std::vector<std::vector<dlib::impl::regression_tree>> forests(in.count());
  for (auto& forest : forests) {
    forest.resize(in.count());
    for (auto& tree : forest) {
      tree.splits.resize(in.count());
      for (auto& split : tree.splits) {
        split.idx1 = static_cast<unsigned long>(in.integer());
        split.idx2 = static_cast<unsigned long>(in.integer());
        split.thresh = in.real();
      }
      tree.leaf_values.resize(in.count());
      for (auto& leaf : tree.leaf_values) leaf = in.column();
    }
  }

  const uint64_t cascades = in.count();
  if (cascades != forests.size()) Decoder::fail();
  std::vector<std::vector<unsigned long>> anchors(cascades);
  for (auto& level : anchors) {
    level.resize(in.count());
    for (auto& a : level) {
      a = static_cast<unsigned long>(in.integer());
      if (2 * a + 1 >= static_cast<unsigned long>(meanShape.size())) Decoder::fail();
    }
  }
  if (in.count() != cascades) Decoder::fail();
  std::vector<std::vector<dlib::vector<float, 2>>> points(cascades);
  for (size_t i = 0; i < cascades; ++i) {
    points[i].resize(in.count());
    if (points[i].size() != anchors[i].size()) Decoder::fail();
    for (size_t j = 0; j < points[i].size(); ++j) {
      const float dx = in.real();
      const float dy = in.real();
      points[i][j] = dlib::impl::location(meanShape, anchors[i][j]) + dlib::vector<float, 2>(dx, dy);
    }
  }
  if (!in.atEnd()) Decoder::fail();
  return dlib::shape_predictor(meanShape, forests, points);
}

}  // namespace quorvel::vision::analysis_detail
