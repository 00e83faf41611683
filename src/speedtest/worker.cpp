#include "speedtest/worker.hpp"

#include "speedtest/counted_conn.hpp"
#include "speedtest/download_window.hpp"
#include "http/client.hpp"
#include "speedtest/sizes.hpp"

namespace kst {

worker::worker(const boost::asio::any_io_executor& strand, std::shared_ptr<const serviceRoute> to, mode direction,
               std::shared_ptr<downloadWindow> window)
    : ex(strand),
      route(std::move(to)),
      dir(direction),
      sizes(direction == modeUp ? std::span<const std::int64_t>(uploadSizes)
                                : std::span<const std::int64_t>(downloadSizes)),
      win(std::move(window)) {}

worker::~worker() {
  // The client's connections report their closes to the ledger: the client
  // goes first, whatever the order of the fields.
  client.reset();
}

std::shared_ptr<worker> newWorker(std::shared_ptr<const serviceRoute> route, mode dir,
                                  const boost::asio::any_io_executor& ex,
                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                  std::shared_ptr<downloadWindow> window) {
  auto w = std::make_shared<worker>(ex, std::move(route), dir, std::move(window));
  // Every request brings the run's route: the client has no proxy rule to ask.
  clientSettings settings;
  settings.tls = std::move(tls);
  // The hook holds the worker by address: the worker owns the client, so it
  // outlives every call the client makes.
  worker* self = w.get();
  settings.onDial = [self](int fd) -> std::shared_ptr<trackedSocket> { return onDial(*self, fd); };
  w->client = std::make_unique<httpClient>(ex, std::move(settings));
  return w;
}

std::shared_ptr<countedConn> onDial(worker& w, int fd) {
  w.counters.dialed.store(true);
  return track(w.ledger, fd);
}

std::vector<std::shared_ptr<socketLedger>> ledgersOf(const std::vector<std::shared_ptr<worker>>& workers) {
  std::vector<std::shared_ptr<socketLedger>> ledgers;
  ledgers.reserve(workers.size());
  for (const auto& w : workers) ledgers.emplace_back(w, &w->ledger);
  return ledgers;
}

std::string durationText(duration d) {
  // Whole units where they fit, the way people write durations: 3s, 1.5s,
  // 250ms, 2m0s.
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    sign = "-";
    u = 0 - u;
  }
  auto fraction = [](std::uint64_t whole, std::uint64_t rest, int digits) {
    std::string text = std::to_string(whole);
    if (rest == 0) return text;
    std::string tail = std::to_string(rest);
    tail.insert(0, static_cast<std::size_t>(digits) - tail.size(), '0');
    while (!tail.empty() && tail.back() == '0') tail.pop_back();
    return text + "." + tail;
  };
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + fraction(u / 1'000, u % 1'000, 3) + "\u00b5s";
  if (u < 1'000'000'000) return sign + fraction(u / 1'000'000, u % 1'000'000, 6) + "ms";
  const std::uint64_t totalSeconds = u / 1'000'000'000;
  const std::uint64_t nanos = u % 1'000'000'000;
  const std::uint64_t hours = totalSeconds / 3600;
  const std::uint64_t minutes = totalSeconds / 60 % 60;
  const std::string secs = fraction(totalSeconds % 60, nanos, 9) + "s";
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + secs;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + secs;
  return sign + secs;
}

}  // namespace kst
