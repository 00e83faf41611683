// What the kernel lets us bound about a TCP connection's sending (what it
// tells of it, the bytes acknowledged, is tcpinfo_linux's bytesAcked).
#pragma once

namespace kst::server {

// What a connection keeps unsent in its socket at most, give or take one
// segment the kernel takes past it: enough to keep a fast link busy between
// two writes, little for a client that stops reading to pin.
inline constexpr int unsentBound = 65536;

// Lets the socket take more only while fewer than `bytes` of what it holds
// are still unsent (TCP_NOTSENT_LOWAT); 0 goes back to the system's default.
// What it has already taken is not affected.
void limitUnsent(int fd, int bytes);

}  // namespace kst::server
