// What the kernel tells, and lets us bound, about a TCP connection's sending.
#pragma once

#include <cstdint>

namespace kst::server {

// The kernel's count of bytes the peer acknowledged (tcpi_bytes_acked, which
// also counts the SYN); 0 when it cannot tell.
std::uint64_t ackedBytes(int fd);

// Lets the socket take more only while fewer than `bytes` of what it holds
// are still unsent (TCP_NOTSENT_LOWAT); 0 goes back to the system's default.
// What it has already taken is not affected.
void limitUnsent(int fd, int bytes);

}  // namespace kst::server
