// The process settings the entry point reads before anything else runs: the
// parent it expects and the cap on the threads that run the program's tasks.
#pragma once

#include <cstdint>
#include <optional>

namespace kst {

// KESTRIX_SPEEDTEST_PARENT_PID when it holds an integer (any value, without a
// range check); nullopt when it is unset, empty or not an integer.
std::optional<std::int64_t> expectedParentFromEnv();

// KESTRIX_SPEEDTEST_THREADS as a positive integer when present and non-empty;
// 2 otherwise, an invalid value included.
int threadCapFromEnv();

}  // namespace kst
