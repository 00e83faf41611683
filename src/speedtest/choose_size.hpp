// Upload sizing: the rate estimate of one upload exchange, and the choice of
// the next upload size from that rate and the time left.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/clock.hpp"

namespace kst {

struct sizeChoice {
  std::int64_t size = 0;
  bool more = false;  // false: send no more uploads (size is then 0)
};

// Bytes per second of an exchange of `size` bytes that took `d`, the latency
// taken off; the transfer time never counts as less than 1 ms.
double rateEstimate(std::int64_t size, duration d, duration latency);

// The next upload size. `sizes` is an ascending ladder with at least one
// entry; `current` is the latest request's size. The size climbs at most one
// rung per request but may fall any number, and is the largest that fits the
// rate over min(remaining, 1 s) less the latency; the smallest rung is the
// fallback. Stops once even the smallest rung cannot finish in `remaining`.
sizeChoice chooseSize(std::span<const std::int64_t> sizes, std::int64_t current, duration latency, duration remaining,
                      double rate);

}  // namespace kst
