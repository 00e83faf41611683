// Rates in megabits per second, the one arithmetic behind every live reading
// and every result.
#pragma once

#include <cstdint>

#include "runtime/clock.hpp"

namespace kst {

// bytes × 8 ÷ seconds(d) ÷ 1,000,000, in that order; 0 when d is not positive.
constexpr double mbps(std::int64_t bytes, duration d) {
  return d.count() > 0 ? static_cast<double>(bytes) * 8 / seconds(d) / 1'000'000 : 0;
}

}  // namespace kst
