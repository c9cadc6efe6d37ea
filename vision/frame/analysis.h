// Image-analysis requests: person and subject masks, object tracking, face landmarks and image
// registration, each taking BGRA pixel buffers (image_types.h) and answering in the platform's
// conventions so the drivers' conversions apply unchanged:
//   - boxes and points are normalised to [0, 1] with the origin at the BOTTOM-LEFT of the image
//     the request received (to top-left pixels: x_px = x · W, y_px = (1 − y − h) · H);
//   - registration answers are in pixels of the images passed, y up.
// Every answer is a record that says how the request ended; a request on an empty, tiny or flat
// image answers (with no value), it never crashes. Only set-up throws: a missing model file (or
// an unreadable segmentation model) raises VisionError whose text names the file and the
// command that installs it.
//
//   PersonSegmenter person;                        // loads the model once, reused per frame
//   AnalysisAnswer<GrayMask> m = person.personMask(frame);
//   if (m) { m.value->width; m.value->pixels; }    // grey mask at the model's own size
//
//   PersonMatter matter;                           // one per clip: it carries the clip's state
//   AnalysisAnswer<GrayMask> a = matter.personMatte(frame);  // alpha at the frame's size
//
//   ObjectTracker tracker;
//   tracker.track(frame0, seed);                   // the first call primes the tracker
//   AnalysisAnswer<TrackedObject> t = tracker.track(frame1, seed);
//   if (t) { t.value->boundingBox; t.value->confidence; }
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/affine_transform.h"
#include "frame/image_ops.h"
#include "frame/image_types.h"

namespace quorvel::vision {

// A rectangle normalised to the image, origin bottom-left, y up.
struct NormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A point normalised to a reference rectangle (the image, or a face box), origin bottom-left.
struct NormalizedPoint {
  double x = 0;
  double y = 0;
};

// How a request ended.
enum class AnalysisOutcome {
  ok,            // the value is present
  emptyImage,    // no pixels, or fewer than the method needs (a 2 × 2 image, say)
  nothingFound,  // the method ran and found nothing: no person, no subject, a flat image
  lost,          // the tracker lost the object
  notConverged,  // the iterative registration did not converge
  nonFinite,     // the computed answer was not finite
  failed,        // the backend raised an error; AnalysisAnswer::detail holds its text
};

// A short English name of the outcome ("ok", "empty image", "nothing found", ...).
const char* describeOutcome(AnalysisOutcome outcome);

template <typename T>
struct AnalysisAnswer {
  std::optional<T> value;  // present exactly when outcome is ok
  AnalysisOutcome outcome = AnalysisOutcome::failed;
  std::string detail;  // backend text for `failed`, otherwise empty or a short note

  explicit operator bool() const { return value.has_value(); }
};

// ---------------------------------------------------------------------------------------------
// Model files.

// Finds a model file by name: $QUORVEL_MODEL_DIR, then the cache ($XDG_CACHE_HOME or ~/.cache,
// + quorvel/models), then /usr/local/share/quorvel/models and /usr/share/quorvel/models, then
// /usr/share/dlib. Throws VisionError "Model file <name> not found (looked in <dirs>); install it
// with <installCommand>." when none holds it.
std::filesystem::path locateModelFile(const std::string& fileName,
                                      const std::string& installCommand = "scripts/fetch-models");

// The folders locateModelFile searches, in order.
std::vector<std::filesystem::path> modelSearchPath();

inline constexpr const char* kSelfieSegmentationModel = "selfie_segmentation.onnx";
inline constexpr const char* kMeetSegmentationModel = "meet_segmentation.onnx";
inline constexpr const char* kSubjectSegmentationModel = "isnet_fp32.onnx";
inline constexpr const char* kVideoMattingModel = "rvm.onnx";
inline constexpr const char* kFaceShapeModel = "shape_predictor_68_face_landmarks.dat";

// ---------------------------------------------------------------------------------------------
// Person segmentation: a grey mask of the people in the frame (person = 255) at the model's own
// size (the caller scales it by W / mask width, H / mask height). Nothing when no person pixel
// reaches half confidence.

enum class PersonModel {
  selfie,  // 256 × 256, the accurate one
  meet,    // 256 wide × 144 high, faster, for landscape video
};

class PersonSegmenter {
 public:
  // Loads the model; throws VisionError when its file is missing or unreadable.
  explicit PersonSegmenter(PersonModel model = PersonModel::selfie);
  ~PersonSegmenter();
  PersonSegmenter(PersonSegmenter&&) noexcept;
  PersonSegmenter& operator=(PersonSegmenter&&) noexcept;

  AnalysisAnswer<GrayMask> personMask(const PixelBuffer& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Person matte of a video: a recurrent matting network whose state, carried from frame to frame,
// keeps the matte steady and fills in what one frame alone leaves unsure (a held arm, a walker
// half hidden). The network sees the frame reduced (personMatteNetworkSize); its alpha is brought
// to the frame's size by a guided filter whose guide is the frame's own grey levels, so edges
// and hair follow the full-resolution picture. One object serves one clip, frames in order.
//
// A new shot (the first frame, a cut, a frame of another size) starts from an empty state, and
// the network runs on its first frame several times before that frame's answer counts, so a
// shot does not open with the blotchy matte of an unsettled state; the answer's detail then says
// "new shot". A single still is a shot of one frame.

struct PersonMatteOptions {
  // The network's longer side as a share of the frame's, kept within [minNetworkSide,
  // maxNetworkSide] (and never above the frame's own). A quarter is the share the network was
  // made for; the floor keeps people in small frames several cells tall; the ceiling holds 1080p
  // and larger frames at 384 pixels, where two cores matte 1080p at about 11 frames a second (8
  // at 416, under 8 at 480, on a busy machine). Frames of at most smallFramePixels (SD) cost
  // little to decode, encode and bring to size, so they afford the finer minNetworkSideSmall,
  // which narrows their edges by a tenth.
  double networkShare = 0.25;
  int minNetworkSide = 320;
  int minNetworkSideSmall = 384;
  double smallFramePixels = 768.0 * 576.0;
  int maxNetworkSide = 384;
  // Runs of a shot's first frame before its answer counts; the state has settled after three.
  int settlingPasses = 3;
  // A cut: the mean absolute difference of two consecutive frames' grey levels, on 64 × 48
  // thumbnails, above this (0…1). Motion within a shot stays below 0.02 on real footage, a cut
  // between shots is above 0.13.
  double cutDifference = 0.08;
};

// The size the network runs at for a W × H frame: sides multiples of 16 (the network halves the
// picture four times), the aspect ratio kept as closely as that allows.
struct NetworkSize {
  int width = 0;
  int height = 0;
};
NetworkSize personMatteNetworkSize(int width, int height, const PersonMatteOptions& options = {});

class PersonMatter {
 public:
  // Loads the model; throws VisionError when its file is missing or unreadable.
  explicit PersonMatter(PersonMatteOptions options = {});
  ~PersonMatter();
  PersonMatter(PersonMatter&&) noexcept;
  PersonMatter& operator=(PersonMatter&&) noexcept;

  // The alpha of the people in `frame` (person = 255) at the frame's size. Nothing when no pixel
  // reaches one half (outcome nothingFound); the state still carries on.
  AnalysisAnswer<GrayMask> personMatte(const PixelBuffer& frame);

  // Forgets the state: the next frame starts a new shot.
  void restart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Foreground instance mask: the salient subjects of the frame (instances are the connected
// regions of the thresholded saliency map) as one grey mask at the frame's size, subject = 255,
// soft at the edges. Nothing when no instance is found.

struct SubjectSegmenterOptions {
  // Square side the model runs at, rounded to a multiple of 64 (64…1024); smaller is faster and
  // coarser. 1024 is the model's native size; 320 keeps video work to a fraction of a second.
  int inputSize = 320;
  // A region of the mask thresholded at 0.5 counts as an instance when it covers at least this
  // fraction of the frame.
  double minInstanceFraction = 0.002;
};

class SubjectSegmenter {
 public:
  // Loads the model; throws VisionError when its file is missing or unreadable.
  explicit SubjectSegmenter(SubjectSegmenterOptions options = {});
  ~SubjectSegmenter();
  SubjectSegmenter(SubjectSegmenter&&) noexcept;
  SubjectSegmenter& operator=(SubjectSegmenter&&) noexcept;

  AnalysisAnswer<GrayMask> foregroundMask(const PixelBuffer& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Carrying a mask along a video's motion. An expensive mask request need not run on every frame:
// the mask of a keyframe is moved onto each later frame by the dense motion from that frame back
// to the keyframe (always from the keyframe itself, so resampling never piles up). Each carry
// also says how well the keyframe, moved the same way, matches the frame, which tells the caller
// when to run the request again (a cut, new content, motion the flow does not explain).

struct CarriedMask {
  GrayMask mask;          // at the frame's size
  double meanMotion = 0;  // mean displacement back to the keyframe, a fraction of the longer side
  double mismatch = 0;    // mean absolute luma difference (0…1) of the frame and the moved keyframe
};

class MaskCarrier {
 public:
  MaskCarrier();
  ~MaskCarrier();
  MaskCarrier(MaskCarrier&&) noexcept;
  MaskCarrier& operator=(MaskCarrier&&) noexcept;

  // The keyframe and its mask (the mask of any size; it is scaled to the frame).
  void setKeyframe(const PixelBuffer& frame, const GrayMask& mask);
  bool hasKeyframe() const;

  // The keyframe's mask moved onto `frame` (of the keyframe's size). No value without a
  // keyframe, for an empty frame or one of another size.
  AnalysisAnswer<CarriedMask> carry(const PixelBuffer& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Object tracking across the frames of one video, in decoding order.

struct TrackedObject {
  NormalizedRect boundingBox;  // normalised, bottom-left
  float confidence = 0;        // 0…1; falls as the tracked patch stops looking like the seed
};

class ObjectTracker {
 public:
  ObjectTracker();
  ~ObjectTracker();
  ObjectTracker(ObjectTracker&&) noexcept;
  ObjectTracker& operator=(ObjectTracker&&) noexcept;

  // The first call starts tracking `seed` on `frame` and answers the seed with confidence 1.
  // Later calls follow the object into `frame`. When `seed` is the box this tracker last
  // answered, tracking simply goes on. When the caller keeps an earlier answer instead (it did
  // not trust the later ones), the tracker follows from the frame where that box was found; a
  // seed it never answered is taken as the object standing there on the previous frame. The
  // object's look is learnt on good answers (confidence 0.5 or more) and its pace from them; the
  // object is searched for where that pace puts it, more widely the longer it is unseen. An
  // answer off that path is given at most confidence 0.3, and after frames without a good answer
  // one that does not look clearly like the object, or wears other colours than the seed, at most
  // 0.35; such an unsure answer places the box where the object is expected. Long unseen, the
  // object is also searched for off its path, and taken there only when found again the next
  // frame. A lost object gives no value (outcome lost) rather than a
  // made-up box. Frames must keep one size; a size change, an empty frame or a seed outside the
  // image gives no value.
  AnalysisAnswer<TrackedObject> track(const PixelBuffer& frame, const NormalizedRect& seed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Face landmarks on a still image.

// Landmark regions, each a list of points normalised to the face's bounding box (origin at the
// box's bottom-left, y up; points may fall slightly outside [0, 1]). `left…` regions are those
// on the image's left for an upright face. An empty list is a missing region.
struct FaceLandmarkRegions {
  std::vector<NormalizedPoint> faceContour;   // jaw line, image-left ear to image-right ear
  std::vector<NormalizedPoint> leftEye;       // closed outline
  std::vector<NormalizedPoint> rightEye;      // closed outline
  std::vector<NormalizedPoint> leftEyebrow;   // open line, outer to inner end
  std::vector<NormalizedPoint> rightEyebrow;  // open line, inner to outer end
  // Closed outline of the nose: first the nostrils' lower edge, image left to right (its ends
  // are the outline's widest points, its middle the lowest), then up the right side to the
  // bridge and down the left side, ending beside the first point.
  std::vector<NormalizedPoint> nose;
  std::vector<NormalizedPoint> noseCrest;  // bridge, top to tip
  std::vector<NormalizedPoint> outerLips;  // closed outline
  std::vector<NormalizedPoint> innerLips;  // closed outline
};

struct FaceObservation {
  NormalizedRect boundingBox;                    // normalised to the image, bottom-left
  float confidence = 0;                          // detector score mapped to 0…1
  std::optional<FaceLandmarkRegions> landmarks;  // absent when the shape model gave none
};

class FaceLandmarker {
 public:
  // Finds the shape model (throws VisionError when its file is missing) and parses it on a
  // thread of its own, so the parse overlaps the caller's decoding and the face search; an
  // unreadable file is answered by detectFaceLandmarks as outcome failed, the text in `detail`.
  FaceLandmarker();
  ~FaceLandmarker();
  FaceLandmarker(FaceLandmarker&&) noexcept;
  FaceLandmarker& operator=(FaceLandmarker&&) noexcept;

  // Every face found, in detector order (an empty list when there is none, outcome ok). The
  // image is used as stored: no orientation tag applies. The search and the landmarks share the
  // work among up to four of the cores the process may run on.
  AnalysisAnswer<std::vector<FaceObservation>> detectFaceLandmarks(const PixelBuffer& image);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Image registration: the answers' types.

// The shift, in pixels with y up, that carries the reference onto the current image: a feature
// at (x, y) of the reference (bottom-left origin) is at (x + tx, y + ty) in the current image.
struct TranslationAlignment {
  double tx = 0;
  double ty = 0;
};

// A 3 × 3 single-precision matrix: element (r, c) is row r, column c; column c is the vector c_c
// of the mapping (x, y, 1) → c0·x + c1·y + c2, divided by its third component.
struct Matrix3f {
  std::array<float, 9> rowMajor{1, 0, 0, 0, 1, 0, 0, 0, 1};

  float at(int r, int c) const { return rowMajor[static_cast<size_t>(3 * r + c)]; }
  float& at(int r, int c) { return rowMajor[static_cast<size_t>(3 * r + c)]; }
  std::array<float, 3> column(int c) const { return {at(0, c), at(1, c), at(2, c)}; }
};

// ---------------------------------------------------------------------------------------------
// Registration of prepared frames. A frame that takes part in several registrations (against
// the previous frame, against an anchor, then as the next frame's reference) is prepared once:
// its grey levels reduced by a whole factor to at most 400 pixels on the longer side, and a
// pyramid of halvings below that. Regions are views into that pyramid and a warp of the current
// frame is applied inside the registration, so no cropped or warped copy of a frame is made.
// Preparing is independent of any other frame and may run on another thread.
//
//   RegistrationFrame prev = prepareRegistrationFrame(frame0), cur = prepareRegistrationFrame(frame1);
//   auto shift = registerTranslation(prev, cur);
//   auto h = registerHomography(prev, prevRect, cur, curRect, AffineTransform::identity());

class RegistrationFrame {
 public:
  struct Impl;
  RegistrationFrame() = default;
  explicit RegistrationFrame(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  bool empty() const { return impl_ == nullptr; }
  int width() const;  // the frame's own size, pixels
  int height() const;
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;  // copies share the prepared planes
};

// An empty result for an empty buffer or one under 16 pixels on a side. The grey of a BGRA frame is
// 0.299 R + 0.587 G + 0.114 B; a luma plane (a reader's VideoPixels::luma samples) is taken as it
// is, which spares the colour conversion.
RegistrationFrame prepareRegistrationFrame(const PixelBuffer& frame);
RegistrationFrame prepareRegistrationFrame(const LumaPlane& luma);

// As registerTranslation on the two whole frames (same sizes required), at the working scale.
// When something large and busy moves in front of the scene (a box turned by hand over the
// middle of the frame) and the correlation follows it, the shift is taken from the scene instead:
// from blocks of the frame that move together, those near the frame's border counting more.
AnalysisAnswer<TranslationAlignment> registerTranslation(const RegistrationFrame& reference,
                                                         const RegistrationFrame& current);

// As registerTranslation on the crops `referenceRect` and `currentRect` (bottom-left pixels, the
// same size), moved to the origin.
AnalysisAnswer<TranslationAlignment> registerTranslation(const RegistrationFrame& reference,
                                                         const PixelRect& referenceRect,
                                                         const RegistrationFrame& current,
                                                         const PixelRect& currentRect);

// The prepared frame of the picture transformed by `transform` (bottom-left coordinates, the
// frame's own size; black where the transform leaves no picture), resampled at the working scale
// rather than from the full-size frame.
RegistrationFrame transformRegistrationFrame(const RegistrationFrame& frame, const AffineTransform& transform);

// As registerHomography(crop of `reference` to `referenceRect`, crop of the current frame
// transformed by `currentWarp` to `currentRect`), both crops moved to the origin. Rectangles and
// the warp are in the frames' bottom-left pixel coordinates (y up). The alignment is robust:
// pixels that disagree with the dominant motion (a moving object, a nearer surface) drop out, so
// the answer follows the larger, consistent part of the picture. Without a warp of the current
// frame, blocks of the picture that move together also vote, those near the border counting
// more, as in registerTranslation: blocks that clearly move otherwise (a busy object) are left out
// of the answer, unless the alignment carries every block alike, and when the object has pulled
// the alignment well off the winning blocks, the answer is aligned again on them alone.
// Outcome notConverged when the aligned pictures' zero-mean correlation stays below
// `minCorrelation`: the default takes only a clear failure as one; a caller that needs the two to
// be the same view (a frame compared with one seen long before, after the camera has moved
// through a scene with depth) asks for more.
AnalysisAnswer<Matrix3f> registerHomography(const RegistrationFrame& reference, const PixelRect& referenceRect,
                                            const RegistrationFrame& current, const PixelRect& currentRect,
                                            const AffineTransform& currentWarp, double minCorrelation = 0.5);

}  // namespace quorvel::vision
