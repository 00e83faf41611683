#include "speedtest/counted_conn.hpp"

#include <algorithm>
#include <mutex>

#include "speedtest/worker.hpp"
#include "tcpinfo_linux/tcpinfo.hpp"

namespace kst {

std::shared_ptr<countedConn> track(worker& w, int fd) {
  auto c = std::make_shared<countedConn>(w, fd);
  w.dialed.store(true);
  std::lock_guard lock(w.socketMu);
  w.conns.push_back(c);
  return c;
}

void countedConn::closing() noexcept {
  // The list keeps this object alive; hold it until the lock is released.
  std::shared_ptr<countedConn> self;
  std::lock_guard lock(w.socketMu);
  auto it = std::find_if(w.conns.begin(), w.conns.end(), [this](const auto& c) { return c.get() == this; });
  if (it == w.conns.end()) return;
  const auto [count, ok] = bytesAcked(fd);
  if (ok && w.counting) w.retired += count - base;  // wraps, like the kernel's counter
  self = std::move(*it);
  w.conns.erase(it);
}

}  // namespace kst
