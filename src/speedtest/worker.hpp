// One of the run's parallel connections to the service: its own HTTP client,
// the counters the coordinator reads, and the socket ledger of its TCP
// connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "speedtest/run_config.hpp"
#include "speedtest/service_route.hpp"
#include "speedtest/mode.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/scope.hpp"
#include "speedtest/socket_ledger.hpp"
#include "speedtest/warm_figures.hpp"
#include "speedtest/worker_counters.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kst {

class httpClient;
class downloadWindow;
struct countedConn;

struct worker {
  worker(const boost::asio::any_io_executor& strand, std::shared_ptr<const serviceRoute> to, mode direction,
         std::shared_ptr<downloadWindow> window);
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker();

  // The strand every exchange of this worker runs on.
  const boost::asio::any_io_executor ex;
  // The run's one route to the service, shared by every worker: the base
  // URL each exchange appends its path to, and where the requests go.
  const std::shared_ptr<const serviceRoute> route;
  // The run's direction: modeDown or modeUp.
  const mode dir;
  // The size ladder of that direction.
  const std::span<const std::int64_t> sizes;
  // The download window shared by every worker of the run.
  const std::shared_ptr<downloadWindow> win;
  // Declared before the client: the client's connections report their closes
  // to it, so it must outlive the client.
  socketLedger ledger;
  // Read by the coordinator; see workerCounters for who writes each.
  workerCounters counters;
  // The one HTTP client, keeping at most one connection; used on `ex` only.
  std::unique_ptr<httpClient> client;
  // The last measured upload's size, waiting for the next exchange over the
  // same connection to credit it (see takeCredit); used on `ex` only.
  std::int64_t pending = 0;
};

// A new worker whose exchanges go by `route` and run on `ex` (which must be a
// strand), whose https connections verify peers with `tls`, and whose
// downloads count inside `window`; the route and the window are shared by all
// workers of a run.
std::shared_ptr<worker> newWorker(std::shared_ptr<const serviceRoute> route, mode dir,
                                  const boost::asio::any_io_executor& ex,
                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                  std::shared_ptr<downloadWindow> window);

// What the worker's client calls for each TCP connection it dials: marks the
// worker dialled and registers the connection in its ledger.
std::shared_ptr<countedConn> onDial(worker& w, int fd);

// The ledgers of `workers`, each sharing its worker's lifetime.
std::vector<std::shared_ptr<socketLedger>> ledgersOf(const std::vector<std::shared_ptr<worker>>& workers);

// One exchange with the service: a probe, a download or an upload of `size`
// bytes, bounded by `sc`. Returns how long it took from sending the request to
// the end of the body (0 when it failed before or at the status) and the
// error. (`do` in our vocabulary; the name is taken by the language.)
boost::asio::awaitable<std::pair<duration, error>> doExchange(worker& w, scope sc, mode kind, std::int64_t size,
                                                              bool measuring);

// Warms the worker up: opens its connection, measures its latency and, for an
// upload, climbs the upload ladder; all before `deadline`. Returns what it
// measured, for `measure`.
boost::asio::awaitable<std::pair<warmFigures, error>> warm(worker& w, scope sc, timePoint deadline);

// How a worker's measurement ended.
struct measureEnd {
  timePoint at{};  // when the worker stopped; meaningful only without an error
  error err;
  // The error is the upload's final probe's, after every upload succeeded:
  // that probe only lets the last acknowledgement be credited.
  bool inFinalProbe = false;
};

// The worker's share of the measurement, from `start`, sized from the
// warm-up's figures.
boost::asio::awaitable<measureEnd> measure(worker& w, scope sc, timePoint start, const config& cfg, warmFigures fig);

// The compact duration notation used in messages: "3s", "1.5s", "250ms".
std::string durationText(duration d);

}  // namespace kst
