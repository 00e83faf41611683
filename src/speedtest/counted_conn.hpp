// Following a worker's TCP connections so that what the peer acknowledged on
// them can be summed, also for connections that close during the measurement.
#pragma once

#include <cstdint>
#include <memory>

#include "speedtest/http/tracker.hpp"

namespace kst {

struct worker;

// Stands beside one dialled TCP connection of a worker, listed in the worker's
// `conns` from the dial until the connection's close.
struct countedConn final : trackedSocket {
  countedConn(worker& owner, int socket) : w(owner), fd(socket) {}

  // The close path: under the worker's socketMu, reads the connection's
  // acknowledged bytes, moves what it carried since the measurement began into
  // the worker's `retired`, and leaves `conns`. The socket itself is closed by
  // the connection right after, outside the lock.
  void closing() noexcept override;

  worker& w;
  const int fd;
  std::uint64_t base = 0;  // acknowledged bytes at the measurement start; under w.socketMu
};

// Registers a freshly dialled TCP connection of `w`.
std::shared_ptr<countedConn> track(worker& w, int fd);

}  // namespace kst
