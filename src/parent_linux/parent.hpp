// The parent process watch: this program must not outlive the process that
// started it.
#pragma once

#include <cstdint>
#include <optional>

namespace kst {

// Asks the kernel for SIGTERM (default action) when the parent ends, then
// answers whether the parent is still the expected one: `expected` when
// given (the program reads it from KESTRIX_SPEEDTEST_PARENT_PID), else the
// parent seen on entry. False when the request fails or the parent is
// process 1. Call it first, while the process has a single thread.
bool parentAlive(std::optional<std::int64_t> expected);

}  // namespace kst
