// TCP endpoints on 127.0.0.1 for tests and benchmarks: a connected socket
// pair, an address where connecting never completes, and a port that refuses.
// Nothing here listens on, or connects to, anything but loopback.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/owned_fd.hpp"

namespace kst::testing {

// Whether `addr` is an IPv4 or IPv6 loopback address (127.0.0.0/8, ::1): the
// only ones the kit's servers listen on and its clients connect to.
bool isLoopback(const sockaddr_storage& addr);

// Both ends of one TCP connection over loopback, blocking, closed on exec.
struct socketPair {
  ownedFd client;  // the end that connected
  ownedFd server;  // the end that was accepted
};

// Throws when the kernel refuses a step.
socketPair loopbackPair();

// A listener whose accept queue is full and stays full, so the kernel drops
// every new SYN: a connect waits on retransmissions until cancelled.
class blackhole {
 public:
  blackhole();
  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Shuts the listener down: the connects waiting on it fail.
  void shutdown() const;

 private:
  ownedFd listener_;
  std::uint16_t port_ = 0;
  std::vector<ownedFd> fillers_;
};

// A port that refuses connections: bound, so nothing else takes it while the
// object lives, but not listening.
class refusedPort {
 public:
  refusedPort();
  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  ownedFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace kst::testing
