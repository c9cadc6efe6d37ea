// Splits a per-pixel loop into bands run side by side on the processor cores this process may
// use (its affinity mask, at most 8). Each band writes only its own part of the output, so the
// result is the same as one pass in order. Bands no thread can be made for run on the caller's.
//
//   forEachBand(height, [&](int y0, int y1) { for (int y = y0; y < y1; ++y) ... });
//   runSideBySide([&] { a = boxBlurFloat2D(...); }, [&] { b = boxBlurFloat2D(...); });
#pragma once

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "frame/cores.h"

namespace quorvel::vision {

template <class Fn>
void forEachBand(int count, Fn&& fn, int minBand = 32) {
  const int bands = std::clamp(count / std::max(minBand, 1), 1, std::min(usableCores(), 8));
  if (bands <= 1) {
    fn(0, count);
    return;
  }
  std::vector<std::jthread> helpers;
  helpers.reserve(static_cast<size_t>(bands - 1));
  auto bandStart = [&](int b) { return static_cast<int>(static_cast<long long>(count) * b / bands); };
  // The bands no thread could be made for are done here, after the first.
  int started = 1;
  for (; started < bands; ++started) {
    try {
      helpers.emplace_back([&fn, s = bandStart(started), e = bandStart(started + 1)] { fn(s, e); });
    } catch (const std::system_error&) {
      noteThreadsUnavailable();
      break;
    }
  }
  fn(0, bandStart(1));
  if (started < bands) fn(bandStart(started), count);
}

// Runs two independent pieces of work at once when a second core is available.
template <class First, class Second>
void runSideBySide(First&& first, Second&& second) {
  if (usableCores() < 2) {
    first();
    second();
    return;
  }
  std::jthread helper;
  try {
    helper = std::jthread([&first] { first(); });
  } catch (const std::system_error&) {
    noteThreadsUnavailable();
    first();
  }
  second();
}

}  // namespace quorvel::vision
