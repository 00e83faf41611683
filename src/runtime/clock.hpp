// Time for the whole program: one monotonic clock, durations as signed 64-bit
// nanosecond counts.
#pragma once

#include <chrono>
#include <cstdint>

namespace kst {

using clock = std::chrono::steady_clock;
using duration = std::chrono::nanoseconds;
using timePoint = clock::time_point;

static_assert(std::is_same_v<clock::duration, duration>, "the monotonic clock must tick in nanoseconds");

// A duration in seconds: the whole seconds (truncated toward zero) plus the
// remaining nanoseconds over 1e9, so that large durations lose no precision in
// their whole-second part.
constexpr double seconds(duration d) {
  const std::int64_t ns = d.count();
  const std::int64_t q = ns / 1'000'000'000;
  const std::int64_t r = ns - q * 1'000'000'000;
  return static_cast<double>(q) + static_cast<double>(r) / 1e9;
}

}  // namespace kst
