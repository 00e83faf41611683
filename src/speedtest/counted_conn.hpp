// Following a worker's TCP connections in its socket ledger, from the dial to
// the close.
#pragma once

#include <cstdint>
#include <memory>

#include "http/tracker.hpp"
#include "speedtest/socket_ledger.hpp"

namespace kst {

// Stands beside one dialled TCP connection, listed in its ledger's `conns`
// from the dial until the connection's close.
struct countedConn final : trackedSocket {
  countedConn(socketLedger& owner, int socket) : ledger(owner), fd(socket) {}

  // The close path: under the ledger's socketMu, reads the connection's
  // acknowledged bytes, moves what it carried since the count began into the
  // ledger's `retired`, and leaves `conns`. The socket itself is closed by the
  // connection right after, outside the lock.
  void closing() noexcept override;

  socketLedger& ledger;
  const int fd;
  std::uint64_t base = 0;  // acknowledged bytes at the count's start; under ledger.socketMu
};

// Registers a freshly dialled TCP connection in `ledger`, which must outlive it.
std::shared_ptr<countedConn> track(socketLedger& ledger, int fd);

}  // namespace kst
