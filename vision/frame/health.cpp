/*
 * Builds the health record and emits it as JSON: runHealth calls makeHealthResult, which takes the
 * architecture from compile-time macros and the version from uname at run time.
 */
#include "frame/health.h"

#include <sys/utsname.h>

#include <cctype>

namespace quorvel::vision {
namespace {

// The preprocessor keeps one branch, so the value describes the build target, even when the binary
// runs under emulation.
constexpr const char* buildArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "i386";
#elif defined(__riscv)
  return "riscv64";
#elif defined(__powerpc64__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace

std::string threePartVersion(const std::string& release) {
  std::string numbers[3] = {"0", "0", "0"};
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) ++i;
    // A part without digits ends the scan and leaves itself and later parts at "0".
    if (i == start) break;
    // Drop leading zeros so "06" reads as 6, keeping a lone "0".
    size_t firstNonZero = release.find_first_not_of('0', start);
    // For "5.06" the second part starts at index 2 and its first non-zero digit is at 3, giving
    // "5.6.0".
    numbers[part] =
        (firstNonZero == std::string::npos || firstNonZero >= i) ? "0" : release.substr(firstNonZero, i - firstNonZero);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

HealthResult makeHealthResult() {
  HealthResult result;
  result.ok = true;
  result.engine = "quorvel-vision";
  result.version = "1.0.0";
  utsname names{};
  result.macos_version = threePartVersion(::uname(&names) == 0 ? names.release : "");
  result.arch = buildArchitecture();
  result.capabilities = {"roto_matte", "track_object", "track_planar", "stabilize", "face_masks", "face_landmarks"};
  return result;
}

void runHealth(const Flags&) { emitJSON(makeHealthResult()); }

}  // namespace quorvel::vision
