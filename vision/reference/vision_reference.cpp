#include "reference/vision_reference.h"

namespace quorvel::vision {
namespace {

using reference::CommandReference;
using reference::FieldReference;
using reference::FlagReference;
using reference::ProgramReference;

const char* const kNumberFallback = "the default, exactly as if the flag were absent";

FlagReference startSecFlag() {
  return {"start-sec",
          "SECONDS",
          "number",
          "absent (the start of the movie)",
          "Start of the time window on the movie's timeline; negative values read as 0. Frames before it are decoded "
          "and dropped. Times in the result count from the first frame analysed.",
          "absent"};
}

FlagReference endSecFlag() {
  return {"end-sec",
          "SECONDS",
          "number",
          "absent (the end of the movie)",
          "End of the time window: frames at or after it are not read. Ignored unless it is greater than the start.",
          "absent"};
}

FlagReference maxFramesFlag(const char* value) {
  return {"max-frames",
          "N",
          "integer",
          value,
          "Frames analysed at most; 0 or a negative value reads none (the run then fails with its no-frames message). "
          "Not clamped.",
          kNumberFallback};
}

FlagReference previewFlag(const std::string& drawn) {
  return {"preview",
          "SHEET.png",
          "path",
          "absent (no sheet)",
          "Also writes a PNG contact sheet of " + drawn +
              ", named in the result as preview_path. Written whole beside its place and renamed into it; it may not "
              "be the input.",
          "any text is a path"};
}

FieldReference previewField() {
  return {"preview_path", "string", "", "The --preview text, present only when a sheet was written."};
}

std::vector<FieldReference> spanFields(const std::string& list) {
  return {
      {list + "[].start_frame", "integer", "",
       "First frame (0-based, counting frames analysed) of a stretch whose "
       "confidence is below the threshold."},
      {list + "[].end_frame", "integer", "", "Last frame of the stretch (inclusive)."},
      {list + "[].start_sec", "number", "s", "Time of the first frame of the stretch."},
      {list + "[].end_sec", "number", "s", "Time of the last frame of the stretch."},
      {list + "[].min_confidence", "number", "", "Lowest confidence inside the stretch, 4 decimals."},
  };
}

std::vector<FieldReference> videoFields() {
  return {
      {"width", "integer", "px", "Picture width as displayed (a quarter-turned phone clip reports its upright size)."},
      {"height", "integer", "px", "Picture height as displayed."},
      {"fps", "number", "frames/s", "The movie's nominal frame rate (30 when the file gives none), 4 decimals."},
  };
}

CommandReference health() {
  CommandReference c;
  c.name = "health";
  c.summary = "Report the tool's version, platform and subcommands";
  c.usage = "health";
  c.description =
      "A self-report for the automation host: whether the tool runs at all, which version it is and what "
      "it can do. It reads no flags.";
  c.resultIntro = "One JSON line, keys sorted.";
  c.fields = {
      {"ok", "boolean", "", "Always true."},
      {"engine", "string", "", "\"quorvel-vision\"."},
      {"version", "string", "", "The tool's version, three numbers."},
      {"macos_version", "string", "", "The operating system kernel's release as three numbers (\"6.1.0\")."},
      {"arch", "string", "", "The processor architecture the tool was built for (\"x86_64\", \"arm64\")."},
      {"capabilities", "list of strings", "",
       "The analyses of this build: roto_matte, track_object, track_planar, "
       "stabilize, face_masks, face_landmarks."},
  };
  c.examples = {{"quorvel-vision health",
                 "Prints {\"arch\":\"x86_64\",\"capabilities\":[...],\"engine\":"
                 "\"quorvel-vision\",...} and exits 0."}};
  return c;
}

CommandReference rotoMatte() {
  CommandReference c;
  c.name = "roto-matte";
  c.summary = "Write the person or subject matte of every frame as a movie";
  c.usage =
      "roto-matte --input VIDEO --output MATTE.mov [--mode person|foreground] "
      "[--output-kind luma_matte|prores4444_alpha] [--start-sec S] [--end-sec S] [--feather-px 0..50] "
      "[--choke-px -20..20] [--edge-contrast 0..100] [--temporal-smoothing 0..100] "
      "[--motion-blur-recover 0..100] [--edge-decontaminate true] [--invert true] [--max-frames N] [--preview "
      "SHEET.png]";
  c.description =
      "Finds the person (--mode person) or the foreground subject (any other mode) in every decoded frame, refines "
      "the mask and writes a new movie of the same size and frame times: the matte as a grey picture "
      "(luma_matte: ProRes 422 in a QuickTime movie, H.264 when the output ends in .mp4), or the picture "
      "premultiplied by the matte with the matte as its alpha (prores4444_alpha: ProRes 4444 in a QuickTime "
      "movie).\n\n"
      "The mask is refined frame by frame, or over a window of five frames when --temporal-smoothing or "
      "--motion-blur-recover is above 0.5; then choked, contrasted, feathered and inverted in that order. A frame "
      "where nothing is found gets a black matte. The movie is written beside the output and renamed over it only "
      "when complete; the output may not be the input.";
  const char* zero = "0, as are NaN and text that does not read as a number";
  c.flags = {
      {"input", "VIDEO", "path", "required",
       "The movie to read. Missing or empty: \"Missing required --input "
       "<videoPath>\".",
       ""},
      {"output", "MATTE.mov", "path", "required",
       "The movie to write (.mp4, any case, writes MPEG-4). Missing or "
       "empty: \"Missing required --output <outputPath>\".",
       ""},
      {"mode", "person|foreground", "text", "foreground",
       "\"person\" finds people; any other text finds the "
       "foreground subject. Compared exactly (Person is not person).",
       "any text is valid"},
      {"output-kind", "luma_matte|prores4444_alpha", "text", "luma_matte",
       "\"prores4444_alpha\" writes the picture with the matte as alpha; any other text writes the grey matte.",
       "any text is valid"},
      startSecFlag(),
      endSecFlag(),
      {"feather-px", "0..50", "number", "0",
       "Gaussian blur radius of the matte's edge in pixels, clamped to 0..50; "
       "below 0.05 nothing is blurred.",
       zero},
      {"choke-px", "-20..20", "number", "0",
       "Grows (positive) or shrinks (negative) the matte by this many pixels, "
       "clamped to -20..20.",
       zero},
      {"edge-contrast", "0..100", "number", "0",
       "Hardens the matte's soft edge: contrast 1 + 3 x value/100, "
       "clamped to 0..100.",
       zero},
      {"temporal-smoothing", "0..100", "number", "0",
       "Steadies the matte over two frames each side, weighted by "
       "time and likeness; clamped to 0..100.",
       zero},
      {"motion-blur-recover", "0..100", "number", "0",
       "Keeps the soft, motion-blurred edges of moving parts; "
       "clamped to 0..100.",
       zero},
      {"edge-decontaminate", "true", "boolean", "false",
       "With prores4444_alpha, pulls edge colours toward the nearby "
       "subject so the background does not fringe. True only for "
       "the exact text \"true\" (TRUE is false).",
       "false"},
      {"invert", "true", "boolean", "false",
       "Inverts the matte (the background becomes white). True only for the "
       "exact text \"true\".",
       "false"},
      maxFramesFlag("36000"),
      previewFlag("up to 8 evenly spaced frames with the matte laid over the picture (the rest darkened), read back "
                  "from the movie written"),
  };
  c.resultIntro = "One JSON line, keys sorted, after the movie is complete.";
  c.fields = {
      {"ok", "boolean", "", "True."},
      {"output_path", "string", "", "The --output text as given."},
      {"output_kind", "string", "", "The --output-kind text as given."},
      {"mode", "string", "", "The --mode text as given."},
      videoFields()[0],
      videoFields()[1],
      videoFields()[2],
      {"frame_count", "integer", "", "Frames written."},
      {"duration_sec", "number", "s",
       "The matte's length: the larger of frame_count / fps and the last frame's time "
       "plus one frame, 4 decimals."},
      {"refinement", "object", "", "The refinement as applied, after clamping."},
      {"refinement.choke_px", "number", "px", "--choke-px after clamping, 2 decimals."},
      {"refinement.edge_contrast", "number", "", "--edge-contrast after clamping, 2 decimals."},
      {"refinement.feather_px", "number", "px", "--feather-px after clamping, 2 decimals."},
      {"refinement.temporal_smoothing", "number", "", "--temporal-smoothing after clamping, 2 decimals."},
      {"refinement.motion_blur_recover", "number", "", "--motion-blur-recover after clamping, 2 decimals."},
      {"refinement.edge_decontaminate", "boolean", "", "Whether edge colours were decontaminated."},
      {"refinement.guided_edge_refine", "boolean", "",
       "Whether the mask's edge was refined along the picture's own "
       "edges (on with the five-frame window or edge-decontaminate)."},
      previewField(),
      {"elapsed_ms", "integer", "ms", "Wall-clock time of the run, truncated."},
  };
  c.applying =
      "Import the matte movie above the footage and set the footage's track matte to it: Luma Matte for luma_matte "
      "(white = subject), or use the prores4444_alpha movie directly as a layer (its alpha is the matte, its colours "
      "are premultiplied). Frames keep the source's times, so the matte lines up when both start at the same time; "
      "with --start-sec, place the matte at that time.";
  c.examples = {
      {"quorvel-vision roto-matte --input talk.mp4 --output talk-matte.mov --mode person --feather-px 2",
       "A grey ProRes 422 matte of the speaker with a 2 px soft edge."},
      {"quorvel-vision roto-matte --input dog.mov --output dog.mov.alpha.mov --output-kind prores4444_alpha "
       "--temporal-smoothing 40 --edge-decontaminate true",
       "The dog cut out with its matte as alpha, steadied over neighbouring frames."},
  };
  return c;
}

CommandReference trackObject() {
  CommandReference c;
  c.name = "track-object";
  c.summary = "Follow a box through a movie for position and scale keyframes";
  c.usage =
      "track-object --input VIDEO --box X,Y,W,H [--start-sec S] [--end-sec S] [--max-frames N] "
      "[--lock-scale true] [--scale-smoothing 0..100] [--hold-on-low-confidence true] "
      "[--low-confidence-threshold 0..1] [--preview SHEET.png]";
  c.description =
      "Follows one rectangle, given in the first frame analysed, and reports for every frame its position, size, "
      "centre, a scale relative to the first box and the tracker's confidence. The scale is locked at 100, the raw "
      "box size, or (by default) a smoothed uniform scale that removes the tracker's box breathing. Stretches of "
      "low confidence are listed, and warnings say what to do about them.";
  c.flags = {
      {"input", "VIDEO", "path", "required",
       "The movie to read. Missing or empty: \"Missing required --input "
       "<videoPath>\".",
       ""},
      {"box", "X,Y,W,H", "number list", "required",
       "The object in the first frame: left, top, width, height in pixels from the top-left corner; exactly four "
       "numbers with W > 1 and H > 1 (X and Y may lie outside the picture). Missing: \"Missing required --box "
       "x,y,w,h (top-left pixel coordinates)\"; otherwise wrong: \"Invalid --box format; expected x,y,w,h with w > 1 "
       "and h > 1.\"",
       "pieces that are not numbers are dropped before counting"},
      startSecFlag(),
      endSecFlag(),
      maxFramesFlag("3600"),
      {"lock-scale", "true", "boolean", "false",
       "Reports 100 % scale on every frame. Compared after lower-casing "
       "(TRUE is true; yes and 1 are false).",
       "false"},
      {"scale-smoothing", "0..100", "number", "65",
       "Strength of the scale smoothing, clamped to 0..100; 0 reports "
       "the raw per-axis scales.",
       kNumberFallback},
      {"hold-on-low-confidence", "true", "boolean", "false",
       "On frames below the threshold, keeps the last good position instead of the tracker's guess. Lower-cased "
       "before comparing.",
       "false"},
      {"low-confidence-threshold", "0..1", "number", "0.4", "Confidence below which a frame is low, clamped to 0..1.",
       kNumberFallback},
      previewFlag("up to 8 evenly spaced frames with the tracked box and its centre drawn"),
  };
  c.resultIntro =
      "One JSON line, keys sorted. Positions are pixels from the top-left corner of the picture, y "
      "growing downward.";
  c.fields = videoFields();
  c.fields.insert(c.fields.begin(), {"ok", "boolean", "", "True."});
  std::vector<FieldReference> rest = {
      {"frame_count", "integer", "", "Frames reported (at most --max-frames)."},
      {"lock_scale", "boolean", "", "--lock-scale as read."},
      {"scale_smoothing", "number", "", "The smoothing strength used, 2 decimals."},
      {"held_frames", "integer", "", "Frames whose position was held (with --hold-on-low-confidence)."},
      {"min_confidence", "number", "", "Lowest per-frame confidence, 0 to 1, 4 decimals."},
      {"mean_confidence", "number", "", "Mean per-frame confidence, 4 decimals."},
      {"low_confidence_spans", "list", "", "Stretches of consecutive frames below the threshold."},
  };
  c.fields.insert(c.fields.end(), rest.begin(), rest.end());
  for (const FieldReference& f : spanFields("low_confidence_spans")) c.fields.push_back(f);
  rest = {
      {"warnings", "list of strings", "",
       "Advice for a person: low-confidence stretches, a widely varying raw "
       "scale, frames left unread after --max-frames, flags the subcommand does "
       "not know."},
      {"frames", "list", "", "One record per frame analysed, in order."},
      {"frames[].time_sec", "number", "s", "Time since the first frame analysed (the first is 0), 4 decimals."},
      {"frames[].x", "number", "px", "Left edge of the box, 2 decimals."},
      {"frames[].y", "number", "px", "Top edge of the box, measured down from the top of the picture."},
      {"frames[].width", "number", "px", "Box width."},
      {"frames[].height", "number", "px", "Box height."},
      {"frames[].center_x", "number", "px", "Box centre, x."},
      {"frames[].center_y", "number", "px", "Box centre, y (downward)."},
      {"frames[].scale_x_pct", "number", "%",
       "Horizontal scale to apply: 100 when locked, the smoothed uniform "
       "scale (5 to 500) by default, the raw one with smoothing 0."},
      {"frames[].scale_y_pct", "number", "%", "Vertical scale to apply (equal to scale_x_pct unless raw)."},
      {"frames[].raw_scale_x_pct", "number", "%", "The tracker's box width relative to the first box."},
      {"frames[].raw_scale_y_pct", "number", "%", "The tracker's box height relative to the first box."},
      {"frames[].confidence", "number", "", "The tracker's confidence, 0 to 1 (the first frame is 1), 4 decimals."},
      previewField(),
      {"elapsed_ms", "integer", "ms", "Wall-clock time of the run, truncated."},
  };
  c.fields.insert(c.fields.end(), rest.begin(), rest.end());
  c.applying =
      "To make a layer follow the object: for each frame set the layer's Position keyframe at time_sec (plus the "
      "time the analysed stretch starts in the composition) to (center_x, center_y), with the layer's anchor point "
      "at the point of the layer that should sit on the object's centre; set Scale to (scale_x_pct, scale_y_pct). "
      "Check the frames inside low_confidence_spans by eye, or rerun with --hold-on-low-confidence true.";
  c.examples = {
      {"quorvel-vision track-object --input street.mp4 --box 812,344,96,180",
       "Follows the 96 x 180 box whose top-left corner is at (812, 344) in the first frame."},
      {"quorvel-vision track-object --input street.mp4 --box 812,344,96,180 --lock-scale true "
       "--hold-on-low-confidence true --max-frames 10000",
       "Position only, held through dropouts, for up to 10000 frames."},
  };
  return c;
}

CommandReference trackPlanar() {
  CommandReference c;
  c.name = "track-planar";
  c.summary = "Follow the four corners of a flat region for corner-pin keyframes";
  c.usage =
      "track-planar --input VIDEO --corners ULX,ULY,URX,URY,LLX,LLY,LRX,LRY [--start-sec S] [--end-sec S] "
      "[--max-frames N] [--preview SHEET.png]";
  c.description =
      "Given the four corners of a planar region (a screen, a sign, a poster) in the first frame analysed, follows "
      "them through the movie and reports per frame the corner positions, a confidence and the method that produced "
      "them. Each frame's candidate quads are checked for shape and appearance; when none passes, the previous quad "
      "is held and the frame counts as corrected.";
  c.flags = {
      {"input", "VIDEO", "path", "required",
       "The movie to read. Missing or empty: \"Missing required --input "
       "<videoPath>\".",
       ""},
      {"corners", "ULX,ULY,URX,URY,LLX,LLY,LRX,LRY", "number list", "required",
       "Upper-left, upper-right, lower-left and lower-right corners in pixels from the top-left of the first frame; "
       "any other count: \"Invalid --corners; expected 8 comma-separated numbers: ulx,uly,urx,ury,llx,lly,lrx,lry.\"",
       "pieces that are not numbers are dropped before counting"},
      startSecFlag(),
      endSecFlag(),
      maxFramesFlag("3600"),
      previewFlag("up to 8 evenly spaced frames with the tracked quad drawn (a dot on its upper-left corner)"),
  };
  c.resultIntro = "One JSON line, keys sorted. Corners are [x, y] pixels from the top-left corner, y downward.";
  c.fields = {{"ok", "boolean", "", "True."}};
  for (const FieldReference& f : videoFields()) c.fields.push_back(f);
  std::vector<FieldReference> rest = {
      {"frame_count", "integer", "", "Frames reported (at most --max-frames)."},
      {"min_confidence", "number", "", "Lowest per-frame confidence, 4 decimals."},
      {"mean_confidence", "number", "", "Mean per-frame confidence, 4 decimals."},
      {"outlier_frames_corrected", "integer", "", "Frames where no candidate passed and the previous quad was held."},
      {"low_confidence_spans", "list", "", "Stretches of consecutive frames with confidence below 0.55."},
  };
  c.fields.insert(c.fields.end(), rest.begin(), rest.end());
  for (const FieldReference& f : spanFields("low_confidence_spans")) c.fields.push_back(f);
  rest = {
      {"warnings", "list of strings", "",
       "Advice for a person: corrected frames, low-confidence stretches, frames "
       "left unread after --max-frames, flags the subcommand does not know."},
      {"frames", "list", "", "One record per frame analysed, in order."},
      {"frames[].time_sec", "number", "s", "Time since the first frame analysed (the first is 0), 4 decimals."},
      {"frames[].upper_left", "[x, y]", "px", "Upper-left corner."},
      {"frames[].upper_right", "[x, y]", "px", "Upper-right corner."},
      {"frames[].lower_left", "[x, y]", "px", "Lower-left corner."},
      {"frames[].lower_right", "[x, y]", "px", "Lower-right corner."},
      {"frames[].confidence", "number", "",
       "How well the region still looks like the first frame's, 0.1 to 0.99 "
       "(the first frame is 1)."},
      {"frames[].method", "string", "",
       "anchor (the first frame, or registered straight to it), reanchored (to the "
       "first frame after a held or translated frame), incremental (from the "
       "previous frame), translated or translation (shift only), held (the previous "
       "quad kept)."},
      {"frames[].max_corner_step_px", "number", "px", "The largest corner movement since the previous frame."},
      previewField(),
      {"elapsed_ms", "integer", "ms", "Wall-clock time of the run, truncated."},
  };
  c.fields.insert(c.fields.end(), rest.begin(), rest.end());
  c.applying =
      "Apply a Corner Pin effect to the layer to be placed and key its Upper Left, Upper Right, Lower Left and Lower "
      "Right points at each frame's time_sec from the four corners (the layer's own corners then land on them). The "
      "corners are in the footage's pixels: when the pinned layer is a different size, the effect still maps its "
      "corners onto these points. Inspect frames inside low_confidence_spans and those with method held.";
  c.examples = {{"quorvel-vision track-planar --input lobby.mp4 --corners 410,220,980,240,400,610,990,640",
                 "Tracks the poster whose corners are at those eight coordinates in the first frame."}};
  return c;
}

CommandReference stabilize() {
  CommandReference c;
  c.name = "stabilize";
  c.summary = "Measure camera shake and print per-frame shift, roll and zoom to remove it";
  c.usage =
      "stabilize --input VIDEO [--smoothness 1..100] [--method smooth_motion|no_motion] "
      "[--stabilize-rotation false] [--auto-scale false] [--max-scale-pct 100..160] [--start-sec S] "
      "[--end-sec S] [--max-frames N] [--preview SHEET.png]";
  c.description =
      "Measures the camera's path frame by frame, decides a smooth target path (smooth_motion: the trend of the path "
      "with the shake removed; no_motion: a locked-off camera) and prints for every frame the shift and roll that "
      "move the frame from where the camera was to where it should have been, with one zoom that hides the "
      "uncovered borders and figures of how much shake was removed. It writes no video.\n\n"
      "Only the first --max-frames frames (3600 by default: one minute at 60 fps) are analysed; pass a larger value "
      "for longer clips, and compare frame_count with the clip's length.";
  c.flags = {
      {"input", "VIDEO", "path", "required",
       "The movie to read. Missing or empty: \"Missing required --input "
       "<videoPath>\".",
       ""},
      {"smoothness", "1..100", "number", "50", "How long a stretch of the path is smoothed; clamped to 1..100.",
       kNumberFallback},
      {"method", "smooth_motion|no_motion", "text", "smooth_motion",
       "Lower-cased; \"no_motion\" locks the camera, any other text smooths its motion (the result's method says "
       "which ran).",
       "smooth_motion"},
      {"stabilize-rotation", "false", "text", "on",
       "Off only for the exact text \"false\": then no roll is corrected "
       "and rotation_deg is 0. A bare flag, TRUE or FALSE leave it on.",
       "on"},
      {"auto-scale", "false", "text", "on",
       "Off only for the exact text \"false\": then scale_pct is 100 and the "
       "borders may show.",
       "on"},
      {"max-scale-pct", "100..160", "number", "125",
       "The largest zoom recommended; below 100 reads as 100, 160 or "
       "more (and NaN) as 160.",
       kNumberFallback},
      startSecFlag(),
      endSecFlag(),
      maxFramesFlag("3600"),
      previewFlag("up to 8 evenly spaced frames, each beside its corrected version (grey: the frames are read as "
                  "brightness)"),
  };
  c.resultIntro =
      "One JSON line, keys sorted. Shifts are pixels of the movie's picture, x to the right, y downward; "
      "angles are degrees, positive clockwise on screen.";
  c.fields = {{"ok", "boolean", "", "True."}};
  for (const FieldReference& f : videoFields()) c.fields.push_back(f);
  std::vector<FieldReference> rest = {
      {"frame_count", "integer", "", "Frames analysed (at most --max-frames)."},
      {"smoothness", "number", "", "The smoothness used, after clamping."},
      {"method", "string", "", "smooth_motion or no_motion, as run."},
      {"recommended_scale_pct", "number", "%",
       "The zoom, about the frame's centre, that hides every uncovered "
       "border plus a small margin; the same on every frame, 2 decimals."},
      {"scale_clamped", "boolean", "", "True when the zoom needed exceeds --max-scale-pct: some border then shows."},
      {"max_shift_px", "number", "px", "hypot of the largest |position_dx| and the largest |position_dy|."},
      {"raw_shake_rms_px", "number", "px",
       "The shake of the camera's measured path: RMS of the path about its "
       "linear trend."},
      {"residual_jitter_rms_px", "number", "px",
       "The shake expected after correction: measured_residual_rms_px for "
       "no_motion; for smooth_motion the larger of that and the RMS of the "
       "smoothed target path about its trend. Basis of "
       "shake_reduction_pct."},
      {"shake_reduction_pct", "number", "%",
       "(1 - residual_jitter_rms_px / raw_shake_rms_px) x 100, within 0..100; "
       "0 for a still clip."},
      {"homography_refined_frames", "integer", "", "Frames whose shift was refined by a perspective fit."},
      {"anchor_refined_frames", "integer", "",
       "Frames whose position was corrected against an anchor frame, which "
       "stops drift."},
      {"measured_residual_rms_px", "number", "px",
       "The motion left between corrected keyframes, measured on the "
       "pictures themselves after applying the corrections (about 30 "
       "keyframes over the clip)."},
      {"residual_roll_rms_deg", "number", "degrees", "The roll left between corrected keyframes, 4 decimals."},
      {"frames", "list", "", "One correction per frame analysed, in order."},
      {"frames[].time_sec", "number", "s", "Time since the first frame analysed (the first is 0), 4 decimals."},
      {"frames[].position_dx", "number", "px", "Horizontal shift, positive to the right."},
      {"frames[].position_dy", "number", "px", "Vertical shift, positive downward."},
      {"frames[].rotation_deg", "number", "degrees",
       "Roll correction about the frame's centre, positive clockwise "
       "on screen."},
      {"frames[].scale_pct", "number", "%", "recommended_scale_pct, repeated on every frame."},
      previewField(),
      {"elapsed_ms", "integer", "ms", "Wall-clock time of the run, truncated."},
  };
  c.fields.insert(c.fields.end(), rest.begin(), rest.end());
  c.applying =
      "A frame's correction is, in this order: rotate the frame about its centre by rotation_deg, shift it by "
      "(position_dx, position_dy), then scale it about the centre by scale_pct. A point p of the frame, with c the "
      "frame's centre (width / 2, height / 2), s = scale_pct / 100 and R the rotation, lands at:\n\n"
      "  p' = c + s * (R * (p - c) + (position_dx, position_dy))\n\n"
      "On a layer whose transform scales and rotates about its anchor point and then moves it to its position, set "
      "the anchor point to c, Rotation to rotation_deg, Scale to scale_pct, and Position to c + s * (position_dx, "
      "position_dy): the shift is scaled with the picture. Keying Position to c + (position_dx, position_dy) instead "
      "leaves (s - 1) times every shift as new motion. Alternatively, apply Position and Rotation in a precomposition "
      "and the Scale to the precomposition's layer.";
  c.examples = {
      {"quorvel-vision stabilize --input walk.mp4", "Smooths the camera's motion over the first 3600 frames."},
      {"quorvel-vision stabilize --input tripod.mov --method no_motion --max-scale-pct 110 --max-frames 100000",
       "Locks the camera in place over the whole clip, zooming at most 10 %."},
  };
  return c;
}

CommandReference faceLandmarks() {
  CommandReference c;
  c.name = "face-landmarks";
  c.summary = "List every face of a photo with its box and named points";
  c.usage = "face-landmarks --input IMAGE [--preview MARKED.png]";
  c.description =
      "Decodes one still image (PNG, JPEG or any format the media library reads; the orientation tag "
      "is not applied) and lists every face, largest first, with its box and named points for placing "
      "nulls or effects. An image without a face ends with status 2.";
  c.flags = {
      {"input", "IMAGE", "path", "required",
       "The image. Missing or empty: \"Missing required --input "
       "<image_path>\".",
       ""},
      previewFlag("the photo with every face's box and named points drawn"),
  };
  c.resultIntro =
      "One JSON line, keys sorted. Points are objects {\"x\":...,\"y\":...} in pixels from the "
      "top-left corner of the image, y downward. Left and right are as seen in the image: left_eye is the eye with the "
      "smaller "
      "x (the person's own right eye).";
  c.fields = {
      {"ok", "boolean", "", "True."},
      {"width", "integer", "px", "Image width."},
      {"height", "integer", "px", "Image height."},
      {"face_count", "integer", "", "Faces found."},
      {"faces", "list", "", "One entry per face, the largest box first."},
      {"faces[].face_box", "object", "px", "The face's box: x, y (its top-left corner), width, height."},
      {"faces[].face_box.x", "number", "px", "Left edge."},
      {"faces[].face_box.y", "number", "px", "Top edge, measured down from the top of the image."},
      {"faces[].face_box.width", "number", "px", "Box width."},
      {"faces[].face_box.height", "number", "px", "Box height."},
      {"faces[].left_eye", "point", "px", "Centre of the eye on the image's left, 2 decimals; absent when not found."},
      {"faces[].right_eye", "point", "px", "Centre of the eye on the image's right."},
      {"faces[].eye_radius", "number", "px",
       "Half an eye outline's width, averaged over the eyes found (0 when "
       "none)."},
      {"faces[].nose_center", "point", "px", "Centre of the nose outline."},
      {"faces[].nose_left", "point", "px", "Leftmost point of the nose."},
      {"faces[].nose_right", "point", "px", "Rightmost point of the nose."},
      {"faces[].nose_width", "number", "px", "Distance from nose_left to nose_right."},
      {"faces[].lips_center", "point", "px", "Centre of the outer lip outline."},
      {"faces[].mouth_left", "point", "px", "Left corner of the mouth."},
      {"faces[].mouth_right", "point", "px", "Right corner of the mouth."},
      {"faces[].mouth_width", "number", "px", "Distance between the mouth's corners."},
      {"faces[].jaw_left", "point", "px", "The jaw's angle on the image's left."},
      {"faces[].jaw_right", "point", "px", "The jaw's angle on the image's right."},
      {"faces[].cheek_left", "point", "px", "The face's outline beside the left cheekbone."},
      {"faces[].cheek_right", "point", "px", "The face's outline beside the right cheekbone."},
      {"faces[].chin", "point", "px", "The lowest point of the face's outline."},
      previewField(),
      {"elapsed_ms", "integer", "ms", "Wall-clock time of the run, truncated."},
  };
  c.applying =
      "Place a null at each point (Position = (x, y)) in a composition the size of the image, with the "
      "image at its natural size and position; effects that take a point (a lens flare, a blur centre) take "
      "these values directly. Widths and eye_radius size masks and effects.";
  c.examples = {{"quorvel-vision face-landmarks --input portrait.jpg", "Prints every face, largest first."}};
  return c;
}

CommandReference faceMasks() {
  CommandReference c;
  c.name = "face-masks";
  c.summary = "Write a grey PNG mask of one region of a portrait";
  c.usage =
      "face-masks --input IMAGE --output MASK.png [--target skin|subject|face|eyes|lips|teeth|eyebrows|nose|hair] "
      "[--feather auto|PIXELS] [--invert true] [--exclude-inner-mouth false] [--preview MASKED.png]";
  c.description =
      "Finds the faces (and, for some targets, the person) in one still image and writes an 8-bit grey PNG of the "
      "same size, white where the region is: subject (the person), skin, face, eyes, lips, teeth, eyebrows, nose or "
      "hair. Every face is drawn into the one mask. A target that needs a face, in an image without one, ends with "
      "status 2. The PNG is written beside the output and renamed into place; the output may not be the input.";
  c.flags = {
      {"input", "IMAGE", "path", "required",
       "The image. Missing or empty: \"Missing required --input "
       "<image_path>\".",
       ""},
      {"output", "MASK.png", "path", "required",
       "The PNG to write; missing folders are made. Missing or empty: "
       "\"Missing required --output <mask.png>\".",
       ""},
      {"target", "NAME", "text", "skin",
       "Lower-cased, then one of subject, skin, face, eyes, lips, teeth, eyebrows, "
       "nose, hair; anything else fails with \"Invalid --target ...\".",
       "the error above"},
      {"feather", "auto|PIXELS", "text", "auto",
       "Blur radius of the mask's edge: a number of pixels 0 or more (0: none), or auto, which picks a radius from "
       "the target and the largest face (eyes, eyebrows, nose 0.004 x face size within 1.5..8; lips, teeth 0.003 x "
       "within 1..5; skin 0.0025 x within 1.5..6; face 0.002 x within 1..4; hair and subject none).",
       "auto (also for negative numbers, empty text, undefined and null)"},
      {"invert", "true", "boolean", "false", "Inverts the mask. Lower-cased before comparing (TRUE is true).", "false"},
      {"exclude-inner-mouth", "false", "text", "true",
       "For lips: any text but false (after lower-casing) cuts the "
       "mouth opening out of the lips.",
       "true"},
      previewFlag("the photo with the mask laid over it (the rest darkened)"),
  };
  c.resultIntro = "One JSON line, keys sorted, after the PNG is in place.";
  c.fields = {
      {"ok", "boolean", "", "True."},
      {"target", "string", "", "The target, lower-cased."},
      {"width", "integer", "px", "Image and mask width."},
      {"height", "integer", "px", "Image and mask height."},
      {"face_count", "integer", "", "Faces found (0 for subject, which looks for none)."},
      {"mask_coverage_pct", "number", "%",
       "The mask's mean whiteness: the sum of its values over width x height x "
       "255, x 100, 2 decimals."},
      {"output_path", "string", "", "The --output text as given."},
      previewField(),
      {"elapsed_ms", "integer", "ms", "Wall-clock time of the run, truncated."},
  };
  c.applying =
      "Import the PNG above the photo and use it as the photo's (or an adjustment layer's) Luma Matte: "
      "white is the region. It has the photo's size, so both line up at the same position and scale.";
  c.examples = {
      {"quorvel-vision face-masks --input portrait.jpg --output skin.png", "The skin of every face, softly feathered."},
      {"quorvel-vision face-masks --input portrait.jpg --output lips.png --target lips --feather 0",
       "The lips with a hard edge, the mouth opening cut out."},
  };
  return c;
}

ProgramReference makeVisionReference() {
  ProgramReference p;
  p.program = "quorvel-vision";
  p.version = QUORVEL_VERSION;
  p.summary = "one analysis of a movie or photo per run, answered as one JSON line";
  p.description =
      "Each run performs one analysis, named by its subcommand, on one input movie or still image and prints "
      "exactly one JSON object on one line on standard output, then ends: the answer, or {\"error\":...,\"ok\":false} "
      "when the run failed. Nothing else is written, except for the help and version texts. Results are shaped for "
      "a compositing application: pixels from the top-left corner, per-frame records keyed by time, warnings "
      "written for a person.";
  p.commands = {health(), rotoMatte(), trackObject(), trackPlanar(), stabilize(), faceMasks(), faceLandmarks()};
  p.sections = {
      {"Flags",
       "Flags follow the subcommand as --name value pairs. A flag followed by nothing or by another --flag reads as "
       "true; a value may begin with a single dash (--choke-px -5). The last of a repeated flag wins; other words "
       "are ignored. There is no --name=value form: --input=clip.mp4 is a flag named \"input=clip.mp4\", and a "
       "missing required flag's message then says \"(use --input clip.mp4)\".\n\n"
       "A number must be the whole text in C notation (1.5, -2, 1e3). A value that does not read falls back as "
       "each flag says, usually to its default, silently; flags a subcommand does not read are ignored, and "
       "track-object and track-planar name them in their warnings."},
      {"Coordinates and times",
       "Every position in flags and results is in pixels of the picture as displayed, from its top-left corner, x to "
       "the right and y downward. Angles are degrees, positive clockwise on screen. Times are seconds since the "
       "first frame analysed, rounded to 4 decimals; elapsed_ms is the run's wall-clock time."},
      {"Errors",
       "A failure prints {\"error\":\"<message>\",\"ok\":false}: validation messages name the flag and its expected "
       "form; failures during the work read \"<subcommand> failed: <reason>\". When a face is needed and none is "
       "found the line is {\"error\":\"No face found in the visible image.\",\"error_code\":\"no_face_detected\","
       "\"faces\":0,\"ok\":false}."},
      {"Help",
       "quorvel-vision help, quorvel-vision --help and quorvel-vision SUBCOMMAND --help print these texts; "
       "quorvel-vision --version prints the version. They are the only answers that are not a JSON line."},
  };
  p.exitStatuses = {
      {0, "Success: the result line (also for help and version)."},
      {1, "Failure: the error line."},
      {2, "No face found (face-landmarks, face-masks): the no-face error line."},
  };
  p.seeAlso = {"quorvel-voice", "QuorvelSetup"};
  return p;
}

}  // namespace

const reference::ProgramReference& visionReference() {
  static const reference::ProgramReference program = makeVisionReference();
  return program;
}

}  // namespace quorvel::vision
