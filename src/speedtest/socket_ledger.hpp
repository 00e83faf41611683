// A worker's ledger of its TCP connections, kept so that what the peer
// acknowledged on them can be summed, also for connections that close during
// the count.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kst {

struct countedConn;

struct socketLedger {
  // Guards every field below. Taken by a connection's close path (the client's
  // tasks) and by the count (the coordinator and the upload window timer).
  // The only lock ever held while taking it is the upload latch's.
  std::mutex socketMu;
  // The live connections, in dial order, each from its dial to its first close.
  std::vector<std::shared_ptr<countedConn>> conns;
  // Set when the count starts; from then a closing connection moves what it
  // carried into `retired`.
  bool counting = false;
  // Acknowledged bytes of the connections that closed since the count started
  // (wrapping 64-bit arithmetic, like the kernel's counter).
  std::uint64_t retired = 0;
};

}  // namespace kst
