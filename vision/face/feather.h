// The feather of a face mask: an explicit radius in pixels or automatic (by target and face size).
#pragma once

#include <optional>
#include <string>

namespace quorvel::vision {

struct FeatherMode {
  bool isAuto = true;
  double radius = 0;  // pixels, when not automatic (may be NaN: no feather)
};

// Absent, empty after trimming, "auto", "undefined", "null", a negative number or text that is
// not a number → auto; a number x ≥ 0 → explicit(x). Trimmed of white space and newlines and
// lowercased first.
FeatherMode parseFeatherMode(const std::optional<std::string>& text);

// A target's automatic feather: this fraction of the face size, within [min, max]. A fraction of
// 0 means the target is never feathered automatically.
struct AutoFeather {
  double fraction = 0;
  double min = 0;
  double max = 0;
};

// The blur radius: explicit x → x when x ≥ 0, else 0 (NaN gives 0); auto → the target's
// automatic feather of the face size F.
double featherRadius(const FeatherMode& mode, const AutoFeather& automatic, double faceSize);

}  // namespace quorvel::vision
