#include "face/feather.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "frame/flags.h"

namespace quorvel::vision {

FeatherMode parseFeatherMode(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string t = *text;
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  t.erase(t.begin(), std::find_if_not(t.begin(), t.end(), isSpace));
  t.erase(std::find_if_not(t.rbegin(), t.rend(), isSpace).base(), t.end());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t.empty() || t == "auto" || t == "undefined" || t == "null") return {};
  std::optional<double> x = parseNumber(t);
  if (!x) return {};
  if (*x < 0) return {};
  return {false, *x};  // NaN is not below 0: an explicit NaN, which feathers nothing
}

double featherRadius(const FeatherMode& mode, const std::string& target, double F) {
  if (!mode.isAuto) return mode.radius >= 0 ? mode.radius : 0;
  auto within = [&](double fraction, double lo, double hi) { return std::clamp(fraction * F, lo, hi); };
  if (target == "eyes" || target == "eyebrows" || target == "nose") return within(0.004, 1.5, 8);
  if (target == "lips" || target == "teeth") return within(0.003, 1, 5);
  if (target == "skin") return within(0.0025, 1.5, 6);
  if (target == "face") return within(0.002, 1, 4);
  return 0;
}

}  // namespace quorvel::vision
