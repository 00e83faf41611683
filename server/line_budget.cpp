/*
 * Grants lines from a fixed allowance per window; a window opens at the first take() after the
 * last one ran out.
 */
#include "line_budget.hpp"

#include <utility>

namespace kst::server {

bool lineBudget::take(clock::time_point now) {
  if (!started_ || now - windowStart_ >= window_) {
    started_ = true;
    windowStart_ = now;
    used_ = 0;
  }
  if (used_ < perWindow_) {
    ++used_;
    return true;
  }
  ++suppressed_;
  return false;
}

std::size_t lineBudget::takeSuppressed() { return std::exchange(suppressed_, 0); }

}  // namespace kst::server
