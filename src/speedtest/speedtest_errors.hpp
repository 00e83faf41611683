// The errors the workers and the run are judged by. The run's own live in
// run_errors.hpp and come with this header.
#pragma once

#include "speedtest/run_errors.hpp"
#include "runtime/error.hpp"

namespace kst {

// A measured download read a byte at or after the shared window's closing.
inline const error errWindowClosed{"measurement window closed"};

}  // namespace kst
