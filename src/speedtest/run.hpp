// One speed test in one direction.
#pragma once

#include <cstdint>
#include <functional>

#include "speedtest/config.hpp"
#include "speedtest/mode.hpp"
#include "speedtest/runtime/error.hpp"
#include "speedtest/runtime/scope.hpp"

namespace kst {

// What a run returns. With `err` set the four numbers are zero.
struct runResult {
  std::int64_t bytes = 0;
  std::int64_t connections = 0;
  error err;
  double seconds = 0;
  double mbps = 0;
};

// A live reading in megabits per second.
using progressFunc = std::function<void(double mbps)>;

// Runs one test (`m` is modeDown or modeUp) and blocks until it is over. The
// progress callback, when given, runs on the calling thread only, one reading
// at a time, and never after run returns.
runResult run(const scope& sc, mode m, progressFunc progress, config cfg);

}  // namespace kst
