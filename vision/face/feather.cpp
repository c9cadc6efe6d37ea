/*
 * Reads a feather setting from text into a mode, then turns that mode, with a target's automatic
 * settings and the face size, into a blur radius in pixels.
 */
#include "face/feather.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "frame/flags.h"
#include "frame/text.h"

namespace quorvel::vision {

FeatherMode parseFeatherMode(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string t = asciiLowercase(*text);
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  t.erase(t.begin(), std::find_if_not(t.begin(), t.end(), isSpace));
  t.erase(std::find_if_not(t.rbegin(), t.rend(), isSpace).base(), t.end());
  if (t.empty() || t == "auto" || t == "undefined" || t == "null") return {};
  std::optional<double> x = parseNumber(t);
  if (!x) return {};
  if (*x < 0) return {};
  return {false, *x};  // NaN is not below 0: an explicit NaN, which feathers nothing
}

double featherRadius(const FeatherMode& mode, const AutoFeather& automatic, double F) {
  if (!mode.isAuto) return mode.radius >= 0 ? mode.radius : 0;
  // Tested before the clamp, which would otherwise raise a zero fraction to min.
  if (automatic.fraction == 0) return 0;
  // With fraction 0.02, min 2 and max 12, F = 300 gives 6 and F = 50 gives 2.
  return std::clamp(automatic.fraction * F, automatic.min, automatic.max);
}

}  // namespace quorvel::vision
