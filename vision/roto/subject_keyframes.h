// Subject masks of a video at a fraction of the subject model's cost. The model runs on a
// keyframe; the frames after it take the keyframe's mask carried along the motion (MaskCarrier
// of frame/analysis.h) until the interval is up, or sooner when the carry stops explaining the
// picture: a cut or new content (the moved keyframe no longer matches the frame) or a large
// motion. A frame that gets no carry runs the model and becomes the next keyframe.
//
//   KeyframedSubjectMasks masks(segmenter);
//   for each frame: AnalysisAnswer<GrayMask> m = masks.next(frame);   // frame size, or none
#pragma once

#include <cstdint>

#include "frame/analysis.h"

namespace quorvel::vision {

struct SubjectKeyframeOptions {
  // Frames from one model run to the next at most. The model costs about forty carries.
  int interval = 6;
  // Mean absolute luma difference (0…1) between a frame and the moved keyframe above which the
  // carry is not trusted: past what noise and soft shading leave after a good flow.
  double maxMismatch = 0.045;
  // Mean motion back to the keyframe, as a fraction of the frame's longer side, above which the
  // model runs again (the subject has moved enough to change its outline).
  double maxMeanMotion = 0.06;
};

class KeyframedSubjectMasks {
 public:
  explicit KeyframedSubjectMasks(SubjectSegmenter& segmenter, SubjectKeyframeOptions options = {});

  // The frame's subject mask at the frame's size; no value when the model (on a keyframe)
  // found no subject.
  AnalysisAnswer<GrayMask> next(const PixelBuffer& frame);

  int64_t modelRuns() const { return modelRuns_; }

 private:
  AnalysisAnswer<GrayMask> runModel(const PixelBuffer& frame);

  SubjectSegmenter& segmenter_;
  SubjectKeyframeOptions options_;
  MaskCarrier carrier_;
  bool keyHasSubject_ = false;
  int sinceKeyframe_ = 0;
  int64_t modelRuns_ = 0;
};

}  // namespace quorvel::vision
