// The test run: workers in tasks of their own, warm-up gathering, one start
// instant, live readings, the ends, and the result.
#include "speedtest/run.hpp"

#include <future>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "speedtest/download_window.hpp"
#include "speedtest/errors.hpp"
#include "speedtest/http/client.hpp"
#include "speedtest/runtime/event.hpp"
#include "speedtest/runtime/queue.hpp"
#include "speedtest/runtime/runtime.hpp"
#include "speedtest/runtime/scoped.hpp"
#include "speedtest/runtime/timer.hpp"
#include "speedtest/socket_count.hpp"
#include "speedtest/upload_close.hpp"
#include "speedtest/via_proxy.hpp"
#include "speedtest/worker.hpp"

namespace kst {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const error errTimedOut{"speed test timed out"};
const error errNeverConfirmed{"the speed test service never confirmed an upload"};
constexpr duration tickPeriod = 250ms;
// How long run waits, after its result, for the tasks it cancelled to wind
// down before it stops them where they stand.
constexpr duration windDown = 2s;

struct warmed {
  std::shared_ptr<worker> w;
  error err;
};

struct end {
  timePoint at{};
  error err;
  bool late = false;
};
struct tick {};
struct runDeadline {};
// Everything the coordinator waits for arrives through one queue, so waiting
// for the first of several events is one receive.
using coordinatorEvent = std::variant<end, tick, runDeadline, windowCount>;

// What the coordinator shares with the worker tasks and timers. Tasks hold it,
// so those that outlive the coordinator's interest still finish.
struct runShared {
  runShared(const asio::any_io_executor& ex, const config& c, scope rs)
      : cfg(c),
        runScope(std::move(rs)),
        warmups(ex, static_cast<std::size_t>(c.connections)),
        events(ex, static_cast<std::size_t>(c.connections) + 3),
        startSignal(ex),
        window(std::make_shared<downloadWindow>(ex, c.window)) {}

  const config cfg;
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
};

asio::awaitable<error> waitFor(event& ev) {
  co_await ev.wait();
  co_return error{};
}

// A worker from warm-up to its end. It never waits on the coordinator: both
// queues have room for every worker's message.
asio::awaitable<void> workerTask(std::shared_ptr<runShared> s, std::shared_ptr<worker> w, timePoint warmDeadline) {
  struct closeIdleOnExit {
    worker& w;
    ~closeIdleOnExit() { w.client->closeIdle(); }
  } closeIdle{*w};

  auto [fig, warmErr] = co_await warm(*w, s->runScope, warmDeadline);
  s->warmups.trySend(warmed{w, warmErr});
  if (warmErr) co_return;
  if (co_await underScope(s->runScope, waitFor(s->startSignal))) co_return;
  auto [at, err] = co_await measure(*w, s->runScope, s->startTime, s->cfg, fig);
  const bool late = err ? s->latch.fail(err) : false;
  s->events.trySend(end{at, err, late});
}

runResult failed(error err) { return runResult{.err = std::move(err)}; }

runResult succeeded(std::int64_t bytes, std::size_t connections, duration d) {
  runResult r;
  r.bytes = bytes;
  r.connections = static_cast<std::int64_t>(connections);
  r.seconds = seconds(d);
  r.mbps = d.count() > 0 ? static_cast<double>(bytes) * 8 / r.seconds / 1'000'000 : 0;
  return r;
}

class coordinator {
 public:
  coordinator(std::shared_ptr<runShared> s, mode m, queue<double>& progress, event& relayDone,
              const asio::any_io_executor& ex)
      : s_(std::move(s)), mode_(m), progress_(progress), relayDone_(relayDone), ex_(ex) {}

  asio::awaitable<runResult> coordinate(timePoint warmDeadline, std::vector<std::shared_ptr<worker>> workers) {
    for (auto& w : workers) {
      asio::co_spawn(w->ex, workerTask(s_, w, warmDeadline), [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);  // a bug: let it be loud
      });
    }
    runResult result = co_await gatherAndMeasure();
    co_await cleanUp();
    co_return result;
  }

 private:
  asio::awaitable<runResult> gatherAndMeasure() {
    if (auto err = co_await gather()) co_return failed(err);
    start();
    co_return co_await measureLoop();
  }

  // Keeps the workers that warmed up; a worker whose warm-up ran out of time
  // before it ever dialled is left out, any other warm-up failure ends the run.
  asio::awaitable<error> gather() {
    error lastDropped;
    for (std::int64_t i = 0; i < s_->cfg.connections; ++i) {
      auto msg = co_await s_->warmups.receive();
      if (!msg) co_return error("speed test workers ended unexpectedly");
      if (!msg->err) {
        s_->ready.push_back(std::move(msg->w));
      } else if (msg->err.is(errConnectTimeout) && !msg->w->counters.dialed.load()) {
        lastDropped = msg->err;
      } else {
        co_return msg->err;
      }
    }
    if (s_->ready.empty()) co_return lastDropped;
    co_return error{};
  }

  void start() {
    counted_ = mode_ == modeUp && !viaProxy(s_->cfg);
    if (counted_) s_->count.emplace(ledgersOf(s_->ready), tlsScaled(s_->cfg.url));
    s_->startTime = clock::now();
    start_ = s_->startTime;
    if (counted_) s_->count->start();
    s_->startSignal.close();
    if (counted_) {
      windowEnd_ = start_ + s_->cfg.window;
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
  }

  asio::awaitable<runResult> measureLoop() {
    std::size_t ends = 0;
    while (ends < s_->ready.size()) {
      auto ev = co_await s_->events.receive();
      if (!ev) co_return failed(error("speed test events ended unexpectedly"));
      if (std::holds_alternative<runDeadline>(*ev)) co_return failed(errTimedOut);
      if (std::holds_alternative<tick>(*ev)) {
        postReading();
      } else if (auto* e = std::get_if<end>(&*ev)) {
        ++ends;
        if (e->err && !e->late) co_return failed(e->err);
        if (e->err) {
          lateErr_ = e->err;
        } else if (e->at > latestEnd_) {
          latestEnd_ = e->at;
        }
      } else if (auto* wc = std::get_if<windowCount>(&*ev)) {
        count_ = *wc;
        if (wc->err) co_return failed(wc->err);
        if (wc->ok) co_return countedResult(wc->bytes, s_->cfg.window);
      }
    }
    co_return co_await finish();
  }

  asio::awaitable<runResult> finish() {
    if (counted_) {
      if (lateErr_ || !(latestEnd_ < windowEnd_)) {
        while (!count_) {
          auto ev = co_await s_->events.receive();
          if (!ev) co_return failed(error("speed test events ended unexpectedly"));
          if (std::holds_alternative<tick>(*ev)) postReading();
          if (auto* wc = std::get_if<windowCount>(&*ev)) count_ = *wc;
        }
        if (count_->err) co_return failed(count_->err);
        if (count_->ok) co_return countedResult(count_->bytes, s_->cfg.window);
        if (lateErr_) co_return failed(lateErr_);
      } else if (auto [bytes, ok] = s_->count->delivered(); ok) {
        co_return countedResult(bytes, latestEnd_ - start_);
      }
    }
    const std::int64_t total = workerBytes();
    if (total == 0 && mode_ == modeUp) {
      for (const auto& w : s_->ready) {
        if (w->counters.acked > 0) co_return failed(errNeverConfirmed);
      }
      co_return failed(errTooSlow);
    }
    co_return succeeded(total, s_->ready.size(), mode_ == modeDown ? s_->cfg.window : latestEnd_ - start_);
  }

  runResult countedResult(std::int64_t bytes, duration d) const {
    for (const auto& w : s_->ready) {
      if (w->counters.started.load() >= 1) return succeeded(bytes, s_->ready.size(), d);
    }
    return failed(errTooSlow);
  }

  std::int64_t workerBytes() const {
    std::int64_t total = 0;
    for (const auto& w : s_->ready) total += w->counters.bytes.load(std::memory_order_relaxed);
    return total;
  }

  void postReading() {
    s_->tickPending.store(false);
    progress_.tryReceive();  // a reading the relay has not taken yet is stale
    std::int64_t reading = 0;
    bool fromSockets = false;
    if (s_->count) std::tie(reading, fromSockets) = s_->count->delivered();
    if (!fromSockets) reading = workerBytes();
    const duration elapsed = clock::now() - start_;
    const double value = elapsed.count() > 0 ? static_cast<double>(reading) * 8 / seconds(elapsed) / 1'000'000 : 0;
    progress_.trySend(value);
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

  bool counted_ = false;
  timePoint start_{};
  timePoint windowEnd_{};
  timePoint latestEnd_{};
  error lateErr_;
  std::optional<windowCount> count_;
  timerHandle uploadTimer_, deadlineTimer_, ticker_;
};

}  // namespace

runResult run(const scope& sc, mode m, progressFunc progress, config cfg) {
  runtime rt(threadCap());
  ownedScope runScope = sc.child();
  const auto coordinatorStrand = asio::make_strand(rt.executor());
  queue<double> readings(coordinatorStrand, 1);
  event relayDone(coordinatorStrand);

  // Loading the system's trusted roots costs time and memory: only https
  // needs them, and they are loaded before the warm-up's time starts.
  const auto parsed = boost::urls::parse_uri(cfg.url);
  auto tls = parsed && parsed->scheme_id() == boost::urls::scheme::https ? makeTlsContext() : nullptr;
  auto s = std::make_shared<runShared>(rt.executor(), cfg, runScope);
  const timePoint warmDeadline = clock::now() + cfg.warmup;
  std::vector<std::shared_ptr<worker>> workers;
  for (std::int64_t i = 0; i < cfg.connections; ++i) {
    workers.push_back(newWorker(cfg, m, asio::make_strand(rt.executor()), tls, s->window));
  }

  std::promise<runResult> outcome;
  coordinator c(s, m, readings, relayDone, coordinatorStrand);
  asio::co_spawn(coordinatorStrand, c.coordinate(warmDeadline, std::move(workers)),
                 [&](std::exception_ptr ep, runResult r) {
                   if (ep) {
                     r = failed(error("internal error in the speed test coordinator"));
                     readings.close();
                     relayDone.close();
                   }
                   outcome.set_value(std::move(r));
                 });

  // The progress relay: this thread, never the runtime's, writes the readings,
  // so a slow reader of them never holds up the measurement. It ends when the
  // coordinator closes the queue, before run returns.
  while (auto v = readings.receiveBlocking()) {
    if (progress) progress(*v);
  }
  relayDone.close();

  runResult r = outcome.get_future().get();
  runScope.cancel();
  rt.finish(windDown);
  return r;
}

}  // namespace kst
