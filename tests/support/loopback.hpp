// TCP endpoints on 127.0.0.1 for tests and benchmarks: a connected socket
// pair, a connection from a chosen loopback address, an address where
// connecting never completes, and a port that refuses; and what the kernel
// says of a socket's state.
// Nothing here listens on, or connects to, anything but loopback.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A blocking TCP connection from `source`, an IPv4 loopback address (all of
// 127.0.0.0/8 is loopback, so one process can be many clients), to
// 127.0.0.1:port; with `wait`, each send, receive and the connect itself give
// up after that long. Empty when a step fails, or when `source` is not a
// loopback address.
ownedFd dialFrom(std::string_view source, std::uint16_t port,
                 std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Whether the peer of the TCP socket `fd` has acknowledged the end of our
// stream (shutdown or close of our side): its socket has seen the end.
bool endAcknowledged(int fd);

// A TCP socket of this network namespace as the kernel lists it.
struct listedSocket {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  int state = 0;               // as the kernel numbers them: 1 established, 2 SYN-SENT, ...
  std::uint64_t unsent = 0;    // bytes written and not yet acknowledged (a listener: its backlog)
  std::uint64_t unread = 0;    // bytes received, not yet read (a listener: connections waiting)
};
// Every TCP socket, IPv4 and IPv6, of this network namespace. The kernel
// lists them a part at a time, and while other processes open and close
// sockets a listing may miss some: ask about a known connection with
// `peerSocket`, which looks it up directly.
std::vector<listedSocket> listedSockets();

// The other end of the loopback connection `fd` as the kernel has it; none
// when that end is gone.
std::optional<listedSocket> peerSocket(int fd);

// How many bytes the other end of the loopback connection `fd` has received
// and not yet read; none when that end is not found.
std::optional<std::size_t> unreadByPeer(int fd);

// A listener whose accept queue is full and stays full, so the kernel drops
// every new SYN: a connect waits on retransmissions until cancelled.
class blackhole {
 public:
  blackhole();
  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Shuts the listener down: the connects waiting on it fail.
  void shutdown() const;
  // How many sockets of this network namespace, other than the ones filling
  // the queue, are connecting to it now: each still waits on its SYN.
  std::size_t waiting() const;

 private:
  ownedFd listener_;
  std::uint16_t port_ = 0;
  std::vector<ownedFd> fillers_;
  std::vector<std::uint16_t> fillerPorts_;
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
