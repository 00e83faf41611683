// The test run's tasks, timers and queues: workers in tasks of their own, one
// start instant, the live readings' relay, and the coordinator that carries
// every outcome to the run's machine (run_machine.hpp), which decides.
#include "speedtest/run.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "speedtest/download_window.hpp"
#include "http/client.hpp"
#include "speedtest/loaded_probe.hpp"
#include "speedtest/post_latest.hpp"
#include "speedtest/run_errors.hpp"
#include "speedtest/run_machine.hpp"
#include "speedtest/service_route.hpp"
#include "runtime/event.hpp"
#include "runtime/exception_error.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/scoped.hpp"
#include "runtime/timer.hpp"
#include "speedtest/socket_count.hpp"
#include "speedtest/upload_close.hpp"
#include "speedtest/worker.hpp"

namespace kst {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr duration tickPeriod = 250ms;
// How long run waits, after its result, for the tasks it cancelled to wind
// down before it stops them where they stand.
constexpr duration windDown = 2s;

struct warmed {
  std::shared_ptr<worker> w;
  error err;
  idleProbe idle;  // the worker's second warm-up probe
};

using end = endEvent;
struct tick {};
struct runDeadline {};
// Everything the coordinator waits for arrives through one queue, so waiting
// for the first of several events is one receive.
using coordinatorEvent = std::variant<end, tick, runDeadline, windowCount>;

// What the coordinator shares with the worker tasks and timers. Tasks hold it,
// so those that outlive the coordinator's interest still finish.
struct runShared {
  runShared(const asio::any_io_executor& ex, const config& c, std::shared_ptr<const serviceRoute> r, scope rs)
      : cfg(c),
        route(std::move(r)),
        runScope(std::move(rs)),
        warmups(ex, static_cast<std::size_t>(c.connections)),
        events(ex, static_cast<std::size_t>(c.connections) + 3),
        startSignal(ex),
        window(std::make_shared<downloadWindow>(ex, c.window)) {}

  const config cfg;
  const std::shared_ptr<const serviceRoute> route;  // every request's, and the workers'
  const scope runScope;
  queue<warmed> warmups;
  queue<coordinatorEvent> events;
  event startSignal;
  timePoint startTime{};  // written before startSignal closes, read after
  std::shared_ptr<downloadWindow> window;
  uploadClose latch;
  std::atomic<bool> tickPending{false};
  std::vector<std::shared_ptr<worker>> ready;  // fixed before the start signal
  std::optional<socketCount> count;            // a socket-counted upload only
  loadedProbes loaded;                         // with config.latency only
};

// Closes a client's idle connection on every way out of a task.
struct closeIdleOnExit {
  worker& w;
  ~closeIdleOnExit() { w.client->closeIdle(); }
};

asio::awaitable<error> waitFor(event& ev) {
  co_await ev.wait();
  co_return error{};
}

// Which message a worker task still owes the coordinator.
enum class owed { warmed, end, nothing };

// A worker from warm-up to its end. It never waits on the coordinator: both
// queues have room for every worker's message.
asio::awaitable<void> workerSteps(std::shared_ptr<runShared> s, std::shared_ptr<worker> w, timePoint warmDeadline,
                                  owed& next) {
  closeIdleOnExit closeIdle{*w};
  auto [fig, warmErr] = co_await warm(*w, s->runScope, warmDeadline);
  next = warmErr ? owed::nothing : owed::end;
  const auto ladderAt = w->dir == modeUp ? std::optional(fig.ladderAt) : std::nullopt;
  s->warmups.trySend(warmed{w, warmErr, idleProbe{fig.latencyAt, fig.latency, ladderAt}});
  if (warmErr) co_return;
  if (co_await underScope(s->runScope, waitFor(s->startSignal))) co_return;
  const measureEnd m = co_await measure(*w, s->runScope, s->startTime, s->cfg, fig);
  next = owed::nothing;
  // Counted from the kernel, an upload does not need its final probe, which
  // only serves the acknowledgements' credit: that probe's error is late
  // whenever it comes, and fails the run only when the count has no reading.
  const bool late = m.err && ((m.inFinalProbe && s->count) || s->latch.fail(m.err));
  s->events.trySend(end{m.at, m.err, late});
}

// The worker's steps, and an exception that escapes them (none should) as
// the error of the message the coordinator still waits for.
asio::awaitable<void> workerTask(std::shared_ptr<runShared> s, std::shared_ptr<worker> w, timePoint warmDeadline) {
  owed next = owed::warmed;
  error failed;
  try {
    co_await workerSteps(s, w, warmDeadline, next);
    co_return;
  } catch (...) {
    failed = errorOf(std::current_exception());
  }
  if (next == owed::warmed) s->warmups.trySend(warmed{w, failed, {}});
  if (next == owed::end) s->events.trySend(end{{}, failed, s->latch.fail(failed)});
}

// The probes under load on a connection of their own, opened while the
// workers warm up; nothing waits for this task, and it posts nothing.
asio::awaitable<void> proberSteps(std::shared_ptr<runShared> s, std::shared_ptr<worker> w, timePoint warmDeadline) {
  closeIdleOnExit closeIdle{*w};
  co_await openProbeConnection(*w, s->runScope, warmDeadline);
  if (co_await underScope(s->runScope, waitFor(s->startSignal))) co_return;
  co_await probeUnderLoad(*w, s->runScope, s->startTime, s->cfg.window, s->loaded);
}

// The prober's failures never fail the run: an exception (none should come)
// only ends its probes.
asio::awaitable<void> proberTask(std::shared_ptr<runShared> s, std::shared_ptr<worker> w, timePoint warmDeadline) {
  try {
    co_await proberSteps(std::move(s), std::move(w), warmDeadline);
  } catch (...) {
  }
}

// The coordinator: performs what the run's machine asks for and feeds it
// every event, from the warm-up outcomes to the result.
class coordinator {
 public:
  coordinator(std::shared_ptr<runShared> s, mode m, queue<double>& progress, event& relayDone,
              const asio::any_io_executor& ex)
      : s_(std::move(s)),
        mode_(m),
        progress_(progress),
        relayDone_(relayDone),
        ex_(ex),
        machine_(m, s_->cfg.connections, s_->cfg.window) {}

  asio::awaitable<runResult> coordinate(timePoint warmDeadline, std::vector<std::shared_ptr<worker>> workers,
                                        std::shared_ptr<worker> prober) {
    // The tasks report their own failures; nothing is left to rethrow.
    for (auto& w : workers) asio::co_spawn(w->ex, workerTask(s_, w, warmDeadline), asio::detached);
    if (prober) asio::co_spawn(prober->ex, proberTask(s_, prober, warmDeadline), asio::detached);
    runResult result = co_await drive();
    co_await cleanUp();
    if (!result.err && s_->cfg.latency) {
      result.latency = summarize(latencySamples{idleProbes(idle_), s_->loaded.taken(), rttReadings_});
    }
    co_return result;
  }

 private:
  asio::awaitable<runResult> drive() {
    runAction a;
    for (;;) {
      switch (a.what) {
        case runAction::kind::finish:
          co_return std::move(a.result);
        case runAction::kind::start:
          a = machine_.resume(start());
          break;
        case runAction::kind::tally:
          a = machine_.resume(tally(a.sockets));
          break;
        case runAction::kind::post:
          postLatest(progress_, a.reading);
          [[fallthrough]];
        case runAction::kind::wait: {
          // Two statements: a co_await in each arm of a conditional expression
          // crashed the program built with g++ 12 when a warm-up failed.
          std::optional<runAction> next;
          if (started_) {
            next = co_await nextEvent();
          } else {
            next = co_await nextWarmed();
          }
          if (!next) co_return runFailed(started_ ? errEventsEnded : errWorkersEnded);
          a = std::move(*next);
          break;
        }
      }
    }
  }

  // A worker is ready exactly when its warm-up succeeded; the machine counts
  // the ready ones by the same rule.
  asio::awaitable<std::optional<runAction>> nextWarmed() {
    auto msg = co_await s_->warmups.receive();
    if (!msg) co_return std::nullopt;
    if (!msg->err) {
      s_->ready.push_back(msg->w);
      idle_.push_back(msg->idle);
    }
    co_return machine_.resume(warmedEvent{msg->err, msg->w->counters.dialed.load()});
  }

  asio::awaitable<std::optional<runAction>> nextEvent() {
    auto ev = co_await s_->events.receive();
    if (!ev) co_return std::nullopt;
    co_return std::visit([this](const auto& e) { return feed(e); }, *ev);
  }

  runAction feed(const end& e) { return machine_.resume(e); }
  runAction feed(const runDeadline&) { return machine_.resume(deadlineEvent{}); }
  runAction feed(const windowCount& c) { return machine_.resume(countEvent{c, anyStarted()}); }
  runAction feed(const tick&) {
    s_->tickPending.store(false);
    if (sampleRtt_ && clock::now() < s_->startTime + s_->cfg.window) {
      if (auto ms = tcpRttReading(s_->ready, mode_ == modeDown)) rttReadings_.push_back(*ms);
    }
    return machine_.resume(tickEvent{clock::now(), counters(true)});
  }

  startedEvent start() {
    started_ = true;
    const bool counted = mode_ == modeUp && !viaProxy(*s_->route);
    // Through a proxy the sockets' round trips end at the proxy.
    sampleRtt_ = s_->cfg.latency && !viaProxy(*s_->route);
    if (counted) s_->count.emplace(ledgersOf(s_->ready), tlsScaled(*s_->route));
    s_->startTime = clock::now();
    if (counted) s_->count->start();
    s_->startSignal.close();
    if (counted) {
      uploadTimer_ = afterFunc(ex_, s_->cfg.window, [s = s_] {
        // The latch closes and the count is taken in one step, so each
        // worker's error lands wholly before or wholly after the closing.
        s->events.trySend(s->latch.close([&s] { return s->count->delivered(); }));
      });
    }
    deadlineTimer_ = afterFunc(ex_, s_->cfg.window + s_->cfg.drain + 1s,
                               [s = s_] { s->events.trySend(runDeadline{}); });
    ticker_ = tickEvery(ex_, tickPeriod, [s = s_] {
      if (!s->tickPending.exchange(true)) s->events.trySend(tick{});
    });
    return startedEvent{s_->startTime, counted};
  }

  // Asked for once every ready worker has ended, which orders the reads of
  // `acked`, a plain counter, after the workers' last writes.
  tallyEvent tally(bool sockets) const { return tallyEvent{counters(sockets), anyAcked(), anyStarted()}; }

  // The reads of the workers' counters and of the socket count.
  byteCounters counters(bool sockets) const {
    byteCounters c;
    c.workers = workerBytes();
    if (sockets && s_->count) std::tie(c.sockets, c.socketsOk) = s_->count->delivered();
    return c;
  }

  std::int64_t workerBytes() const {
    std::int64_t total = 0;
    for (const auto& w : s_->ready) total += w->counters.bytes.load(std::memory_order_relaxed);
    return total;
  }

  bool anyStarted() const {
    return std::any_of(s_->ready.begin(), s_->ready.end(), [](const auto& w) { return w->counters.started.load() >= 1; });
  }

  bool anyAcked() const {
    return std::any_of(s_->ready.begin(), s_->ready.end(), [](const auto& w) { return w->counters.acked > 0; });
  }

  asio::awaitable<void> cleanUp() {
    ticker_.stop();
    deadlineTimer_.stop();
    progress_.close();
    co_await relayDone_.wait();
    uploadTimer_.stop();
  }

  std::shared_ptr<runShared> s_;
  mode mode_;
  queue<double>& progress_;
  event& relayDone_;
  asio::any_io_executor ex_;
  runMachine machine_;
  bool started_ = false;
  bool sampleRtt_ = false;
  std::vector<idleProbe> idle_;      // the ready workers' second warm-up probes
  std::vector<double> rttReadings_;  // one per reading of the loaded sockets
  timerHandle uploadTimer_, deadlineTimer_, ticker_;
};

}  // namespace

runResult run(const scope& sc, mode m, progressFunc progress, config cfg) {
  runtime rt(threadCap());
  // Too few descriptors or threads allowed, for one.
  if (error e = rt.failure()) return runFailed(e);
  ownedScope runScope = sc.child();
  const auto coordinatorStrand = asio::make_strand(rt.executor());
  queue<double> readings(coordinatorStrand, 1);
  event relayDone(coordinatorStrand);

  // Nothing runs yet: whatever fails while the run is made ends it here.
  std::shared_ptr<runShared> s;
  std::vector<std::shared_ptr<worker>> workers;
  std::shared_ptr<worker> prober;
  timePoint warmDeadline;
  try {
    // One route for every request of the run: the proxy rule is asked here,
    // once, about the base URL.
    const auto route = sharedRouteFor(cfg);
    // Loading the system's trusted roots costs time and memory: only TLS
    // needs them, and they are loaded before the warm-up's time starts.
    auto tls = speaksTls(*route) ? makeTlsContext() : nullptr;
    s = std::make_shared<runShared>(rt.executor(), cfg, route, runScope);
    warmDeadline = clock::now() + cfg.warmup;
    for (std::int64_t i = 0; i < cfg.connections; ++i) {
      workers.push_back(newWorker(route, m, asio::make_strand(rt.executor()), tls, s->window));
    }
    // Made like a worker, so its requests go the workers' way (proxy, TLS);
    // never ready, so nothing of it is counted.
    if (cfg.latency) prober = newWorker(route, m, asio::make_strand(rt.executor()), tls, s->window);
  } catch (...) {
    return runFailed(errorOf(std::current_exception()));
  }

  std::promise<runResult> outcome;
  coordinator c(s, m, readings, relayDone, coordinatorStrand);
  asio::co_spawn(coordinatorStrand, c.coordinate(warmDeadline, std::move(workers), std::move(prober)),
                 [&](std::exception_ptr ep, runResult r) {
                   if (ep) {
                     r = runFailed(errCoordinatorFailed);
                     readings.close();
                     relayDone.close();
                   }
                   outcome.set_value(std::move(r));
                 });

  // The progress relay: this thread, never the runtime's, writes the readings,
  // so a slow reader of them never holds up the measurement. It ends when the
  // coordinator closes the queue, before run returns.
  error callbackFailed;
  while (auto v = readings.receiveBlocking()) {
    if (!progress || callbackFailed) continue;
    // The caller's callback may throw; it is not called again, and the run
    // fails once it is over (unwinding now would leave the tasks behind).
    try {
      progress(*v);
    } catch (...) {
      callbackFailed = errorOf(std::current_exception());
    }
  }
  relayDone.close();

  runResult r = outcome.get_future().get();
  // The cancelled scope ends every worker task within milliseconds. The
  // window's closing timer would only cut measurements that have already
  // ended, and waiting for it would hold the result back until the closing
  // time: it is stopped, so that the runtime's threads run out of work as
  // soon as the tasks have wound down.
  runScope.cancel();
  s->window->stop();
  rt.finish(windDown);
  // A task that ended by an exception may have left the result short.
  if (error e = callbackFailed ? callbackFailed : rt.failure(); e && !r.err) r = runFailed(e);
  return r;
}

}  // namespace kst
