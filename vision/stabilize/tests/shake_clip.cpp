/*
 * Produces test clips whose camera motion is known, by having ffmpeg slide and turn a window over
 * a photo or movie, and computes the same motion as numbers. One recipe feeds both halves: the
 * window's path is written as text that ffmpeg evaluates at each frame, and is evaluated again in
 * C++ for the truth. The two have to stay the same formula, or tests would compare a clip with
 * motion it doesn't contain. The filter graph and encoder choice are shared by the photo and the
 * movie variant, and no state is kept between calls.
 */
#include "stabilize/tests/shake_clip.h"

#include <cmath>
#include <sstream>

#include "support/media.h"

namespace quorvel::testing {

namespace {

std::string number(double v) {
  std::ostringstream out;
  // Seventeen significant digits carry a double through text without loss, so ffmpeg computes with
  // the same amplitudes and frequencies as offsetAt.
  out.precision(17);
  out << v;
  return out.str();
}

// The same formula as text for ffmpeg's expression evaluator and as a value here.
std::string offsetExpression(int base, double pan, const std::vector<ShakeWave>& waves) {
  // With base 300, pan 0 and one wave {8, 0.5, 0} the result is 300+round(0*n+8*sin(n*0.5+0)); n
  // is ffmpeg's frame counter, which starts at 0 like the loop in shakeTruth.
  std::string sum = number(pan) + "*n";
  for (const ShakeWave& w : waves)
    sum += "+" + number(w.amp) + "*sin(n*" + number(w.freq) + "+" + number(w.phase) + ")";
  return std::to_string(base) + "+round(" + sum + ")";
}

double offsetAt(int base, double pan, const std::vector<ShakeWave>& waves, int n) {
  double sum = pan * n;
  for (const ShakeWave& w : waves) sum += w.amp * std::sin(n * w.freq + w.phase);
  // Rounding the sum to whole pixels has to match the expression text, because the crop moves in
  // whole pixels.
  return base + std::round(sum);
}

}  // namespace

ShakeTruth shakeTruth(const ShakeRecipe& recipe) {
  ShakeTruth truth;
  double prevX = 0, prevY = 0, prevA = 0;
  double firstX = offsetAt(recipe.baseX, recipe.panX, recipe.wavesX, 0);
  double firstY = offsetAt(recipe.baseY, recipe.panY, recipe.wavesY, 0);
  for (int n = 0; n < recipe.frames; ++n) {
    double x = offsetAt(recipe.baseX, recipe.panX, recipe.wavesX, n);
    double y = offsetAt(recipe.baseY, recipe.panY, recipe.wavesY, n);
    double a = recipe.rollAmp * std::sin(recipe.rollFreq * n);
    // Corner differences stand in for centre differences here, since the window keeps its size and
    // the half-size cancels out.
    truth.anchorX.push_back(std::cos(a) * (firstX - x) - std::sin(a) * (firstY - y));
    truth.anchorY.push_back(std::sin(a) * (firstX - x) + std::cos(a) * (firstY - y));
    double ix = 0, iy = 0, ir = 0;
    // Frame 0 has no predecessor. Without this test the zero start values of prevX and prevY would
    // show up as a jump of about baseX and baseY.
    if (n > 0) {
      // The window moved by (x − prevX, y − prevY); the picture moves the other way, turned.
      double dx = prevX - x;
      double dy = prevY - y;
      ix = std::cos(a) * dx - std::sin(a) * dy;
      iy = std::sin(a) * dx + std::cos(a) * dy;
      ir = (a - prevA) * 180 / M_PI;
    }
    truth.incX.push_back(ix);
    truth.incY.push_back(iy);
    truth.incRot.push_back(ir);
    // The test on n keeps back() from being called on an empty vector at frame 0.
    truth.cumX.push_back((n ? truth.cumX.back() : 0) + ix);
    truth.cumY.push_back((n ? truth.cumY.back() : 0) + iy);
    truth.cumRot.push_back((n ? truth.cumRot.back() : 0) + ir);
    prevX = x;
    prevY = y;
    prevA = a;
  }
  return truth;
}

namespace {

// The window's corner is given for the turned window; the crop before the turn is that window.
std::string shakeGraph(const ShakeRecipe& recipe) {
  bool rolls = recipe.rollAmp != 0;
  // The margin widens the window on both sides and moves its corner back by the same amount, so
  // the centre stays put: 640 × 480 with margin 16 is cropped as 672 × 512.
  int margin = rolls ? recipe.rollMargin : 0;
  int windowW = recipe.width + 2 * margin;
  int windowH = recipe.height + 2 * margin;
  // Converting to rgb24 first lets the crop start at odd pixels, which subsampled chroma would not
  // represent; yuv420p comes back only at the end.
  std::string graph = "format=rgb24,scale=" + std::to_string(recipe.photoWidth) + ":" +
                      std::to_string(recipe.photoHeight) + ",crop=w=" + std::to_string(windowW) +
                      ":h=" + std::to_string(windowH) + ":x='" +
                      offsetExpression(recipe.baseX - margin, recipe.panX, recipe.wavesX) + "':y='" +
                      offsetExpression(recipe.baseY - margin, recipe.panY, recipe.wavesY) + "':exact=1";
  if (rolls) {
    // The turned picture keeps the enlarged size, and the second crop, given no position, takes
    // its centre. That cuts off the corners the turn left empty.
    graph += ",rotate=a='" + number(recipe.rollAmp) + "*sin(n*" + number(recipe.rollFreq) +
             ")':ow=" + std::to_string(windowW) + ":oh=" + std::to_string(windowH) +
             ":bilinear=1,crop=" + std::to_string(recipe.width) + ":" + std::to_string(recipe.height);
  }
  return graph + ",format=yuv420p";
}

std::vector<std::string> shakeEncoding(const ShakeRecipe& recipe) {
  // In libx264 a quantizer of 0 is lossless.
  if (recipe.lossless) return {"-c:v", "libx264", "-preset", "veryfast", "-qp", "0", "-pix_fmt", "yuv420p"};
  return defaultClipEncoding();
}

}  // namespace

std::filesystem::path makeShakeClip(const std::filesystem::path& dir, const std::string& fileName,
                                    const std::filesystem::path& photo, const ShakeRecipe& recipe) {
  return makeClipFromPhoto(dir, fileName, photo, recipe.frames, recipe.fps, shakeGraph(recipe), shakeEncoding(recipe));
}

// The window stays inside the picture: horizontally the corner is at least 80 − 16 − 19 = 45, and
// the same room is left on the right.
ShakeRecipe stillCameraRecipe() {
  ShakeRecipe recipe;
  recipe.width = 640;
  recipe.height = 480;
  recipe.frames = 150;
  recipe.photoWidth = 800;
  recipe.photoHeight = 600;
  recipe.baseX = 80;
  recipe.baseY = 60;
  recipe.wavesX = {{14, 0.41, 0}, {5, 1.37, 0}};
  recipe.wavesY = {{10, 0.27, 1}, {4, 1.9, 0}};
  recipe.rollAmp = 0.012;
  recipe.rollFreq = 0.33;
  return recipe;
}

std::filesystem::path makeShakeClipFromMovie(const std::filesystem::path& dir, const std::string& fileName,
                                             const std::filesystem::path& movie, const ShakeRecipe& recipe) {
  std::filesystem::path out = dir / fileName;
  std::vector<std::string> args = {"-i",  movie.string(),    "-frames:v", std::to_string(recipe.frames),
                                   "-vf", shakeGraph(recipe)};
  std::vector<std::string> encoding = shakeEncoding(recipe);
  args.insert(args.end(), encoding.begin(), encoding.end());
  args.push_back(out.string());
  runFfmpeg(args);
  return out;
}

}  // namespace quorvel::testing
