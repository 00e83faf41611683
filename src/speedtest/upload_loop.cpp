/*
 * Runs one worker's uploads strictly in sequence, each finished exchange giving the rate from
 * which the next size is chosen.
 */
#include "speedtest/upload_loop.hpp"

#include "speedtest/choose_size.hpp"

namespace kst {

boost::asio::awaitable<error> uploadLoop(uploadIo io, std::span<const std::int64_t> sizes, warmFigures fig,
                                         timePoint windowEnd, std::atomic<std::int64_t>& started) {
  double rate = rateEstimate(fig.warmSize, fig.warmTime, fig.latency);
  std::int64_t current = fig.warmSize;
  for (timePoint now = io.now(); now < windowEnd; now = io.now()) {
    const auto [size, more] = chooseSize(sizes, current, fig.latency, windowEnd - now, rate);
    // Running out of sizes or time still leads to the probe; only an error skips it.
    if (!more) break;
    current = size;
    started.fetch_add(1);
    auto [d, err] = co_await io.exchange(modeUp, size, true);
    if (err) co_return err;
    // The rate comes from the latest upload alone, not an average.
    rate = rateEstimate(size, d, fig.latency);
  }
  // The final probe lets the last acknowledged upload be credited.
  auto [d, err] = co_await io.exchange(modeProbe, 0, false);
  co_return err;
}

}  // namespace kst
