// Warm-up and the measurement loops of one worker.
#include "speedtest/download_window.hpp"
#include "speedtest/exchange_errors.hpp"
#include "speedtest/sizes.hpp"
#include "speedtest/upload_loop.hpp"
#include "speedtest/worker.hpp"

namespace kst {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr duration warmStepLimit = 250ms;
constexpr std::int64_t warmSizeCap = 8'388'608;
constexpr std::int64_t downloadRequestSize = downloadSizes.back();

// Fills fig step by step, so after an error it holds only what was reached. The first probe's
// duration is dropped, since it can include opening the connection; the second gives the latency.
asio::awaitable<error> warmSteps(worker& w, const scope& sc, warmFigures& fig) {
  if (auto [d, err] = co_await doExchange(w, sc, modeProbe, 0, false); err) co_return err;
  {
    // Taken before the probe, so latencyAt plus latency is when it ended, to be compared with the
    // ladder starts.
    fig.latencyAt = clock::now();
    auto [d, err] = co_await doExchange(w, sc, modeProbe, 0, false);
    if (err) co_return err;
    fig.latency = d;
  }
  if (w.dir != modeUp) co_return error{};
  fig.ladderAt = clock::now();

  std::int64_t size = w.sizes[0];
  auto [latest, err] = co_await doExchange(w, sc, w.dir, size, false);
  if (err) co_return err;
  // Climbs while the last upload was quick and the next size is within the cap. If the first takes
  // 40 ms and the second 300 ms, the third is not sent, and warmSize and warmTime both describe
  // the second.
  for (std::size_t i = 1; i < w.sizes.size(); ++i) {
    if (latest >= warmStepLimit || w.sizes[i] > warmSizeCap) break;
    auto [d, stepErr] = co_await doExchange(w, sc, w.dir, w.sizes[i], false);
    if (stepErr) co_return stepErr;
    size = w.sizes[i];
    latest = d;
  }
  fig.warmSize = size;
  fig.warmTime = latest;
  // Only this probe's error matters; its duration is unused.
  auto [d, probeErr] = co_await doExchange(w, sc, modeProbe, 0, false);
  co_return probeErr;
}

// Repeats the largest download until the window shared by the workers closes. The registered
// canceller lets that window cut a transfer in flight.
asio::awaitable<measureEnd> measureDownload(worker& w, const scope& sc, const scope& deadlineScope, const config& cfg) {
  w.win->registerCut(deadlineScope.canceller());
  while (w.win->open()) {
    auto [d, err] = co_await doExchange(w, deadlineScope, modeDown, downloadRequestSize, true);
    if (!err) continue;
    // Once the shared window has closed, whatever cut the transfer ends the
    // measurement normally.
    if (!w.win->open()) break;
    // Renames the error only when this measurement's own deadline struck; if sc is done too, the
    // error passes unchanged.
    if (err.is(errDeadlineExceeded) && !sc.done()) co_return measureEnd{.err = firstByteTooLate(cfg.drain)};
    co_return measureEnd{.err = err};
  }
  co_return measureEnd{.at = clock::now(), .err = {}};
}

asio::awaitable<measureEnd> measureUpload(worker& w, const scope& deadlineScope, timePoint windowEnd,
                                          const warmFigures& fig) {
  // The loop sends uploads and then one probe: the kind of its last exchange
  // tells where an error came from.
  mode last = modeUp;
  uploadIo io{
      // Not a coroutine itself: doExchange copies what it is given into its
      // own frame, and the worker outlives the loop.
      .exchange = [&w, &last, sc = scope(deadlineScope)](mode kind, std::int64_t size, bool measuring) {
        // Set before the exchange begins, so a failure is put down to the right kind. The
        // reference to last stays valid because uploadLoop is awaited in this frame.
        last = kind;
        return doExchange(w, sc, kind, size, measuring);
      },
      .now = [] { return clock::now(); },
  };
  if (error err = co_await uploadLoop(std::move(io), w.sizes, fig, windowEnd, w.counters.started)) {
    co_return measureEnd{.err = err, .inFinalProbe = last == modeProbe};
  }
  co_return measureEnd{.at = clock::now(), .err = {}};
}

}  // namespace

error firstByteTooLate(duration drain) {
  return error::ofKind(errFirstByteTooLate,
                       "the speed test service took more than " + durationText(drain) + " to send the first byte");
}

asio::awaitable<std::pair<warmFigures, error>> warm(worker& w, scope sc, timePoint deadline) {
  const ownedScope deadlineScope = sc.withDeadline(deadline, w.ex);
  warmFigures fig;
  error err = co_await warmSteps(w, deadlineScope, fig);
  // A deadline error while the parent scope is still live comes from the warm-up's own limit.
  if (err && err.is(errDeadlineExceeded) && !sc.done()) err = errConnectTimeout;
  co_return std::pair{fig, err};
}

asio::awaitable<measureEnd> measure(worker& w, scope sc, timePoint start, const config& cfg, warmFigures fig) {
  const timePoint windowEnd = start + cfg.window;
  // With a 5 s window and a 3 s drain, exchanges are cut 8 s after start.
  const ownedScope deadlineScope = sc.withDeadline(windowEnd + cfg.drain, w.ex);
  if (w.dir == modeUp) co_return co_await measureUpload(w, deadlineScope, windowEnd, fig);
  co_return co_await measureDownload(w, sc, deadlineScope, cfg);
}

}  // namespace kst
