// Waiting in tests without guessing how long something takes: a milestone
// that one thread passes and another waits for, a bounded poll of a
// condition, and the factor by which this build stretches the bounds on how
// long work may take (sanitizer builds run several times slower).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kst::testing {

// How many times slower than a plain optimised build this one runs; CMake
// sets it for the sanitizer builds.
#ifndef KST_TEST_SLOWDOWN
#define KST_TEST_SLOWDOWN 1
#endif
inline constexpr int buildSlowdown = KST_TEST_SLOWDOWN;

// `bound` stretched for this build. Only for bounds on how long the machine
// takes to do work; a duration the program promises stays as it is.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
  return bound * buildSlowdown;
}

// Passed once by the thread that reached a point; waited for by others.
class milestone {
 public:
  void pass();
  bool passed() const;
  // Whether it was passed within `bound`.
  bool waitFor(std::chrono::milliseconds bound) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool passed_ = false;
};

// Whether `done` held within `bound`, asked about every millisecond.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

}  // namespace kst::testing
