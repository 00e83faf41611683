// How many lines of one kind the log may take: a few in each window of time,
// the rest only counted, so a flood of bad requests cannot fill a disk.
#pragma once

#include <chrono>
#include <cstddef>

namespace kst::server {

class lineBudget {
 public:
  using clock = std::chrono::steady_clock;

  lineBudget(std::size_t perWindow, clock::duration window) : perWindow_(perWindow), window_(window) {}

  // Whether a line may be written at `now`; a line that may not is counted
  // as suppressed.
  bool take(clock::time_point now);

  // The lines suppressed since the last call, and from now on none.
  std::size_t takeSuppressed();

 private:
  std::size_t perWindow_;
  clock::duration window_;
  clock::time_point windowStart_{};
  bool started_ = false;
  std::size_t used_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace kst::server
