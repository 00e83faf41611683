#include "speedtest/choose_size.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace kst {

namespace {
constexpr double elapsedFloor = 0.001;                    // seconds
constexpr duration sizingHorizon = std::chrono::seconds(1);  // plan no further ahead
}  // namespace

double rateEstimate(std::int64_t size, duration d, duration latency) {
  return static_cast<double>(size) / std::max(seconds(d - latency), elapsedFloor);
}

sizeChoice chooseSize(std::span<const std::int64_t> sizes, std::int64_t current, duration latency, duration remaining,
                      double rate) {
  // Equality does not stop: a smallest upload that just fits is still sent.
  if (static_cast<double>(sizes[0]) / rate + seconds(latency) > seconds(remaining)) return {0, false};

  const std::size_t last = sizes.size() - 1;
  std::size_t top = last;
  if (const auto it = std::find(sizes.begin(), sizes.end(), current); it != sizes.end()) {
    top = std::min(static_cast<std::size_t>(it - sizes.begin()) + 1, last);
  }

  const double budget = rate * std::max(seconds(std::min(remaining, sizingHorizon) - latency), 0.0);
  // Rung 0 is never held against the budget: it is the fallback.
  for (std::size_t i = top; i >= 1; --i) {
    if (static_cast<double>(sizes[i]) <= budget) return {sizes[i], true};
  }
  return {sizes[0], true};
}

}  // namespace kst
