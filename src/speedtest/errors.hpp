// The errors a run is judged by.
#pragma once

#include "speedtest/runtime/error.hpp"

namespace kst {

inline const error errConnectTimeout{"speed test connection timed out"};
inline const error errTooSlow{"the connection is too slow to finish an upload in the test window"};
inline const error errWindowClosed{"measurement window closed"};

}  // namespace kst
