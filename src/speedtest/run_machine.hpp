// The run's decisions without I/O: which warm-up outcomes end the run, when
// the measurement is over, which errors count, and what the result is.
//
// The coordinator in run.cpp owns the tasks, timers and queues. It feeds each
// thing that happens to `resume` and performs the action it gets back, until
// the action is `finish`. Events carry plain figures, never workers or
// sockets, so every rule here can be stepped by hand in a test.
#pragma once

#include <cstdint>

#include "speedtest/mode.hpp"
#include "speedtest/run_result.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "speedtest/upload_close.hpp"

namespace kst {

// One worker's warm-up outcome. A worker whose warm-up succeeded is ready.
struct warmedEvent {
  error err;
  bool dialed = false;  // the worker had established a TCP connection
};

// The measurement began: the start time is stamped and the start signal given.
struct startedEvent {
  timePoint at{};
  bool counted = false;  // an upload counted from the kernel's socket counts
};

// One ready worker's measurement ended. This is also the end queue's message.
struct endEvent {
  timePoint at{};  // when it stopped; meaningful only without an error
  error err;
  bool late = false;  // the error came after the upload window had closed
};

// The upload window closed and its count was taken.
struct countEvent {
  windowCount count;
  bool anyStarted = false;  // some ready worker has `started` >= 1
};

// The run deadline passed.
struct deadlineEvent {};

// The byte counters at one moment.
struct byteCounters {
  std::int64_t workers = 0;  // the sum of the ready workers' `bytes`
  std::int64_t sockets = 0;  // the kernel's count, in a socket-counted upload
  bool socketsOk = false;    // the kernel's count could be read
};

// The progress ticker fired.
struct tickEvent {
  timePoint now{};
  byteCounters counters;
};

// The final figures, asked for by a `tally` action once every ready worker has
// ended (so every worker's counters are final).
struct tallyEvent {
  byteCounters counters;    // `sockets` read only when the action asked for it
  bool anyAcked = false;    // some ready worker has `acked` > 0
  bool anyStarted = false;  // some ready worker has `started` >= 1
};

// What the coordinator does next.
struct runAction {
  enum class kind {
    wait,    // wait for the next event
    start,   // start the measurement, then report `startedEvent`
    post,    // post `reading` to the progress relay, then wait
    tally,   // report `tallyEvent` now, with the socket count read when `sockets`
    finish,  // the run is over with `result`
  };
  kind what = kind::wait;
  double reading = 0;
  bool sockets = false;
  runResult result;
};

// Phases: gathering the warm-up outcomes, starting, measuring, (a socket-
// counted upload only) awaiting the window count, tallying, done. An event
// that means nothing in the current phase, such as a late tick or anything
// after the finish, is answered with wait and changes nothing.
class runMachine {
 public:
  // `connections` workers warm up; the download window and the upload window
  // are both `window` long.
  runMachine(mode m, std::int64_t connections, duration window);

  runAction resume(const warmedEvent& ev);
  runAction resume(const startedEvent& ev);
  runAction resume(const endEvent& ev);
  runAction resume(const countEvent& ev);
  runAction resume(const deadlineEvent& ev);
  runAction resume(const tickEvent& ev);
  runAction resume(const tallyEvent& ev);

  // The number of ready workers so far.
  std::int64_t ready() const { return ready_; }

 private:
  enum class phase { gathering, starting, measuring, awaitingCount, tallying, done };

  runAction allEnded();
  runAction fromCount(const countEvent& ev);
  runAction byWorkers(const tallyEvent& ev);
  runAction counted(std::int64_t bytes, duration d, bool anyStarted);
  runAction succeed(std::int64_t bytes, duration d);
  runAction fail(error err);

  const mode mode_;
  const std::int64_t connections_;
  const duration window_;

  phase phase_ = phase::gathering;
  std::int64_t warmed_ = 0;
  std::int64_t ready_ = 0;
  error lastDropped_;
  bool counted_ = false;
  timePoint start_{};
  timePoint windowEnd_{};
  timePoint latestEnd_{};
  std::int64_t ends_ = 0;
  error lateErr_;
  bool countReceived_ = false;
  bool socketsAsked_ = false;
};

// A successful result of `bytes` over `d` with `connections` ready workers;
// `seconds` is reported even when d is not positive, and `mbps` is then 0.
runResult runSucceeded(std::int64_t bytes, std::int64_t connections, duration d);

// A failed result: the error, every number zero.
runResult runFailed(error err);

}  // namespace kst
