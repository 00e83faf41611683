// The download measurement window shared by all workers of a download: it
// opens at the first measured byte any worker reads and closes `length`
// later, the same instant for every connection; at the closing it cuts every
// download still in flight.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"
#include "runtime/timer.hpp"

namespace kst {

class downloadWindow {
 public:
  // The run makes one, as a shared_ptr shared by its workers; the closing
  // timer runs on `ex`.
  downloadWindow(const boost::asio::any_io_executor& ex, duration length);
  downloadWindow(const downloadWindow&) = delete;
  downloadWindow& operator=(const downloadWindow&) = delete;
  // Stops the closing timer; once the destructor returns, no cut is running
  // and none will run.
  ~downloadWindow();

  duration length() const noexcept { return length_; }

  // Registers a function that cancels one worker's measurement. Calling it
  // more than once must be harmless. One registered after the closing has
  // cut is never called by the window.
  void registerCut(std::function<void()> cancel);

  // The closing time. The first call, from any worker, opens the window at
  // `now` (the caller's current time) and arms the timer that cuts at the
  // closing; every call returns the same instant. A byte read at `now` counts
  // only when `now` is strictly before the answer.
  timePoint closesAt(timePoint now);

  // Whether a byte read at `now` counts: only strictly before the closing
  // time. Opens the window at `now` like closesAt.
  bool countsAt(timePoint now) { return now < closesAt(now); }

  // True until the window has opened and then until its closing time.
  bool open() const;
  bool openAt(timePoint now) const;

  // Calls every cancel registered so far, in registration order, outside the
  // lock so that the cancels may use the window.
  void cutAll();

  // Stops the closing timer, armed or not yet armed: no cut runs once this
  // returns. For the end of a run, whose cancelled scope has already ended
  // every measurement: a pending timer would otherwise hold the runtime's
  // threads until the closing time.
  void stop();

 private:
  struct state;

  boost::asio::any_io_executor ex_;
  const duration length_;
  // Shared with the timer's action, which holds it weakly: an action that is
  // cutting when the window dies keeps the cuts alive, not the window.
  std::shared_ptr<state> state_;
};

}  // namespace kst
