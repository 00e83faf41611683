// One speed test in one direction.
#pragma once

#include <functional>

#include "speedtest/run_config.hpp"
#include "speedtest/mode.hpp"
#include "speedtest/run_result.hpp"
#include "runtime/scope.hpp"

namespace kst {

// A live reading in megabits per second.
using progressFunc = std::function<void(double mbps)>;

// Runs one test (`m` is modeDown or modeUp) and blocks until it is over. The
// progress callback, when given, runs on the calling thread only, one reading
// at a time, and never after run returns.
runResult run(const scope& sc, mode m, progressFunc progress, config cfg);

}  // namespace kst
