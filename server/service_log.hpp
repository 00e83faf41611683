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

#include "admission.hpp"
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

// `2026-01-02T03:04:05.678Z 192.0.2.1:40000 "GET /down?bytes=10" 200 in=74 out=160 1.250ms`;
// the method and target as escapedText gives them.
std::string accessLine(const accessRecord& r);

// `text` with every byte outside printable ASCII written as \xHH, and `"`
// and `\` as \" and \\, so that a client's bytes can neither end a field
// nor a line, nor reach a terminal as control sequences.
std::string escapedText(std::string_view text);

// How much a line matters, as syslog numbers it; the journal sorts by it.
enum class severity { error = 3, warning = 4, notice = 5, info = 6 };

// Whether descriptor `fd` is the stream the journal gave this process, as
// systemd says in JOURNAL_STREAM ("DEVICE:INODE"); then lines carry their
// severity as a "<N>" prefix.
bool writesToJournal(int fd);
// The same decision from the variable's value and the descriptor's device
// and inode.
bool isJournalStream(std::string_view variable, std::uint64_t device, std::uint64_t inode);

// Writes "[<N>]kestrix-speedtest-server: <text>" and a newline to `out` in one
// call: for lines written before a serviceLog exists.
void operatorLine(std::FILE* out, severity level, std::string_view text);

class serviceLog {
 public:
  // Lines of one noisy kind written in each window; the rest are counted.
  static constexpr std::size_t linesPerWindow = 5;
  static constexpr std::chrono::seconds window{10};

  // `priorities`: prefix each line with its severity for the journal.
  serviceLog(std::FILE* out, bool accessLog, bool priorities = false)
      : out_(out), accessLog_(accessLog), priorities_(priorities) {}
  serviceLog(const serviceLog&) = delete;
  serviceLog& operator=(const serviceLog&) = delete;

  // "kestrix-speedtest-server: <text>", written whole in one call so lines
  // from several threads never mix.
  void line(std::string_view text, severity level = severity::info);

  // A connection refused for want of room; `answered` tells whether it got a
  // 503 or was closed at once.
  void refusedConnection(std::string_view peer, std::size_t open, std::size_t openFromPeer,
                         bool answered);
  // A connection closed to make room for `forPeer`.
  void evictedConnection(evictionReason reason, std::string_view peer,
                         std::chrono::steady_clock::duration waited, std::string_view forPeer);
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
  void write(severity level, std::string_view text);
  // Whether a line of `budget` may be written now.
  bool take(lineBudget& budget);

  std::FILE* out_;
  const bool accessLog_;
  const bool priorities_;
  std::mutex mu_;  // for the budgets; taken on refusals, evictions and bad requests only
  lineBudget refusals_{linesPerWindow, window};
  lineBudget evictions_{linesPerWindow, window};
  lineBudget malformed_{linesPerWindow, window};
  std::atomic<std::uint64_t> handshakeFailures_{0};
};

// "192.0.2.1:40000" or "[2001:db8::1]:40000".
std::string peerText(std::string_view address, bool v6, unsigned short port);

}  // namespace kst::server
