// What one run returns: the figures of a measurement, or why there are none.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/error.hpp"
#include "speedtest/latency_figures.hpp"

namespace kst {

// With `err` set the four numbers are zero.
struct runResult {
  std::int64_t bytes = 0;
  std::int64_t connections = 0;
  error err;
  double seconds = 0;
  double mbps = 0;
  // Only a successful run with config.latency set reports latency.
  std::optional<latencyReport> latency{};
};

}  // namespace kst
