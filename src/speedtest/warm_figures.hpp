// What a worker's warm-up measured, handed to its measurement.
#pragma once

#include <cstdint>

#include "runtime/clock.hpp"

namespace kst {

struct warmFigures {
  duration latency{0};        // the second probe's time, request to end of body
  std::int64_t warmSize = 0;  // the last upload size the ladder reached; 0 for a download
  duration warmTime{0};       // how long that upload took
  timePoint latencyAt{};      // when the second probe began
  timePoint ladderAt{};       // when the first warm-up upload began; unset for a download
};

}  // namespace kst
