#include "analysis/shape_model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <dlib/float_details.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/revision.h>
#include <dlib/simd.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace quorvel::vision::analysis_detail {

namespace {

namespace fs = std::filesystem;
using Sha256 = std::array<uint8_t, 32>;

// 02: the header carries a CRC-32 of the payload.
constexpr char kMagic[8] = {'Q', 'V', 'S', 'H', 'P', 'K', '0', '2'};
constexpr uint32_t kEndianMark = 0x01020304;

struct PackHeader {
  char magic[8];
  uint32_t endianMark;
  uint32_t headerBytes;
  uint64_t sourceSize;
  int64_t sourceMtimeNs;
  uint8_t sourceSha256[32];
  uint32_t landmarks;  // points of the shape
  uint32_t cascades;
  uint32_t trees;         // per cascade
  uint32_t splits;        // per tree; a tree has splits + 1 leaves
  uint32_t features;      // feature pixels per cascade
  uint32_t payloadCrc32;  // of every byte after the header: a damaged pack is never used
  uint64_t payloadBytes;
};
static_assert(sizeof(PackHeader) % 8 == 0);

struct Split {
  uint32_t idx1;
  uint32_t idx2;
  float thresh;
};

// Offsets (in bytes from the start of the pack) of the arrays that follow the header.
struct Layout {
  size_t initialShape, anchors, deltas, splits, leaves, end;
};

Layout layoutOf(const PackHeader& h) {
  const size_t shape = 2ull * h.landmarks;
  const size_t features = static_cast<size_t>(h.cascades) * h.features;
  const size_t trees = static_cast<size_t>(h.cascades) * h.trees;
  Layout l{};
  l.initialShape = sizeof(PackHeader);
  l.anchors = l.initialShape + shape * sizeof(float);
  l.deltas = l.anchors + features * sizeof(uint32_t);
  l.splits = l.deltas + features * 2 * sizeof(float);
  l.leaves = l.splits + trees * h.splits * sizeof(Split);
  l.end = l.leaves + trees * (h.splits + 1ull) * shape * sizeof(float);
  return l;
}

[[noreturn]] void notAShapeModel() { throw std::runtime_error("not a shape model of the known format"); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A model file is read only when it is a regular file, opened without blocking: a FIFO in its
// place would otherwise wait for a writer forever.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

std::vector<unsigned char> readWhole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot size " + path.string());
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " is not a regular file");
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot read " + path.string());
    done += static_cast<size_t>(n);
  }
  return bytes;
}

uint32_t payloadCrc32Of(const unsigned char* pack, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t at = sizeof(PackHeader); at < size;) {
    const size_t chunk = std::min<size_t>(size - at, 1u << 30);
    crc = crc32(crc, pack + at, static_cast<uInt>(chunk));
    at += chunk;
  }
  return static_cast<uint32_t>(crc);
}

Sha256 sha256Of(const unsigned char* data, size_t size) {
  struct ShaFree {
    void operator()(AVSHA* sha) const { av_free(sha); }
  };
  std::unique_ptr<AVSHA, ShaFree> sha(av_sha_alloc());
  if (!sha || av_sha_init(sha.get(), 256) < 0) throw std::runtime_error("SHA-256 unavailable");
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t at = 0; at < size; at += kChunk) {
    av_sha_update(sha.get(), data + at, std::min(kChunk, size - at));
  }
  Sha256 digest{};
  av_sha_final(sha.get(), digest.data());
  return digest;
}

struct SourceStamp {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
};

SourceStamp stampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot open " + path.string());
  return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// dlib's serialised values, read in order from a byte buffer.
class Decoder {
 public:
  explicit Decoder(const std::vector<unsigned char>& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // An integer: one control byte (size in the low four bits, 0x80 for negative) and `size`
  // little-endian bytes.
  int64_t integer() {
    if (p_ >= end_) notAShapeModel();
    const unsigned char control = *p_++;
    const unsigned size = control & 0x0F;
    if (size == 0 || size > 8 || (control & 0x70) != 0 || end_ - p_ < static_cast<ptrdiff_t>(size)) notAShapeModel();
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += size;
    const int64_t magnitude = static_cast<int64_t>(value);
    return (control & 0x80) ? -magnitude : magnitude;
  }

  uint64_t count() {
    const int64_t n = integer();
    if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(end_ - p_)) notAShapeModel();
    return static_cast<uint64_t>(n);
  }

  float real() {
    const int64_t mantissa = integer();
    const int64_t exponent = integer();
    return static_cast<float>(dlib::float_details(mantissa, static_cast<dlib::int16>(exponent)));
  }

  // A column vector of floats, appended to `out`; returns its length.
  uint64_t column(std::vector<float>& out) {
    const int64_t rows = -integer();
    const int64_t cols = -integer();
    // Each value takes at least four bytes (two integers of at least two bytes).
    if (rows < 0 || cols != 1 || rows > (end_ - p_) / 4) notAShapeModel();
    for (int64_t r = 0; r < rows; ++r) out.push_back(real());
    return static_cast<uint64_t>(rows);
  }

  bool atEnd() const { return p_ == end_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

void put(std::vector<unsigned char>& out, size_t at, const void* data, size_t bytes) {
  std::memcpy(out.data() + at, data, bytes);
}

// Decodes dlib's file (mean shape, forests, anchors, offsets, in that order) into a pack.
std::vector<unsigned char> packOf(const std::vector<unsigned char>& bytes, const SourceStamp& stamp,
                                  const Sha256& sha) {
  Decoder in(bytes);
  if (in.integer() != 1) notAShapeModel();
  std::vector<float> initial;
  const uint64_t shapeSize = in.column(initial);
  if (shapeSize == 0 || shapeSize % 2 != 0) notAShapeModel();

  std::vector<Split> splits;
  std::vector<float> leaves;
  const uint64_t cascades = in.count();
  uint64_t trees = 0, splitsPerTree = 0;
  for (uint64_t c = 0; c < cascades; ++c) {
    const uint64_t n = in.count();
    if (c == 0) trees = n;
    if (n != trees || n == 0) notAShapeModel();
    for (uint64_t t = 0; t < trees; ++t) {
      const uint64_t s = in.count();
      if (c == 0 && t == 0) splitsPerTree = s;
      if (s != splitsPerTree || s == 0) notAShapeModel();
      for (uint64_t i = 0; i < s; ++i) {
        Split split{};
        const int64_t a = in.integer(), b = in.integer();
        if (a < 0 || b < 0 || a > UINT32_MAX || b > UINT32_MAX) notAShapeModel();
        split.idx1 = static_cast<uint32_t>(a);
        split.idx2 = static_cast<uint32_t>(b);
        split.thresh = in.real();
        splits.push_back(split);
      }
      if (in.count() != s + 1) notAShapeModel();
      for (uint64_t i = 0; i <= s; ++i) {
        if (in.column(leaves) != shapeSize) notAShapeModel();
      }
    }
  }

  if (in.count() != cascades) notAShapeModel();
  std::vector<uint32_t> anchors;
  uint64_t features = 0;
  for (uint64_t c = 0; c < cascades; ++c) {
    const uint64_t n = in.count();
    if (c == 0) features = n;
    if (n != features) notAShapeModel();
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t a = in.integer();
      if (a < 0 || 2 * static_cast<uint64_t>(a) + 1 >= shapeSize) notAShapeModel();
      anchors.push_back(static_cast<uint32_t>(a));
    }
  }
  if (in.count() != cascades) notAShapeModel();
  std::vector<float> deltas;
  for (uint64_t c = 0; c < cascades; ++c) {
    if (in.count() != features) notAShapeModel();
    for (uint64_t i = 0; i < 2 * features; ++i) deltas.push_back(in.real());
  }
  if (!in.atEnd()) notAShapeModel();
  for (const Split& s : splits) {
    if (s.idx1 >= features || s.idx2 >= features) notAShapeModel();
  }

  PackHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.endianMark = kEndianMark;
  h.headerBytes = sizeof(PackHeader);
  h.sourceSize = stamp.size;
  h.sourceMtimeNs = stamp.mtimeNs;
  std::memcpy(h.sourceSha256, sha.data(), sha.size());
  h.landmarks = static_cast<uint32_t>(shapeSize / 2);
  h.cascades = static_cast<uint32_t>(cascades);
  h.trees = static_cast<uint32_t>(trees);
  h.splits = static_cast<uint32_t>(splitsPerTree);
  h.features = static_cast<uint32_t>(features);
  const Layout l = layoutOf(h);
  h.payloadBytes = l.end - sizeof(PackHeader);
  std::vector<unsigned char> pack(l.end);
  put(pack, 0, &h, sizeof h);
  put(pack, l.initialShape, initial.data(), initial.size() * sizeof(float));
  put(pack, l.anchors, anchors.data(), anchors.size() * sizeof(uint32_t));
  put(pack, l.deltas, deltas.data(), deltas.size() * sizeof(float));
  put(pack, l.splits, splits.data(), splits.size() * sizeof(Split));
  put(pack, l.leaves, leaves.data(), leaves.size() * sizeof(float));
  h.payloadCrc32 = payloadCrc32Of(pack.data(), pack.size());
  put(pack, 0, &h, sizeof h);
  return pack;
}

// The pack's header when the bytes hold a whole, consistent pack; null otherwise.
const PackHeader* validHeader(const unsigned char* data, size_t size) {
  if (size < sizeof(PackHeader)) return nullptr;
  const auto* h = reinterpret_cast<const PackHeader*>(data);
  if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->endianMark != kEndianMark ||
      h->headerBytes != sizeof(PackHeader)) {
    return nullptr;
  }
  // Bounds far above any trained model (68 points, 15 cascades of 500 trees of depth 4 here) that
  // keep every size in the layout well inside 64 bits.
  if (h->landmarks == 0 || h->cascades == 0 || h->trees == 0 || h->splits == 0 || h->features == 0 ||
      h->landmarks > 1024 || h->cascades > 64 || h->trees > 4096 || h->splits > 1023 || h->features > 8192) {
    return nullptr;
  }
  const Layout l = layoutOf(*h);
  if (l.end != size || h->payloadBytes != size - sizeof(PackHeader)) return nullptr;
  // Any changed byte (a bad disk, a stray write) shows here, before the trees are walked.
  if (payloadCrc32Of(data, size) != h->payloadCrc32) return nullptr;
  const auto* anchors = reinterpret_cast<const uint32_t*>(data + l.anchors);
  for (size_t i = 0; i < static_cast<size_t>(h->cascades) * h->features; ++i) {
    if (anchors[i] >= h->landmarks) return nullptr;
  }
  const auto* splits = reinterpret_cast<const Split*>(data + l.splits);
  for (size_t i = 0; i < static_cast<size_t>(h->cascades) * h->trees * h->splits; ++i) {
    if (splits[i].idx1 >= h->features || splits[i].idx2 >= h->features) return nullptr;
  }
  return h;
}

// A read-only mapping of a whole file, unmapped with its owner.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  // Nothing unless the path holds a regular file (opened without blocking, so a FIFO in its
  // place is passed over, and the pack rebuilt over it).
  static std::unique_ptr<Mapping> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* data = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // Every page is used by the first face; populating them now costs less than faulting.
      data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    ::close(fd);
    if (data == MAP_FAILED) return nullptr;
    auto m = std::make_unique<Mapping>();
    m->data_ = data;
    m->size_ = static_cast<size_t>(st.st_size);
    return m;
  }

  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Writes the pack beside its final name and renames it into place, so a reader never sees half
// a pack. False when the cache cannot be written.
bool writePack(const std::vector<unsigned char>& pack, const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string name = ".";
  name += path.filename().string();
  name += ".partial-";
  name += std::to_string(::getpid());
  const fs::path partial = path.parent_path() / name;
  {
    File file(std::fopen(partial.c_str(), "wb"));
    if (!file) return false;
    const bool written = std::fwrite(pack.data(), 1, pack.size(), file.get()) == pack.size();
    if (std::fclose(file.release()) != 0 || !written) {
      fs::remove(partial, ec);
      return false;
    }
  }
  fs::rename(partial, path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return false;
  }
  return true;
}

}  // namespace

struct ShapeModel::State {
  ShapeModelOrigin origin = ShapeModelOrigin::inMemory;
  std::unique_ptr<Mapping> mapping;  // the pack, when mapped
  std::vector<unsigned char> owned;  // the pack, when built for this run
  const PackHeader* header = nullptr;
  const Split* splits = nullptr;
  const float* leaves = nullptr;
  dlib::matrix<float, 0, 1> initialShape;
  std::vector<std::vector<unsigned long>> anchors;          // per cascade
  std::vector<std::vector<dlib::vector<float, 2>>> deltas;  // per cascade

  void bind(const unsigned char* data) {
    header = reinterpret_cast<const PackHeader*>(data);
    const Layout l = layoutOf(*header);
    const PackHeader& h = *header;
    const auto* initial = reinterpret_cast<const float*>(data + l.initialShape);
    initialShape.set_size(2 * h.landmarks);
    for (uint32_t i = 0; i < 2 * h.landmarks; ++i) initialShape(i) = initial[i];
    const auto* a = reinterpret_cast<const uint32_t*>(data + l.anchors);
    const auto* d = reinterpret_cast<const float*>(data + l.deltas);
    anchors.assign(h.cascades, {});
    deltas.assign(h.cascades, {});
    for (uint32_t c = 0; c < h.cascades; ++c) {
      anchors[c].assign(a + static_cast<size_t>(c) * h.features, a + static_cast<size_t>(c + 1) * h.features);
      deltas[c].resize(h.features);
      for (uint32_t i = 0; i < h.features; ++i) {
        const float* p = d + 2 * (static_cast<size_t>(c) * h.features + i);
        deltas[c][i] = dlib::vector<float, 2>(p[0], p[1]);
      }
    }
    splits = reinterpret_cast<const Split*>(data + l.splits);
    leaves = reinterpret_cast<const float*>(data + l.leaves);
  }
};

ShapeModel::ShapeModel() = default;
ShapeModel::~ShapeModel() = default;
ShapeModel::ShapeModel(ShapeModel&&) noexcept = default;
ShapeModel& ShapeModel::operator=(ShapeModel&&) noexcept = default;

ShapeModelOrigin ShapeModel::origin() const { return state_ ? state_->origin : ShapeModelOrigin::inMemory; }
unsigned long ShapeModel::numParts() const { return state_ && state_->header ? state_->header->landmarks : 0; }

namespace {

// sum[k] += leaf[k], eight at a time: the compiler cannot tell the two apart, so it would add
// one float at a time. Each element still gets its leaves added in the same order.
void addLeaf(float* sum, const float* leaf, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    dlib::simd8f a, b;
    a.load(sum + k);
    b.load(leaf + k);
    (a + b).store(sum + k);
  }
  for (; k < n; ++k) sum[k] += leaf[k];
}

}  // namespace

dlib::full_object_detection ShapeModel::operator()(const dlib::cv_image<unsigned char>& image,
                                                   const dlib::rectangle& box) const {
  if (!state_ || !state_->header) return dlib::full_object_detection(box);
  const State& s = *state_;
  const PackHeader& h = *s.header;
  const size_t shapeSize = 2ull * h.landmarks;
  // The cascade of dlib's predictor: at each level the feature pixels are read around the
  // current shape, and every tree of the level adds the leaf its splits lead to.
  dlib::matrix<float, 0, 1> current = s.initialShape;
  std::vector<float> pixels;
  for (uint32_t c = 0; c < h.cascades; ++c) {
    dlib::impl::extract_feature_pixel_values(image, box, current, s.initialShape, s.anchors[c], s.deltas[c], pixels);
    for (uint32_t t = 0; t < h.trees; ++t) {
      const size_t tree = static_cast<size_t>(c) * h.trees + t;
      const Split* split = s.splits + tree * h.splits;
      uint32_t i = 0;
      while (i < h.splits) {
        const Split& at = split[i];
        i = pixels[at.idx1] - pixels[at.idx2] > at.thresh ? 2 * i + 1 : 2 * i + 2;
      }
      const float* leaf = s.leaves + (tree * (h.splits + 1ull) + (i - h.splits)) * shapeSize;
      addLeaf(&current(0), leaf, shapeSize);
    }
  }
  const dlib::point_transform_affine toImage = dlib::impl::unnormalizing_tform(box);
  std::vector<dlib::point> parts(h.landmarks);
  for (uint32_t i = 0; i < h.landmarks; ++i) parts[i] = toImage(dlib::impl::location(current, i));
  return dlib::full_object_detection(box, parts);
}

fs::path shapeModelPackPath(const fs::path& source, const fs::path& cacheDir) {
  return cacheDir / (source.filename().string() + ".pack");
}

ShapeModel loadShapeModel(const fs::path& source, const fs::path& cacheDir) {
  auto state = std::make_unique<ShapeModel::State>();
  const SourceStamp stamp = stampOf(source);
  const fs::path packPath = shapeModelPackPath(source, cacheDir);

  std::optional<Sha256> sourceSha;
  std::vector<unsigned char> sourceBytes;
  if (std::unique_ptr<Mapping> mapped = Mapping::open(packPath)) {
    if (const PackHeader* h = validHeader(mapped->data(), mapped->size())) {
      bool current = h->sourceSize == stamp.size && h->sourceMtimeNs == stamp.mtimeNs;
      if (!current && h->sourceSize == stamp.size) {
        // Touched, perhaps not changed: the content decides.
        sourceBytes = readWhole(source);
        sourceSha = sha256Of(sourceBytes.data(), sourceBytes.size());
        current = std::memcmp(sourceSha->data(), h->sourceSha256, sourceSha->size()) == 0;
      }
      if (current && h->sourceMtimeNs != stamp.mtimeNs) {
        // The same content under a new time: the pack is stamped again so later runs skip the hash.
        std::vector<unsigned char> restamped(mapped->data(), mapped->data() + mapped->size());
        reinterpret_cast<PackHeader*>(restamped.data())->sourceMtimeNs = stamp.mtimeNs;
        writePack(restamped, packPath);
      }
      if (current) {
        state->origin = ShapeModelOrigin::mapped;
        state->bind(mapped->data());
        state->mapping = std::move(mapped);
        ShapeModel model;
        model.state_ = std::move(state);
        return model;
      }
    }
  }

  if (sourceBytes.empty()) {
    sourceBytes = readWhole(source);
    sourceSha = sha256Of(sourceBytes.data(), sourceBytes.size());
  }
  state->owned = packOf(sourceBytes, stamp, *sourceSha);
  sourceBytes = {};
  state->origin = writePack(state->owned, packPath) ? ShapeModelOrigin::rebuilt : ShapeModelOrigin::inMemory;
  state->bind(state->owned.data());
  ShapeModel model;
  model.state_ = std::move(state);
  return model;
}

namespace {

constexpr char kDetectorMagic[8] = {'Q', 'V', 'F', 'D', 'E', 'T', '0', '1'};

// Header of the detector's copy: magic, dlib's version, the payload's size and SHA-256.
struct DetectorHeader {
  char magic[8];
  uint32_t dlibVersion;
  uint32_t reserved;
  uint64_t payloadBytes;
  uint8_t payloadSha256[32];
};

constexpr uint32_t kDlibVersion = DLIB_MAJOR_VERSION * 10000 + DLIB_MINOR_VERSION * 100 + DLIB_PATCH_VERSION;

std::optional<dlib::frontal_face_detector> readDetector(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::vector<unsigned char> bytes;
  try {
    bytes = readWhole(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.size() < sizeof(DetectorHeader)) return std::nullopt;
  DetectorHeader h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, kDetectorMagic, sizeof kDetectorMagic) != 0 || h.dlibVersion != kDlibVersion ||
      h.payloadBytes != bytes.size() - sizeof h) {
    return std::nullopt;
  }
  const unsigned char* payload = bytes.data() + sizeof h;
  const Sha256 sha = sha256Of(payload, h.payloadBytes);
  if (std::memcmp(sha.data(), h.payloadSha256, sha.size()) != 0) return std::nullopt;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(payload), h.payloadBytes));
    dlib::frontal_face_detector detector;
    dlib::deserialize(detector, in);
    if (detector.num_detectors() == 0) return std::nullopt;
    return detector;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

dlib::frontal_face_detector loadFrontalFaceDetector(const fs::path& cacheDir) {
  const fs::path path = cacheDir / "frontal_face_detector.pack";
  if (std::optional<dlib::frontal_face_detector> cached = readDetector(path)) return std::move(*cached);
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  std::ostringstream out;
  dlib::serialize(detector, out);
  const std::string payload = out.str();
  DetectorHeader h{};
  std::memcpy(h.magic, kDetectorMagic, sizeof kDetectorMagic);
  h.dlibVersion = kDlibVersion;
  h.payloadBytes = payload.size();
  const Sha256 sha = sha256Of(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::memcpy(h.payloadSha256, sha.data(), sha.size());
  std::vector<unsigned char> bytes(sizeof h + payload.size());
  std::memcpy(bytes.data(), &h, sizeof h);
  std::memcpy(bytes.data() + sizeof h, payload.data(), payload.size());
  writePack(bytes, path);
  return detector;
}

}  // namespace quorvel::vision::analysis_detail
