// What the kernel knows of a TCP connection: the bytes its peer acknowledged
// and its round-trip time estimates.
#pragma once

#include <cstdint>
#include <utility>

namespace kst {

// Reads tcpi_bytes_acked of the socket `fd` through TCP_INFO: the bytes of the
// outgoing stream the peer acknowledged since the connection began (the SYN
// counts as one). (0, false) when it cannot be read: no socket, a kernel
// answer too short to hold the field, or any getsockopt error. The caller
// guarantees that `fd` is open for the duration of the call.
std::pair<std::uint64_t, bool> bytesAcked(int fd) noexcept;

// The kernel's round-trip time estimates of a socket, in microseconds.
struct roundTripTimes {
  // tcpi_rtt: the sender's smoothed RTT, updated by the ACKs of data this
  // side sends; stale on a connection that mostly receives.
  std::uint32_t smoothed = 0;
  // tcpi_rcv_rtt: the receiver's estimate, from the timestamps echoed on
  // the data this side receives; 0 until it has one.
  std::uint32_t receiving = 0;
  bool ok = false;  // false: no socket, an answer too short, or an error
};

// Reads both estimates of the socket `fd` through TCP_INFO, under the same
// guarantee as bytesAcked.
roundTripTimes roundTrip(int fd) noexcept;

}  // namespace kst
