// One request as the metrics and the access log learn of it: its route and
// status, counted when the answer is chosen, the bytes it moved either way,
// its duration once it has ended, and, with the access log on, its method,
// target and start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "service_log.hpp"
#include "service_metrics.hpp"

namespace kst::server {

class requestRecord {
 public:
  // `log` and `metrics` may be null (off); `peer` outlives the record.
  requestRecord(serviceLog* log, serviceMetrics* metrics, std::string_view peer)
      : log_(log && log->accessLog() ? log : nullptr), metrics_(metrics), peer_(peer) {}

  // A new request: nothing of it known yet.
  void begin();
  // Its first bytes are here: its time starts.
  void arrived();
  // Its method and target, kept only for the access log.
  void named(std::string_view method, std::string_view target);
  void routed(routeLabel route);
  // Answered with the browser page or one of its files.
  void servingPage() { exchange_ = exchangeLabel::page; }
  // The client a trusted reverse proxy names, for the access log in place
  // of the connection's peer; "" for none.
  void forwardedFor(std::string client) {
    if (log_) forwardedFor_ = std::move(client);
  }

  // Counted a read or write call at a time, never a byte at a time.
  void received(std::size_t n) {
    in_ += n;
    if (metrics_ && n > 0) metrics_->local().received(n);
  }
  void sent(std::size_t n) {
    out_ += n;
    if (metrics_ && n > 0) metrics_->local().sent(n);
  }

  // Counted when the answer is chosen, before it is written: a client that
  // has read it finds it in the metrics.
  void answering(unsigned status) {
    status_ = status;
    if (metrics_) metrics_->local().request(route_, status);
  }

  // The request is over, answered or cut short: its duration for the
  // metrics and, with the access log on, its line. Nothing for a request
  // that got no answer.
  void ended() const;

 private:
  serviceLog* const log_;  // null unless the access log is on
  serviceMetrics* const metrics_;
  const std::string_view peer_;
  unsigned status_ = 0;  // 0 until an answer is chosen
  routeLabel route_ = routeLabel::other;
  exchangeLabel exchange_ = exchangeLabel::other;
  std::uint64_t in_ = 0;
  std::uint64_t out_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::system_clock::time_point startedWall_;
  std::string method_;
  std::string target_;
  std::string forwardedFor_;
};

}  // namespace kst::server
