// The parent process watch: this program must not outlive the process that
// started it.
#pragma once

namespace kst {

// Asks the kernel for SIGTERM (default action) when the parent ends, then
// answers whether the parent is still the expected one:
// KESTRIX_SPEEDTEST_PARENT_PID when it holds an integer, else the parent seen
// on entry. False when the request fails or the parent is process 1. Call it
// first, while the process has a single thread.
bool parentAlive();

}  // namespace kst
