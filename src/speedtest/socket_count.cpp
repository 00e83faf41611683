/*
 * Measures an upload as each live connection's counter minus the baseline start() took, plus the
 * retired bytes of closed ones.
 */
#include "speedtest/socket_count.hpp"

#include <mutex>

#include "speedtest/counted_conn.hpp"
#include "tcpinfo_linux/tcpinfo.hpp"

namespace kst {

std::uint64_t withoutTlsOverhead(std::uint64_t total) {
  // floor(total * 16384 / 16406) without the product overflowing 64 bits.
  constexpr std::uint64_t data = 16384, wire = 16406;
  // Whole wire records and the remainder are scaled apart: 32912 is 2 records and 100 bytes,
  // giving 32768 + 99 = 32867.
  return total / wire * data + total % wire * data / wire;
}

void socketCount::start() {
  bool valid = true;
  for (const auto& l : ledgers_) {
    std::lock_guard lock(l->socketMu);
    if (l->conns.empty()) valid = false;
    for (const auto& c : l->conns) {
      const auto [count, ok] = bytesAcked(c->fd);
      c->base = ok ? count : 0;
      valid = valid && ok;
    }
    // Set under the same lock as the baselines, so no close can fall between the two.
    l->counting = true;
    l->retired = 0;
  }
  ok_ = valid;
}

std::pair<std::int64_t, bool> socketCount::delivered() const {
  if (!ok_) return {0, false};
  std::uint64_t total = 0;
  for (const auto& l : ledgers_) {
    std::lock_guard lock(l->socketMu);
    total += l->retired;
    for (const auto& c : l->conns) {
      const auto [count, ok] = bytesAcked(c->fd);
      // One unreadable connection voids the whole reading instead of undercounting.
      if (!ok) return {0, false};
      total += count - c->base;
    }
  }
  if (tls_) total = withoutTlsOverhead(total);
  return {static_cast<std::int64_t>(total), true};
}

}  // namespace kst
