#include "speedtest/counted_conn.hpp"

#include <algorithm>
#include <mutex>

#include "tcpinfo_linux/tcpinfo.hpp"

namespace kst {

std::shared_ptr<countedConn> track(socketLedger& ledger, int fd) {
  auto c = std::make_shared<countedConn>(ledger, fd);
  std::lock_guard lock(ledger.socketMu);
  ledger.conns.push_back(c);
  return c;
}

void countedConn::closing() noexcept {
  // The list keeps this object alive; hold it until the lock is released.
  std::shared_ptr<countedConn> self;
  std::lock_guard lock(ledger.socketMu);
  auto& conns = ledger.conns;
  auto it = std::find_if(conns.begin(), conns.end(), [this](const auto& c) { return c.get() == this; });
  if (it == conns.end()) return;
  const auto [count, ok] = bytesAcked(fd);
  if (ok && ledger.counting) ledger.retired += count - base;  // wraps, like the kernel's counter
  self = std::move(*it);
  conns.erase(it);
}

}  // namespace kst
