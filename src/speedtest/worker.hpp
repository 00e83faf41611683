// One of the run's parallel connections to the service: its own HTTP client,
// the counters the measurement reads, and its warm-up and sizing state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "speedtest/config.hpp"
#include "speedtest/mode.hpp"
#include "speedtest/runtime/clock.hpp"
#include "speedtest/runtime/error.hpp"
#include "speedtest/runtime/scope.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kst {

class httpClient;
class downloadWindow;
struct countedConn;

struct worker {
  worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker();

  // The strand every exchange of this worker runs on.
  boost::asio::any_io_executor ex;
  std::unique_ptr<httpClient> client;
  std::string base;
  mode dir = modeDown;
  std::span<const std::int64_t> sizes;
  std::atomic<std::int64_t> bytes{0};
  std::atomic<bool> dialed{false};
  std::vector<std::byte> buf;
  std::int64_t pending = 0;
  std::int64_t acked = 0;
  std::atomic<std::int64_t> started{0};
  duration latency{0};
  std::int64_t warmSize = 0;
  duration warmTime{0};
  std::shared_ptr<downloadWindow> win;

  // The worker's live TCP connections, for counting what the peer acknowledged.
  std::mutex socketMu;
  std::vector<std::shared_ptr<countedConn>> conns;
  bool counting = false;
  std::uint64_t retired = 0;
};

// A new worker whose exchanges run on `ex` (which must be a strand) and whose
// https connections verify peers with `tls`.
std::shared_ptr<worker> newWorker(const config& cfg, mode dir, const boost::asio::any_io_executor& ex,
                                  std::shared_ptr<boost::asio::ssl::context> tls);

// One exchange with the service: a probe, a download or an upload of `size`
// bytes, bounded by `sc`. Returns how long it took from sending the request to
// the end of the body (0 when it failed before or at the status) and the
// error. (`do` in our vocabulary; the name is taken by the language.)
boost::asio::awaitable<std::pair<duration, error>> doExchange(worker& w, scope sc, mode kind, std::int64_t size,
                                                              bool measuring);

// Warms the worker up: opens its connection, measures its latency and, for an
// upload, climbs the upload ladder; all before `deadline`.
boost::asio::awaitable<error> warm(worker& w, scope sc, timePoint deadline);

// The worker's share of the measurement, from `start`. Returns when the worker
// stopped, or an error.
boost::asio::awaitable<std::pair<timePoint, error>> measure(worker& w, scope sc, timePoint start, const config& cfg);

// The compact duration notation used in messages: "3s", "1.5s", "250ms".
std::string durationText(duration d);

}  // namespace kst
