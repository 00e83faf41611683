#include "support/waiting.hpp"

#include <thread>

namespace kst::testing {

void milestone::pass() {
  // Notified under the lock: a waiter that returns may end the milestone's
  // life, which must not happen while this call still uses it.
  std::lock_guard lock(mu_);
  passed_ = true;
  cv_.notify_all();
}

bool milestone::passed() const {
  std::lock_guard lock(mu_);
  return passed_;
}

bool milestone::waitFor(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return passed_; });
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kst::testing
