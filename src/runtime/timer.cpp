/*
 * Runs one-shot and periodic actions from a shared timerState. Both factories post arm() to its
 * strand; fired() runs the action and, for a ticker, arms the next wait. A pending wait owns the
 * state, so dropping the handle stops nothing.
 */
#include "runtime/timer.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kst {

namespace asio = boost::asio;

namespace detail {

struct timerState : std::enable_shared_from_this<timerState> {
  timerState(const asio::any_io_executor& ex, std::function<void()> a)
      : strand(asio::make_strand(ex)), timer(strand), action(std::move(a)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;     // touched only on `strand`
  std::function<void()> action;
  std::atomic<bool> stopped{false};
  // Serialises the action with stop(), so that stop() can promise the action
  // does not start afterwards.
  std::mutex runMu;
  duration period{0};

  void arm(timePoint at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fired(ec); });
  }

  void fired(const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(runMu);
      // Cancelling cannot recall a completion already queued without an error, so the flag decides
      // here.
      if (stopped.load()) return;
      action();
    }
    // With a 100 ms period, a tick due at 1000 and an action ending at 1250, next steps through
    // 1100 and 1200 to 1300.
    if (period.count() > 0 && !stopped.load()) {
      // Next point on the grid strictly after now.
      auto next = timer.expiry() + period;
      const auto now = clock::now();
      while (next <= now) next += period;
      arm(next);
    }
  }
};

}  // namespace detail

using detail::timerState;

// Taking runMu waits out a running action, so an action must not stop its own timer: the mutex is
// not recursive.
void timerHandle::stop() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->runMu);
    state_->stopped.store(true);
  }
  // Runs after any fired() still on the strand, so it also cancels a wait that was just re-armed.
  asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

timerHandle afterFunc(const asio::any_io_executor& ex, duration after, std::function<void()> action) {
  auto s = std::make_shared<timerState>(ex, std::move(action));
  const auto at = clock::now() + after;
  asio::post(s->strand, [s, at] { s->arm(at); });
  return timerHandle(s);
}

timerHandle tickEvery(const asio::any_io_executor& ex, duration period, std::function<void()> action) {
  auto s = std::make_shared<timerState>(ex, std::move(action));
  s->period = period;
  const auto at = clock::now() + period;
  asio::post(s->strand, [s, at] { s->arm(at); });
  return timerHandle(s);
}

}  // namespace kst
