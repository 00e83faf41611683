// One-shot timers that run an action in a task of their own, and periodic
// tickers. Both run on their own strand of the given executor and can be
// stopped from any thread.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"

namespace kst {

namespace detail {
struct timerState;
}

// Stops the timer it came from; dropping the handle does not stop it.
class timerHandle {
 public:
  timerHandle() = default;
  explicit timerHandle(std::shared_ptr<detail::timerState> s) : state_(std::move(s)) {}
  // After stop returns the action does not start (one already running
  // finishes).
  void stop() const;

 private:
  std::shared_ptr<detail::timerState> state_;
};

// Runs `action` once, `after` from now.
timerHandle afterFunc(const boost::asio::any_io_executor& ex, duration after, std::function<void()> action);

// Runs `action` every `period`, first one period from now, on a fixed grid so
// that late ticks do not drift the later ones; ticks missed while an action ran
// long are skipped, not bunched.
timerHandle tickEvery(const boost::asio::any_io_executor& ex, duration period, std::function<void()> action);

}  // namespace kst
