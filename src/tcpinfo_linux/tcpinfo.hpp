// The kernel's count of the bytes a TCP peer has acknowledged.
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

}  // namespace kst
