// The run's decisions, step by step; see run_machine.hpp.
#include "speedtest/run_machine.hpp"

#include <utility>

#include "speedtest/rate.hpp"
#include "speedtest/run_errors.hpp"

namespace kst {

namespace {

runAction waiting() { return runAction{}; }

runAction answer(runAction::kind what) {
  runAction a;
  a.what = what;
  return a;
}

runAction tallying(bool sockets) {
  runAction a = answer(runAction::kind::tally);
  a.sockets = sockets;
  return a;
}

runAction finishing(runResult r) {
  runAction a = answer(runAction::kind::finish);
  a.result = std::move(r);
  return a;
}

}  // namespace

runResult runSucceeded(std::int64_t bytes, std::int64_t connections, duration d) {
  runResult r;
  r.bytes = bytes;
  r.connections = connections;
  r.seconds = seconds(d);
  r.mbps = mbps(bytes, d);
  return r;
}

runResult runFailed(error err) {
  runResult r;
  r.err = std::move(err);
  return r;
}

runMachine::runMachine(mode m, std::int64_t connections, duration window)
    : mode_(m), connections_(connections), window_(window) {}

// A worker whose warm-up ran out of time before it ever dialled is left out;
// any other warm-up failure ends the run, without waiting for the others.
runAction runMachine::resume(const warmedEvent& ev) {
  if (phase_ != phase::gathering) return waiting();
  ++warmed_;
  if (!ev.err) {
    ++ready_;
  } else if (ev.err.is(errConnectTimeout) && !ev.dialed) {
    lastDropped_ = ev.err;
  } else {
    return fail(ev.err);
  }
  if (warmed_ < connections_) return waiting();
  if (ready_ == 0) return fail(lastDropped_);
  phase_ = phase::starting;
  return answer(runAction::kind::start);
}

runAction runMachine::resume(const startedEvent& ev) {
  if (phase_ != phase::starting) return waiting();
  phase_ = phase::measuring;
  counted_ = ev.counted;
  start_ = ev.at;
  latestEnd_ = ev.at;
  windowEnd_ = ev.at + window_;
  return waiting();
}

// An error reported while the upload window was open ends the run at once; a
// late one is held (the last one wins) and judged at the finish.
runAction runMachine::resume(const endEvent& ev) {
  if (phase_ != phase::measuring) return waiting();
  ++ends_;
  if (ev.err && !ev.late) return fail(ev.err);
  if (ev.err) {
    lateErr_ = ev.err;
  } else if (ev.at > latestEnd_) {
    latestEnd_ = ev.at;
  }
  if (ends_ < ready_) return waiting();
  return allEnded();
}

runAction runMachine::resume(const countEvent& ev) {
  if (phase_ == phase::measuring) {
    countReceived_ = true;
    if (ev.count.err) return fail(ev.count.err);
    if (ev.count.ok) return counted(ev.count.bytes, window_, ev.anyStarted);
    return waiting();
  }
  if (phase_ == phase::awaitingCount) {
    countReceived_ = true;
    return fromCount(ev);
  }
  return waiting();
}

// Once every worker has ended, the wait for the upload window's count has no
// time limit of its own: the upload window timer always fires.
runAction runMachine::resume(const deadlineEvent&) {
  if (phase_ != phase::measuring) return waiting();
  return fail(errTimedOut);
}

runAction runMachine::resume(const tickEvent& ev) {
  if (phase_ != phase::measuring && phase_ != phase::awaitingCount) return waiting();
  const std::int64_t bytes = ev.counters.socketsOk ? ev.counters.sockets : ev.counters.workers;
  runAction a = answer(runAction::kind::post);
  a.reading = mbps(bytes, ev.now - start_);
  return a;
}

runAction runMachine::resume(const tallyEvent& ev) {
  if (phase_ != phase::tallying) return waiting();
  if (socketsAsked_ && ev.counters.socketsOk) return counted(ev.counters.sockets, latestEnd_ - start_, ev.anyStarted);
  return byWorkers(ev);
}

// A socket-counted upload in which a worker failed late or ran to the window's
// end is judged by the count at the window's closing; one whose workers all
// stopped early and cleanly is counted from the sockets now.
runAction runMachine::allEnded() {
  if (!counted_) {
    phase_ = phase::tallying;
    return tallying(false);
  }
  if (lateErr_ || !(latestEnd_ < windowEnd_)) {
    if (!countReceived_) {
      phase_ = phase::awaitingCount;
      return waiting();
    }
    // A count already received was neither an error nor a reading, or the
    // run would have ended with it.
    if (lateErr_) return fail(lateErr_);
    phase_ = phase::tallying;
    return tallying(false);
  }
  phase_ = phase::tallying;
  socketsAsked_ = true;
  return tallying(true);
}

runAction runMachine::fromCount(const countEvent& ev) {
  if (ev.count.err) return fail(ev.count.err);
  if (ev.count.ok) return counted(ev.count.bytes, window_, ev.anyStarted);
  if (lateErr_) return fail(lateErr_);
  phase_ = phase::tallying;
  return tallying(false);
}

// The workers' own counts: a download's bytes inside the shared window, an
// upload's bytes the service acknowledged.
runAction runMachine::byWorkers(const tallyEvent& ev) {
  const std::int64_t total = ev.counters.workers;
  if (total == 0 && mode_ == modeUp) return fail(ev.anyAcked ? errNeverConfirmed : errTooSlow);
  return succeed(total, mode_ == modeDown ? window_ : latestEnd_ - start_);
}

runAction runMachine::counted(std::int64_t bytes, duration d, bool anyStarted) {
  if (!anyStarted) return fail(errTooSlow);
  return succeed(bytes, d);
}

runAction runMachine::succeed(std::int64_t bytes, duration d) {
  phase_ = phase::done;
  return finishing(runSucceeded(bytes, ready_, d));
}

runAction runMachine::fail(error err) {
  phase_ = phase::done;
  return finishing(runFailed(std::move(err)));
}

}  // namespace kst
