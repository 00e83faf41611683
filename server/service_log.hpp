// What the service tells its operator on standard error: one line per event
// worth acting on (start, refusals, malformed requests, failed TLS
// handshakes, reloads, stop), the noisy kinds held to a few lines per window
// with the rest counted; and, when asked for, one access line per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "line_budget.hpp"

namespace kst::server {

// One answered request, as the access log shows it.
struct accessRecord {
  std::chrono::system_clock::time_point start;
  std::string_view peer;    // "192.0.2.1:40000" or "[2001:db8::1]:40000"
  std::string_view method;
  std::string_view target;
  unsigned status = 0;
  std::uint64_t received = 0;  // request bytes, header included
  std::uint64_t sent = 0;      // response bytes, header included
  std::chrono::steady_clock::duration duration{};
};

// `2026-01-02T03:04:05.678Z 192.0.2.1:40000 "GET /down?bytes=10" 200 in=74 out=160 1.250ms`
std::string accessLine(const accessRecord& r);

class serviceLog {
 public:
  // Lines of one noisy kind written in each window; the rest are counted.
  static constexpr std::size_t linesPerWindow = 5;
  static constexpr std::chrono::seconds window{10};

  serviceLog(std::FILE* out, bool accessLog) : out_(out), accessLog_(accessLog) {}
  serviceLog(const serviceLog&) = delete;
  serviceLog& operator=(const serviceLog&) = delete;

  // "kestrix-speedtest-server: <text>", written whole in one call so lines
  // from several threads never mix.
  void line(std::string_view text);

  // A connection refused for want of room; `answered` tells whether it got a
  // 503 or was closed at once.
  void refusedConnection(std::string_view peer, std::size_t open, std::size_t openFromPeer,
                         bool answered);
  // A request refused as malformed, and why.
  void malformedRequest(std::string_view peer, std::string_view why);
  // Counted only: summary() says how many.
  void handshakeFailed() noexcept { handshakeFailures_.fetch_add(1, std::memory_order_relaxed); }

  // The counts held back since the last summary, one line each, nothing
  // when there are none; called every window and at stop.
  void summary();

  bool accessLog() const noexcept { return accessLog_; }
  void access(const accessRecord& r);

 private:
  void write(const std::string& text);

  std::FILE* out_;
  const bool accessLog_;
  std::mutex mu_;  // for the budgets; taken on refusals and bad requests only
  lineBudget refusals_{linesPerWindow, window};
  lineBudget malformed_{linesPerWindow, window};
  std::atomic<std::uint64_t> handshakeFailures_{0};
};

// "192.0.2.1:40000" or "[2001:db8::1]:40000".
std::string peerText(std::string_view address, bool v6, unsigned short port);

}  // namespace kst::server
