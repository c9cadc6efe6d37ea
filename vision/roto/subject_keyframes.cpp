/*
 * next() decides per frame between carrying and runModel(), the only place that replaces the
 * keyframe and restarts the count, so carried masks are never themselves carried further.
 */
#include "roto/subject_keyframes.h"

#include <utility>

namespace quorvel::vision {

KeyframedSubjectMasks::KeyframedSubjectMasks(SubjectSegmenter& segmenter, SubjectKeyframeOptions options)
    : segmenter_(segmenter), options_(options) {}

AnalysisAnswer<GrayMask> KeyframedSubjectMasks::runModel(const PixelBuffer& frame) {
  ++modelRuns_;
  sinceKeyframe_ = 0;
  AnalysisAnswer<GrayMask> answer = segmenter_.foregroundMask(frame);
  keyHasSubject_ = answer.value.has_value();
  // A frame without a subject is a keyframe too: the frames after it carry its empty mask.
  carrier_.setKeyframe(frame, keyHasSubject_ ? *answer.value : GrayMask::create(1, 1, 0));
  return answer;
}

AnalysisAnswer<GrayMask> KeyframedSubjectMasks::next(const PixelBuffer& frame) {
  // With interval 6, the count reaches 1 to 5 on carried frames and the sixth runs the model; an
  // interval of 1 or less runs it every time.
  if (!carrier_.hasKeyframe() || ++sinceKeyframe_ >= options_.interval) return runModel(frame);
  AnalysisAnswer<CarriedMask> carried = carrier_.carry(frame);
  if (!carried || carried.value->mismatch > options_.maxMismatch ||
      carried.value->meanMotion > options_.maxMeanMotion) {
    return runModel(frame);
  }
  // Tested only after the carry, so a changed picture can still trigger the model; the 1×1
  // placeholder mask is never returned.
  if (!keyHasSubject_) return AnalysisAnswer<GrayMask>{std::nullopt, AnalysisOutcome::nothingFound, {}};
  return AnalysisAnswer<GrayMask>{std::move(carried.value->mask), AnalysisOutcome::ok, {}};
}

}  // namespace quorvel::vision
