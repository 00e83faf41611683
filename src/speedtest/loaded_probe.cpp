/*
 * Measures latency while the workers load the link, in two independent ways. probeUnderLoad asks a
 * probeSchedule for a slot, sleeps until it, runs one probe exchange and stores its duration in
 * loadedProbes, whose mutex lets taken copy the samples while add may still be running.
 * tcpRttReading sends nothing and averages what roundTrip reports for the sockets in each worker's
 * ledger.
 */
#include "speedtest/loaded_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/scoped.hpp"
#include "speedtest/counted_conn.hpp"
#include "speedtest/latency_figures.hpp"
#include "speedtest/worker.hpp"
#include "tcpinfo_linux/tcpinfo.hpp"

namespace kst {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<error> sleepUntil(timePoint at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? error(errCanceled) : error{};
}

}  // namespace

void loadedProbes::add(duration d) {
  std::lock_guard lock(mu_);
  samples_.push_back(d);
}

std::vector<duration> loadedProbes::taken() const {
  std::lock_guard lock(mu_);
  return samples_;
}

asio::awaitable<void> openProbeConnection(worker& w, scope sc, timePoint deadline) {
  const ownedScope bounded = sc.withDeadline(deadline, w.ex);
  co_await doExchange(w, bounded, modeProbe, 0, false);
}

asio::awaitable<void> probeUnderLoad(worker& w, scope sc, timePoint start, duration window, loadedProbes& out) {
  const timePoint end = start + window;
  // The window's end cuts a probe in flight, and the connection with it.
  const ownedScope windowScope = sc.withDeadline(end, w.ex);
  probeSchedule schedule(start, end, loadedProbePeriod);
  // Asked again only after the previous probe has ended: one sent at 0 ms that takes 250 ms is
  // followed by the slot at 300 ms.
  while (const auto slot = schedule.next(clock::now())) {
    if (co_await underScope(windowScope, sleepUntil(*slot))) co_return;
    auto [took, err] = co_await doExchange(w, windowScope, modeProbe, 0, false);
    // Checked before the error, so a probe that returns once the scope is done is dropped even if
    // it succeeded.
    if (windowScope.done()) co_return;
    if (!err) out.add(took);
  }
}

std::optional<double> tcpRttReading(const std::vector<std::shared_ptr<worker>>& workers, bool receiving) {
  std::vector<std::uint32_t> micros;
  for (const auto& w : workers) {
    // Held while the descriptors are read, not only while the list is walked.
    std::lock_guard lock(w->ledger.socketMu);
    for (const auto& c : w->ledger.conns) {
      const roundTripTimes t = roundTrip(c->fd);
      const std::uint32_t v = receiving ? t.receiving : t.smoothed;
      // 0 is "no estimate yet", not a round trip of no time.
      if (t.ok && v > 0) micros.push_back(v);
    }
  }
  return meanRttMillis(micros);
}

}  // namespace kst
