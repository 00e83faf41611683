// Latency under load: probes of the service on one extra connection while the
// workers fill the link, and readings of the loaded connections' own round-
// trip times. The decisions (when to probe, what the figures are) are in
// latency_figures.hpp; this is the I/O around them.
//
// The probing connection belongs to a worker object of its own that is never
// ready: its bytes, its connection and its errors reach no count and no
// outcome of the run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/scope.hpp"

namespace kst {

struct worker;

// The probes under load that succeeded, in the order taken; written by the
// probing task, read by the coordinator.
class loadedProbes {
 public:
  void add(duration d);
  std::vector<duration> taken() const;

 private:
  mutable std::mutex mu_;
  std::vector<duration> samples_;
};

// Opens the probing connection with one probe, bounded by `deadline`, while
// the workers warm up. Nothing waits for it, and a failure is only a closed
// connection that the first probe under load dials again.
boost::asio::awaitable<void> openProbeConnection(worker& w, scope sc, timePoint deadline);

// Probes every 100 ms from `start` until `start` + `window`, one probe at a
// time; a probe still in flight at the window's end is cut and left out, and
// a failed probe is only left out.
boost::asio::awaitable<void> probeUnderLoad(worker& w, scope sc, timePoint start, duration window,
                                            loadedProbes& out);

// One reading of the round-trip times of the workers' live connections, in
// milliseconds: their mean, from the estimate the direction keeps current
// (the sender's smoothed RTT for an upload, the receiver's for a download);
// none when no connection has one.
std::optional<double> tcpRttReading(const std::vector<std::shared_ptr<worker>>& workers, bool receiving);

}  // namespace kst
